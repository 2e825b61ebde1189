// Sign-in with the community account, or registration with an invitation code.
import { useState, type ReactNode } from "react";
import { invoke } from "../bridge";
import { Button, cx, Grain, Logo, TechLabel, TextField } from "../controls";
import { errorText } from "../store/deps";
import { pageStore } from "../store/pageStore";
import { startDrag, WindowButtons } from "../TitleBar";

type Mode = "login" | "register";

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1.5 short:gap-1">
      <TechLabel>{label}</TechLabel>
      {children}
    </label>
  );
}

export function Note({ tone, children }: { tone: "info" | "error"; children: ReactNode }) {
  return (
    <div
      role={tone === "error" ? "alert" : "status"}
      className={cx(
        "selectable border-l-2 px-3 py-2 text-[12px] whitespace-pre-wrap",
        tone === "error" ? "border-alarm bg-alarm/10 text-alarm" : "border-ember bg-ember/10 text-ink",
      )}
    >
      {children}
    </div>
  );
}

export function SignInScreen() {
  const load = pageStore((s) => s.load);
  const [mode, setMode] = useState<Mode>("login");
  const [nickname, setNickname] = useState("");
  const [password, setPassword] = useState("");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const registering = mode === "register";
  const canSend =
    !busy &&
    nickname.trim().length >= 3 &&
    password.length > 0 &&
    (!registering || (email.trim().length > 0 && code.trim().length > 0));

  const typed = (setter: (v: string) => void) => (v: string) => {
    setter(v);
    setError(null);
  };

  const send = async () => {
    if (!canSend) return;
    setBusy(true);
    setError(null);
    setInfo(null);
    try {
      if (registering) {
        await invoke("register", { username: nickname, email, password, inviteCode: code });
        setInfo("Аккаунт создан. Откройте письмо и подтвердите адрес, потом войдите.");
        setMode("login");
        setEmail("");
        setCode("");
      } else {
        await invoke("login", { username: nickname, password });
        await load();
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const switchMode = (next: Mode) => {
    setMode(next);
    setError(null);
    setInfo(null);
  };

  return (
    <div className="dotgrid grain relative flex h-full flex-col">
      <Grain />
      {/* Scrolls only when the window is too short even for the tight layout; the margins
          centre the column without cutting its top off when it does. */}
      <div className="relative z-10 flex h-full flex-col overflow-y-auto">
        <div className="rise m-auto flex w-[340px] flex-col gap-5 py-10 short:gap-3 short:py-1">
          <div className="flex flex-col items-center gap-2">
            <Logo />
            <div className="text-[13px] text-ink-faint">
              {registering ? "Регистрация по коду приглашения" : "Войдите, чтобы попасть на сервер"}
            </div>
          </div>
          <div className="panel grain flex flex-col gap-4 p-5 short:gap-3">
            <Grain />
            <Field label="Ник">
              <TextField
                value={nickname}
                onChange={typed(setNickname)}
                placeholder="Steve"
                autoFocus
                maxLength={16}
                onEnter={() => void send()}
              />
            </Field>
            {registering && (
              <Field label="Почта">
                <TextField
                  type="email"
                  value={email}
                  onChange={typed(setEmail)}
                  placeholder="steve@example.com"
                  onEnter={() => void send()}
                />
              </Field>
            )}
            <Field label="Пароль">
              <TextField
                type="password"
                value={password}
                onChange={typed(setPassword)}
                placeholder="••••••••"
                onEnter={() => void send()}
              />
            </Field>
            {registering && (
              <Field label="Код приглашения">
                <TextField
                  value={code}
                  onChange={typed((v) => setCode(v.toUpperCase()))}
                  placeholder="ABCD-1234-EFGH"
                  onEnter={() => void send()}
                />
              </Field>
            )}
            <div className="text-[11px] text-ink-faint">
              {registering
                ? "Ник: от 3 до 16 символов, латиница, цифры, подчёркивание"
                : "Ник и пароль те же, что на сайте"}
            </div>
            {info && <Note tone="info">{info}</Note>}
            {error && <Note tone="error">{error}</Note>}
            <Button variant="primary" className="w-full" disabled={!canSend} onClick={() => void send()}>
              {busy
                ? registering
                  ? "Создаю…"
                  : "Проверяю…"
                : registering
                  ? "Зарегистрироваться"
                  : "Войти"}
            </Button>
          </div>
          <div className="text-center text-[11px] text-ink-faint">
            {registering ? "Уже есть аккаунт?" : "Нет аккаунта?"}{" "}
            <button
              className="text-ember hover:underline"
              onClick={() => switchMode(registering ? "login" : "register")}
            >
              {registering ? "Войти" : "Зарегистрироваться"}
            </button>
          </div>
        </div>
      </div>
      <div
        className="absolute inset-x-0 top-0 z-20 flex h-10 justify-end"
        data-drag-region=""
        onMouseDown={startDrag}
      >
        <WindowButtons />
      </div>
    </div>
  );
}

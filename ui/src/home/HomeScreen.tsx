// What the player sees after signing in: the game server's status, the region and the pack's
// optional mods.
import { RefreshCw } from "lucide-react";
import { useEffect, type ReactNode } from "react";
import { cx, Panel, StatusDot, TechLabel, Toggle } from "../controls";
import { FormattedText } from "../FormattedText";
import { anyPreparing, enabledOptional, packStateOf, selectedPack } from "../store/derived";
import { pageStore } from "../store/pageStore";
import type { PackEntry } from "../types";

/** How often the home screen asks for the server's status while it is shown. */
export const SERVER_REFRESH_MS = 30_000;

function StatBlock({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-0.5">
      <TechLabel>{label}</TechLabel>
      <span className="tabular text-[24px] leading-tight text-ink">{children}</span>
    </div>
  );
}

export function RegionPicker() {
  const region = pageStore((s) => s.region);
  const route = pageStore((s) => s.config?.route ?? null);
  const busy = pageStore((s) => s.regionBusy);
  const locked = pageStore((s) => anyPreparing(s) || s.regionBusy);
  const selectRoute = pageStore((s) => s.selectRoute);
  if (!region || region.regions.length < 2) return null;

  const chosen = region.regions.some((r) => r.id === route) ? route : null;
  const buttons = [
    { id: null, name: "Авто", title: "Взять регион, который первым ответит" },
    ...region.regions.map((r) => ({ id: r.id, name: r.name, title: r.name })),
  ];
  const caption = busy
    ? "Проверяю регионы…"
    : chosen !== null
      ? "Файлы, аккаунт и игра идут через этот регион. Если что-то не грузится, выберите другой."
      : region.error
        ? `Ни один регион не ответил, пробую «${region.name}». Проверьте интернет.`
        : `Сейчас через «${region.name}»: он ответил первым. Если что-то не грузится, выберите регион вручную.`;

  return (
    <div className="flex flex-col gap-2 border-t border-line pt-3">
      <div className="flex flex-wrap items-center gap-2">
        <TechLabel className="mr-1">Регион</TechLabel>
        {buttons.map((b) => (
          <button
            key={b.id ?? "auto"}
            title={b.title}
            disabled={locked}
            aria-pressed={b.id === chosen}
            onClick={() => void selectRoute(b.id)}
            className={cx(
              "border px-2.5 py-1 text-[12px] font-medium transition-colors duration-150 disabled:cursor-default disabled:opacity-60",
              b.id === chosen
                ? "border-ember bg-ember/10 text-ember"
                : "border-line bg-raised text-ink-dim enabled:hover:border-line-bright enabled:hover:text-ink",
            )}
          >
            {b.name}
          </button>
        ))}
      </div>
      <div className="text-[11px] leading-snug text-ink-faint">{caption}</div>
    </div>
  );
}

export function ServerPanel({ className }: { className?: string }) {
  const server = pageStore((s) => s.server);
  const loading = pageStore((s) => s.serverLoading);
  const refreshServer = pageStore((s) => s.refreshServer);

  const refresh = (
    <button
      className="label-tech flex items-center gap-1.5 transition-colors duration-150 enabled:hover:text-ember disabled:cursor-default"
      disabled={loading}
      onClick={() => void refreshServer()}
    >
      <RefreshCw size={11} aria-hidden="true" className={cx(loading && "animate-spin")} />
      {loading ? "опрос…" : "обновить"}
    </button>
  );

  return (
    <Panel title="Сервер" right={refresh} className={className} bodyClassName="flex flex-1 flex-col gap-4">
      {server?.online ? (
        <>
          <div className="flex items-center gap-2.5">
            <StatusDot online />
            <span className="text-[15px] font-medium text-ink">В сети</span>
          </div>
          <div className="flex gap-8">
            <StatBlock label="Игроков">
              <span className="text-ember">{server.players}</span>
              <span className="text-[16px] text-ink-faint">/{server.maxPlayers}</span>
            </StatBlock>
            {server.latencyMs !== null && (
              <StatBlock label="Пинг">
                {server.latencyMs}
                <span className="text-[16px] text-ink-faint"> мс</span>
              </StatBlock>
            )}
          </div>
          {server.motd && (
            <div className="border-l-2 border-line-bright pl-3 text-[13px] whitespace-pre-line text-ink-dim">
              <FormattedText text={server.motd} />
            </div>
          )}
        </>
      ) : (
        <div className="flex flex-col gap-1">
          <div className="flex items-center gap-2.5">
            <StatusDot online={false} />
            <span className="text-[15px] text-ink-dim">{loading ? "Опрашиваю сервер…" : "Не в сети"}</span>
          </div>
          {!loading && server?.error && (
            <div className="selectable text-[11px] text-ink-faint">{server.error}</div>
          )}
        </div>
      )}
      <div className="mt-auto">
        <RegionPicker />
      </div>
    </Panel>
  );
}

/** Why a mod the player wants is off: the names of its requirements that are off. */
function missingHint(pack: PackEntry, modId: string, on: Set<string>): string | null {
  const mod = pack.optional.find((m) => m.id === modId);
  if (!mod) return null;
  const missing = mod.requires
    .filter((r) => !on.has(r))
    .map((r) => pack.optional.find((m) => m.id === r)?.name ?? r);
  return missing.length ? `Не работает без ${missing.join(", ")}` : null;
}

export function OptionalModsPanel({ pack, className }: { pack: PackEntry; className?: string }) {
  const choices = pageStore((s) => s.config?.optional[pack.id]);
  const running = pageStore((s) => packStateOf(s, pack.id) === "running");
  const locked = pageStore(anyPreparing);
  const setOptional = pageStore((s) => s.setOptional);
  const on = enabledOptional(pack, choices);

  const right = running ? (
    <span
      className="label-tech"
      title="Игра запущена: изменения вступят в силу, когда вы запустите её снова."
    >
      после перезапуска игры
    </span>
  ) : (
    <span
      className="label-tech"
      title="Изменения вступят в силу при следующем нажатии «Играть»: выключенные моды лаунчер уберёт из папки mods."
    >
      при следующем запуске
    </span>
  );

  return (
    <Panel title="Моды по выбору" right={right} className={className} bodyClassName="flex flex-col gap-1 short:gap-0 short:py-2">
      {pack.optional.map((mod) => {
        const wanted = choices?.[mod.id] ?? mod.default;
        const hint = (wanted && !on.has(mod.id) && missingHint(pack, mod.id, on)) || mod.about;
        return (
          <Toggle
            key={mod.id}
            label={mod.name}
            checked={on.has(mod.id)}
            hint={hint ?? undefined}
            hintTitle={hint ?? undefined}
            hintClassName="short:truncate"
            disabled={locked}
            onChange={(v) => void setOptional(mod.id, v)}
          />
        );
      })}
    </Panel>
  );
}

export function HomeScreen() {
  const error = pageStore((s) => s.error);
  const packsError = pageStore((s) => s.packsError);
  const pack = pageStore(selectedPack);
  const refreshServer = pageStore((s) => s.refreshServer);

  useEffect(() => {
    void refreshServer();
    const timer = setInterval(() => void refreshServer(), SERVER_REFRESH_MS);
    return () => clearInterval(timer);
  }, [refreshServer]);

  const withMods = pack !== null && pack.optional.length > 0;
  return (
    <div className="rise flex h-full flex-col gap-3 overflow-y-auto p-5 short:p-4" data-testid="home-screen">
      {error && (
        <div role="alert" className="selectable border border-alarm/50 bg-alarm/10 px-4 py-3 text-[13px] whitespace-pre-wrap text-alarm">
          {error}
        </div>
      )}
      {packsError && (
        <div className="panel selectable px-4 py-3 text-[13px] text-ink-dim">
          Список сборок не загрузился: {packsError}
        </div>
      )}
      {withMods ? (
        <div className="grid grid-cols-[5fr_7fr] items-start gap-3">
          <ServerPanel className="self-stretch" />
          <OptionalModsPanel pack={pack} />
        </div>
      ) : (
        <ServerPanel />
      )}
    </div>
  );
}

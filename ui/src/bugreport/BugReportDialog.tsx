// The bug report: explains what is collected, sends it, and lists what went to the server.
import { useState } from "react";
import { invoke } from "../bridge";
import { Button, Dialog } from "../controls";
import { formatSize, pluralRu } from "../format";
import { selectedPack } from "../store/derived";
import { errorText } from "../store/deps";
import { pageStore } from "../store/pageStore";
import type { Sent } from "../types";

type Step = { step: "ask" } | { step: "sending" } | { step: "sent"; sent: Sent } | { step: "failed"; error: string };

export function BugReportDialog() {
  const bugReport = pageStore((s) => s.bugReport);
  const packs = pageStore((s) => s.packs);
  const selected = pageStore(selectedPack);
  const setBugReport = pageStore((s) => s.setBugReport);
  const [state, setState] = useState<Step>({ step: "ask" });

  const pack = bugReport?.pack ?? selected?.id ?? null;
  const packName = pack === null ? null : (packs.find((p) => p.id === pack)?.name ?? pack);
  const sending = state.step === "sending";
  const close = () => setBugReport(null);

  const send = () => {
    setState({ step: "sending" });
    invoke<Sent>("report_bug", { pack }).then(
      (sent) => setState({ step: "sent", sent }),
      (e: unknown) => setState({ step: "failed", error: errorText(e) }),
    );
  };

  // A page that opens now is open: the dialog stops saying that the browser did not open it.
  const openAgain = (sent: Sent) =>
    void invoke("open_page", { url: sent.url }).then(
      () =>
        setState((now) =>
          now.step === "sent" && now.sent === sent ? { step: "sent", sent: { ...sent, opened: true } } : now,
        ),
      () => undefined,
    );

  let body;
  let actions;
  switch (state.step) {
    case "ask":
      body = (
        <div className="flex flex-col gap-3">
          <p>
            Лаунчер соберёт всё, что поможет найти причину, и откроет страницу на сайте: там нужно
            написать, что случилось и что вы делали перед этим.
          </p>
          <ul className="flex flex-col gap-1 border-l-2 border-line pl-3">
            <li>лог лаунчера{packName !== null && ` и последнего запуска ${packName}`}</li>
            <li>отчёт о падении игры, если он есть за последние дни</li>
            <li>скриншоты игры (F2) за последние полчаса, до трёх</li>
            <li>список модов, настройки лаунчера и сведения о компьютере</li>
          </ul>
          <p className="text-[12px] text-ink-faint">
            Пароль и токен сессии не отправляются. Увидят это только администраторы сервера.
          </p>
        </div>
      );
      actions = (
        <>
          <Button onClick={close}>Отмена</Button>
          <Button variant="primary" onClick={send}>
            Собрать и открыть сайт
          </Button>
        </>
      );
      break;
    case "sending":
      body = <p className="text-ink">Собираем логи и отправляем…</p>;
      actions = (
        <Button variant="primary" disabled>
          Отправляем…
        </Button>
      );
      break;
    case "sent": {
      const { sent } = state;
      body = (
        <div className="flex flex-col gap-3">
          <p className="text-ink">
            {sent.opened
              ? "Страница открылась в браузере. Напишите там, что случилось, и нажмите «Отправить»: без этого сообщение не дойдёт."
              : "Браузер не открылся. Откройте ссылку ниже, напишите на странице, что случилось, и нажмите «Отправить»: без этого сообщение не дойдёт."}
          </p>
          <ul className="flex flex-col font-mono text-[11px]">
            {sent.files.map((f, i) => (
              <li key={i} className="flex justify-between gap-3">
                <span className="min-w-0 truncate" title={f.name}>
                  {f.name}
                </span>
                <span className="tabular shrink-0 text-ink-faint">
                  {formatSize(f.size)}
                  {f.truncated && " · только конец"}
                </span>
              </li>
            ))}
          </ul>
          {sent.images > 0 && (
            <p className="text-[12px] text-ink-dim">
              И {sent.images} {pluralRu(sent.images, "скриншот", "скриншота", "скриншотов")} из игры.
            </p>
          )}
          <div className="text-[12px] text-ink-faint">
            Ссылка действует сутки. Ещё скриншоты можно вставить на странице.
            {sent.opened && " Если браузер не открылся:"}
            <div className="selectable mt-1 font-mono text-[11px] break-all text-ink-dim">{sent.url}</div>
          </div>
        </div>
      );
      actions = (
        <>
          <Button onClick={() => openAgain(sent)}>
            {sent.opened ? "Открыть ещё раз" : "Открыть в браузере"}
          </Button>
          <Button variant="primary" onClick={close}>
            Готово
          </Button>
        </>
      );
      break;
    }
    case "failed":
      body = (
        <div className="flex flex-col gap-3">
          <p className="text-alarm" data-testid="bug-error">
            {state.error}
          </p>
          <p>
            Можно попробовать ещё раз или прислать логи администрации вручную: кнопка «Папка логов»
            в настройках.
          </p>
        </div>
      );
      actions = (
        <>
          <Button onClick={close}>Закрыть</Button>
          <Button variant="primary" onClick={send}>
            Ещё раз
          </Button>
        </>
      );
      break;
  }

  return (
    <Dialog title="Сообщить об ошибке" onCancel={sending ? () => undefined : close} actions={actions}>
      {body}
    </Dialog>
  );
}

// The community server's orders while a game runs: game closed, account banned, session ended.
import { Button, Dialog } from "../controls";
import type { RemoteNotice } from "../types";

const titles: Record<RemoteNotice["kind"], string> = {
  closed: "Игра закрыта администратором",
  banned: "Аккаунт заблокирован",
  signedOut: "Сессия завершена",
};

/** The server's own words, as text with their line breaks. */
function ServerMessage({ text, bar }: { text: string; bar: boolean }) {
  return (
    <p
      className={
        bar
          ? "selectable my-3 border-l-2 border-ember pl-3 whitespace-pre-line text-ink"
          : "selectable mb-3 whitespace-pre-line text-ink"
      }
    >
      {text}
    </p>
  );
}

export function NoticeDialog({ notice, onClose }: { notice: RemoteNotice; onClose: () => void }) {
  return (
    <Dialog
      title={titles[notice.kind]}
      onCancel={onClose}
      actions={
        <Button variant="primary" onClick={onClose} initialFocus>
          Понятно
        </Button>
      }
    >
      {notice.kind === "closed" && (
        <>
          <p>Администратор сервера закрыл запущенную игру.</p>
          {notice.message && <ServerMessage text={notice.message} bar />}
          <p className={notice.message ? undefined : "mt-3"}>
            Аккаунт не заблокирован, игру можно запустить снова.
          </p>
        </>
      )}
      {notice.kind === "banned" && (
        <>
          <ServerMessage text={notice.message} bar={false} />
          <p>Игра закрыта, лаунчер вышел из аккаунта. Если это ошибка, напишите администратору.</p>
        </>
      )}
      {notice.kind === "signedOut" && (
        <p>
          Сессия больше не действительна: пароль сменили или сеансы завершили на всех устройствах.
          Войдите заново. Запущенная игра при этом не закрывается.
        </p>
      )}
    </Dialog>
  );
}

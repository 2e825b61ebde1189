// What the window shows while the page checks the session and reads the settings.
import { TechLabel } from "../controls";
import { startDrag, TitleBar } from "../TitleBar";

export function BootScreen() {
  return (
    <div className="flex h-full flex-col">
      <TitleBar account={false} />
      <div
        className="dotgrid flex flex-1 items-center justify-center"
        data-drag-region=""
        onMouseDown={startDrag}
      >
        <div className="flex w-64 flex-col gap-3">
          <TechLabel>Вход</TechLabel>
          <div className="text-[13px] text-ink-dim">Проверяем сессию…</div>
          <div className="crawl h-1 w-full bg-line" />
          <div className="slow-note text-[11px] text-ink-faint">Сервер авторизации отвечает медленно</div>
        </div>
      </div>
    </div>
  );
}

import { useEffect, useState, type MouseEvent } from "react";
import { appWindow } from "./bridge";
import { cx, Logo } from "./controls";
import { anyActive } from "./store/derived";
import { pageStore } from "./store/pageStore";

/**
 * Moves the window when a press lands on a drag region itself or on something in it that takes
 * no pointer input (the logo, the account block); a press on a button stays a click.
 */
export function startDrag(e: MouseEvent) {
  if (e.button !== 0 || (e.target as Element).closest("button, input, a")) return;
  if (e.detail === 2) {
    void appWindow.toggleMaximize();
    return;
  }
  void appWindow.startDragging();
}

export function WindowButtons() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const ask = () => void appWindow.isMaximized().then(setMaximized, () => undefined);
    ask();
    return appWindow.onResized(ask);
  }, []);
  const restoreLabel = maximized ? "Восстановить" : "Развернуть";
  const look =
    "flex w-[46px] items-center justify-center text-ink-dim transition-colors duration-150 hover:bg-raised hover:text-ink";
  return (
    <div className="flex self-stretch">
      <button
        className={look}
        data-silent=""
        title="Свернуть"
        aria-label="Свернуть"
        onClick={() => void appWindow.minimize()}
      >
        <svg width="12" height="12" viewBox="0 0 12 12">
          <path d="M1 6h10" stroke="currentColor" />
        </svg>
      </button>
      <button
        className={look}
        data-silent=""
        title={restoreLabel}
        aria-label={restoreLabel}
        onClick={() => void appWindow.toggleMaximize()}
      >
        {maximized ? (
          <svg width="12" height="12" viewBox="0 0 12 12" fill="none">
            <rect x="1.5" y="3.5" width="7" height="7" stroke="currentColor" />
            <path d="M3.5 3.5v-2h7v7h-2" stroke="currentColor" />
          </svg>
        ) : (
          <svg width="12" height="12" viewBox="0 0 12 12" fill="none">
            <rect x="1.5" y="1.5" width="9" height="9" stroke="currentColor" />
          </svg>
        )}
      </button>
      <button
        className={cx(look, "hover:!bg-alarm hover:!text-white")}
        data-silent=""
        title="Закрыть"
        aria-label="Закрыть"
        onClick={() => void appWindow.close()}
      >
        <svg width="12" height="12" viewBox="0 0 12 12">
          <path d="M1.5 1.5l9 9M10.5 1.5l-9 9" stroke="currentColor" />
        </svg>
      </button>
    </div>
  );
}

function AccountBlock() {
  const account = pageStore((s) => s.config?.account ?? null);
  const active = pageStore(anyActive);
  const signOut = pageStore((s) => s.signOut);
  if (!account) return null;
  return (
    <div className="flex items-center gap-4 pr-4">
      <div className="pointer-events-none flex flex-col items-end leading-tight">
        <span className="text-[13px] text-ink">{account.username}</span>
        <span className="tabular text-[10px] text-ink-faint">{account.uuid.slice(0, 8)}</span>
      </div>
      <button
        className="label-tech transition-colors duration-150 enabled:hover:text-alarm disabled:opacity-30"
        disabled={active}
        onClick={() => void signOut().catch(() => undefined)}
      >
        выйти
      </button>
    </div>
  );
}

/** The window's own title bar: the page draws it, since the window has no system frame. */
export function TitleBar({ account = true }: { account?: boolean }) {
  return (
    <header
      className="relative z-10 flex h-12 flex-none items-center border-b border-line bg-panel"
      data-drag-region=""
      onMouseDown={startDrag}
    >
      <div className="px-4">
        <Logo compact />
      </div>
      <div className="flex-1 self-stretch" />
      {account && <AccountBlock />}
      <WindowButtons />
    </header>
  );
}

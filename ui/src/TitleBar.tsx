import { useEffect, useState, type MouseEvent } from "react";
import { appWindow } from "./bridge";

function startDrag(e: MouseEvent) {
  // Only the free stretch of the bar moves the window; a press on a button stays a click.
  if (e.button !== 0 || e.target !== e.currentTarget) return;
  if (e.detail === 2) {
    void appWindow.toggleMaximize();
    return;
  }
  void appWindow.startDragging();
}

export function Logo({ version }: { version: string | null }) {
  return (
    <div className="logo">
      <svg width="20" height="20" viewBox="0 0 24 24" aria-hidden="true">
        <path d="M6.2 18.4 L16.4 8.2" stroke="#d98b3a" strokeWidth="2.3" strokeLinecap="round" />
        <path
          d="M9.3 6 A7.88 7.88 0 0 1 18.6 15.3"
          stroke="#d98b3a"
          strokeWidth="2.6"
          strokeLinecap="round"
          fill="none"
        />
      </svg>
      <span className="logo-word">PELLOMIRE</span>
      {version && <span className="logo-version tabular">v{version}</span>}
    </div>
  );
}

export function WindowButtons() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const ask = () => appWindow.isMaximized().then(setMaximized, () => undefined);
    ask();
    return appWindow.onResized(ask);
  }, []);
  const restoreLabel = maximized ? "Восстановить" : "Развернуть";
  return (
    <div className="window-buttons">
      <button
        className="window-button"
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
        className="window-button"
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
        className="window-button close"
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

export function TitleBar({ version }: { version: string | null }) {
  return (
    <header className="titlebar">
      <div className="titlebar-logo" onMouseDown={startDrag}>
        <Logo version={version} />
      </div>
      <div className="drag-region" data-drag-region="" onMouseDown={startDrag} />
      <WindowButtons />
    </header>
  );
}

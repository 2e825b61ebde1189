// The strip under the title bar that offers a newer launcher.
import { Download } from "lucide-react";
import { useState } from "react";
import { createPortal } from "react-dom";
import { invoke } from "../bridge";
import { Button, Dialog } from "../controls";
import { formatSize } from "../format";
import { anyActive } from "../store/derived";
import { errorText } from "../store/deps";
import { pageStore } from "../store/pageStore";
import type { UpdateInfo } from "../types";
import { downloadUpdate, installUpdate } from "./update";

type BannerState = "offer" | "confirm" | "installing" | "failed";

export function UpdateBanner({
  update,
  onPutOff,
  dialogLayer,
}: {
  update: UpdateInfo;
  onPutOff: () => void;
  /** Where the confirmation is drawn: among the frame's dialogs, not inside this strip. */
  dialogLayer: HTMLElement | null;
}) {
  const active = pageStore(anyActive);
  const [state, setState] = useState<BannerState>("offer");
  const [downloaded, setDownloaded] = useState(0);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<string | null>(null);

  const install = async () => {
    setState("installing");
    setError(null);
    setDownloaded(0);
    setTotal(0);
    try {
      await downloadUpdate((d, t) => {
        setDownloaded(d);
        setTotal(t);
      });
      await invoke("close_games");
      await installUpdate();
    } catch (e) {
      setError(errorText(e));
      setState("failed");
    }
  };

  const installing = state === "installing";
  return (
    <div className="relative flex h-12 flex-none items-center gap-4 overflow-hidden border-b border-ember-dim bg-ember-dim/12 px-5">
      {installing && total > 0 && (
        <div
          className="absolute inset-y-0 left-0 bg-ember/15 transition-[width] duration-200"
          style={{ width: `${Math.min(1, downloaded / total) * 100}%` }}
        />
      )}
      <div className="relative flex min-w-0 flex-1 flex-col justify-center">
        {installing ? (
          <div className="flex items-baseline gap-3">
            <span className="text-[13px] text-ink">Скачиваю обновление</span>
            <span className="tabular text-[12px] text-ink-faint">
              {formatSize(downloaded)}
              {total > 0 && ` / ${formatSize(total)}`}
            </span>
          </div>
        ) : (
          <div className="flex min-w-0 items-baseline gap-3">
            <span className="shrink-0 text-[13px] text-ink">
              Доступна версия <span className="tabular text-ember">{update.version}</span>
            </span>
            {update.notes && (
              <span className="min-w-0 truncate text-[12px] text-ink-dim" title={update.notes}>
                {update.notes}
              </span>
            )}
          </div>
        )}
        {error && (
          <div role="alert" className="truncate text-[11px] text-alarm" title={error}>
            {error}
          </div>
        )}
      </div>
      {!installing && (
        <div className="relative flex flex-none items-center gap-4">
          <button className="label-tech transition-colors duration-150 hover:text-ink-dim" onClick={onPutOff}>
            позже
          </button>
          <button
            className="flex items-center gap-1.5 bg-ember px-3 py-1.5 text-[12px] font-medium text-pit transition-colors duration-150 hover:bg-ember-hot"
            onClick={() => setState("confirm")}
          >
            <Download size={13} aria-hidden="true" />
            {state === "failed" ? "Ещё раз" : "Обновить"}
          </button>
        </div>
      )}
      {state === "confirm" &&
        dialogLayer &&
        createPortal(
          <Dialog
            title="Обновление лаунчера"
            onCancel={() => setState("offer")}
            actions={
              <>
                <Button onClick={() => setState("offer")}>Отмена</Button>
                <Button variant="primary" onClick={() => void install()}>
                  {active ? "Закрыть игру и обновить" : "Обновить"}
                </Button>
              </>
            }
          >
            <p>
              Чтобы установить версию <span className="tabular text-ember">{update.version}</span>,
              лаунчер перезапустится.
            </p>
            {active && (
              <p className="mt-3">
                Текущая игровая сессия будет закрыта: обновить лаунчер, пока он следит за игрой,
                нельзя. Если сейчас не время — закройте это окно, предложение останется на месте.
              </p>
            )}
          </Dialog>,
          dialogLayer,
        )}
    </div>
  );
}

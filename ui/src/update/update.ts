// Looking for a newer launcher, downloading and installing it. The shell keeps each found
// update (and each downloaded package) as a resource of the window until the page lets it go.
import * as bridge from "../bridge";
import type { Invoke } from "../store/deps";
import type { UpdateInfo, UpdateMetadata } from "../types";

export const CHECK_EVERY_MS = 30 * 60 * 1000;
/** A window that gains focus asks again only when the last check is at least this old. */
export const FOCUS_RECHECK_MS = 5 * 60 * 1000;

export interface UpdateShell {
  invoke: Invoke;
  download: (rid: number, onEvent: (e: bridge.DownloadEvent) => void) => Promise<number>;
  install: (rid: number, packageRid: number) => Promise<void>;
  release: (rid: number) => Promise<void>;
  restart: () => Promise<void>;
  onFocusChanged: (handler: (focused: boolean) => void) => bridge.Unlisten;
  now: () => number;
}

export type Progress = (downloaded: number, total: number) => void;

export function createUpdater(shell: UpdateShell) {
  let current: { meta: UpdateMetadata; packageRid: number | null } | null = null;
  let lastCheck: number | null = null;
  let busy = false;

  const infoOf = (meta: UpdateMetadata): UpdateInfo => ({
    version: meta.version,
    notes: meta.body,
    date: meta.date,
  });

  /** Replaces the current update, letting the shell drop what the old one held. */
  const keep = (meta: UpdateMetadata | null) => {
    if (current)
      for (const rid of [current.meta.rid, current.packageRid])
        if (rid !== null) shell.release(rid).catch(() => undefined);
    current = meta ? { meta, packageRid: null } : null;
  };

  async function checkForUpdate(): Promise<UpdateInfo | null> {
    if (busy) return current ? infoOf(current.meta) : null;
    lastCheck = shell.now();
    let meta: UpdateMetadata | null;
    try {
      meta = await shell.invoke<UpdateMetadata | null>("check_update");
    } catch (e) {
      console.error("the update check failed:", e);
      meta = null;
    }
    // A download that started while this check was out keeps its update: releasing it would
    // pull the handle from under the download and hide the banner that shows it.
    if (busy) {
      if (meta) shell.release(meta.rid).catch(() => undefined);
      return current ? infoOf(current.meta) : null;
    }
    keep(meta);
    return meta ? infoOf(meta) : null;
  }

  function watchUpdates(callback: (info: UpdateInfo | null) => void): () => void {
    let stopped = false;
    const check = () =>
      void checkForUpdate().then((info) => {
        if (!stopped) callback(info);
      });
    check();
    const timer = setInterval(check, CHECK_EVERY_MS);
    const unlisten = shell.onFocusChanged((focused) => {
      if (focused && (lastCheck === null || shell.now() - lastCheck >= FOCUS_RECHECK_MS)) check();
    });
    return () => {
      stopped = true;
      clearInterval(timer);
      unlisten();
    };
  }

  async function downloadUpdate(onProgress: Progress): Promise<void> {
    const update = current;
    if (!update) throw "нечего скачивать: обновление не найдено";
    busy = true;
    let downloaded = 0;
    let total = 0;
    try {
      const packageRid = await shell.download(update.meta.rid, (e) => {
        if (e.event === "Started") {
          total = e.data.contentLength ?? 0;
          onProgress(0, total);
        } else if (e.event === "Progress") {
          downloaded += e.data.chunkLength;
          onProgress(downloaded, total);
        } else {
          // Without an announced total, the count so far is all there is to show.
          onProgress(total > 0 ? total : downloaded, total);
        }
      });
      if (update.packageRid !== null) shell.release(update.packageRid).catch(() => undefined);
      update.packageRid = packageRid;
    } catch (e) {
      busy = false;
      throw e;
    }
  }

  async function installUpdate(): Promise<void> {
    const update = current;
    if (!update || update.packageRid === null) throw "нечего устанавливать: обновление не скачано";
    try {
      await shell.install(update.meta.rid, update.packageRid);
    } catch (e) {
      busy = false;
      throw e;
    }
    await shell.restart();
  }

  return { checkForUpdate, watchUpdates, downloadUpdate, installUpdate };
}

const updater = createUpdater({
  invoke: bridge.invoke,
  download: bridge.downloadUpdate,
  install: bridge.installUpdate,
  release: bridge.releaseResource,
  restart: bridge.restart,
  onFocusChanged: bridge.appWindow.onFocusChanged,
  now: () => performance.now(),
});

export const { checkForUpdate, watchUpdates, downloadUpdate, installUpdate } = updater;

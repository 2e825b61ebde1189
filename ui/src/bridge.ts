// The page's one door to the back end: the launcher's commands, its events, and the few window
// and process operations the page needs from the shell.
//
// Two transports carry the same calls. In the launcher's window (the page's origin is the
// shell's own scheme) calls and events travel as DOM events to a script that the shell runs in
// an isolated world of the main frame only. In browser mode (development builds, loopback HTTP)
// calls are POSTs carrying the run's secret and events arrive as Server-Sent Events.

export type Unlisten = () => void;

type EventHandler = (payload: unknown) => void;

/** One answer of the back end: a command's JSON value, or its error text. */
export type Reply = { ok: unknown } | { error: string };

interface Transport {
  call(name: string, args: Record<string, unknown>): Promise<unknown>;
  /** Tells the back end whether game log records may wait for the page (see holdLogRecords). */
  holdLogRecords(hold: boolean): void;
}

export function settle(reply: Reply): unknown {
  if ("error" in reply) throw reply.error;
  return reply.ok;
}

export type TransportKind = "window" | "http";

export function transportKind(loc: { protocol: string }): TransportKind {
  return loc.protocol === "pellomire:" ? "window" : "http";
}

type RunHandler = (payloads: unknown[]) => void;

/**
 * The page takes a batch of events at most this often, in ms (the window's shell holds to the
 * same): a few updates a second are enough for a human, however fast the game writes, and what
 * comes meanwhile waits in the back end, which keeps of it only what the page would keep.
 */
export const BATCH_PERIOD = 100;

const listeners = new Map<string, Set<EventHandler>>();
const runListeners = new Map<string, Set<RunHandler>>();

function call<T>(handlers: Set<(x: T) => void> | undefined, event: string, value: T): void {
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler(value);
    } catch (e) {
      console.error("event handler failed:", event, e);
    }
  }
}

/** A batch cut where the event changes: each run of one event in a row, its payloads in order. */
export function eventRuns(
  batch: ReadonlyArray<{ event: string; payload: unknown }>,
): Array<{ event: string; payloads: unknown[] }> {
  const runs: Array<{ event: string; payloads: unknown[] }> = [];
  for (const { event, payload } of batch) {
    const last = runs[runs.length - 1];
    if (last && last.event === event) last.payloads.push(payload);
    else runs.push({ event, payloads: [payload] });
  }
  return runs;
}

/**
 * Hands a batch of events, in the order the back end raised them, to their listeners: each
 * event to those of `listen`, and each run of one event in a row, as one list, to those of
 * `listenRuns`.
 */
export function deliver(batch: Array<{ event: string; payload: unknown }>): void {
  for (const { event, payloads } of eventRuns(batch)) {
    const each = listeners.get(event);
    if (each) for (const payload of payloads) call(each, event, payload);
    call(runListeners.get(event), event, payloads);
  }
}

class WindowTransport implements Transport {
  private next = 1;
  private pending = new Map<number, (r: Reply) => void>();

  constructor() {
    document.addEventListener("pellomire:reply", (e) => {
      const { id, reply } = JSON.parse((e as CustomEvent<string>).detail) as {
        id: number;
        reply: Reply;
      };
      const done = this.pending.get(id);
      if (!done) return;
      this.pending.delete(id);
      done(reply);
    });
    document.addEventListener("pellomire:events", (e) => {
      deliver(JSON.parse((e as CustomEvent<string>).detail));
    });
  }

  holdLogRecords(hold: boolean): void {
    this.call("shell:hold_log_records", { hold, stream: null }).catch(() => undefined);
  }

  call(name: string, args: Record<string, unknown>): Promise<unknown> {
    const id = this.next++;
    return new Promise<Reply>((resolve) => {
      this.pending.set(id, resolve);
      document.dispatchEvent(
        new CustomEvent("pellomire:call", { detail: JSON.stringify({ id, name, args }) }),
      );
    }).then(settle);
  }
}

class HttpTransport implements Transport {
  private readonly secret: string;
  private readonly stream = Math.random().toString(36).slice(2);
  private held = false;

  constructor() {
    this.secret = new URLSearchParams(location.search).get("secret") ?? "";
    // The back end sends the stream's next batch once the page says it has applied this one and
    // drawn a frame, no sooner than BATCH_PERIOD after it came (or a little later, when it draws
    // none): the page sets the pace.
    const stream = this.stream;
    const source = new EventSource(
      `/__bridge/events?secret=${encodeURIComponent(this.secret)}&stream=${stream}`,
    );
    // A stream that opens (again) is a new one to the back end: it hears the page's wish anew.
    source.onopen = () => {
      if (this.held) this.holdLogRecords(true);
    };
    source.onmessage = (e) => {
      deliver(JSON.parse(e.data));
      let acknowledged = false;
      const acknowledge = () => {
        if (acknowledged) return;
        acknowledged = true;
        void fetch(`/__bridge/ack?stream=${stream}`, {
          method: "POST",
          headers: { "X-Pellomire-Secret": this.secret },
        }).catch(() => undefined);
      };
      setTimeout(() => requestAnimationFrame(acknowledge), BATCH_PERIOD);
      setTimeout(acknowledge, 2 * BATCH_PERIOD);
    };
  }

  holdLogRecords(hold: boolean): void {
    this.held = hold;
    this.call("shell:hold_log_records", { hold, stream: this.stream }).catch(() => undefined);
  }

  async call(name: string, args: Record<string, unknown>): Promise<unknown> {
    let response: Response;
    try {
      response = await fetch("/__bridge/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Pellomire-Secret": this.secret },
        body: JSON.stringify({ name, args }),
      });
    } catch (e) {
      throw `the back end cannot be reached: ${String(e)}`;
    }
    if (!response.ok) throw `the back end refused the call: ${response.status}`;
    return settle((await response.json()) as Reply);
  }
}

let transport: Transport | undefined;
function channel(): Transport {
  if (!transport) {
    transport = transportKind(location) === "window" ? new WindowTransport() : new HttpTransport();
    tellLogRecordsHeld(transport);
  }
  return transport;
}

/** Calls a back-end command; resolves with its JSON value, rejects with its error text. */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return channel().call(name, args) as Promise<T>;
}

function subscribe<H>(handlers: Map<string, Set<H>>, event: string, handler: H): Unlisten {
  channel();
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler);
  return () => {
    set.delete(handler);
  };
}

// How many parts of the page show game log records now, and what the back end was last told.
let showingLogRecords = 0;
let logRecordsHeld = false;

function tellLogRecordsHeld(t: Transport): void {
  const hold = showingLogRecords === 0;
  if (hold === logRecordsHeld) return;
  logRecordsHeld = hold;
  t.holdLogRecords(hold);
}

/**
 * Says that the page shows game log records until the returned function is called. While no
 * part of it shows any, the back end keeps a pack's latest records for the page instead of
 * sending them as they come, so a flood of the game's output costs a page that shows none of it
 * nothing; they arrive, in order and before any later event, with the next other event or once
 * the page shows records again.
 */
export function showLogRecords(): () => void {
  showingLogRecords++;
  tellLogRecordsHeld(channel());
  let done = false;
  return () => {
    if (done) return;
    done = true;
    showingLogRecords--;
    tellLogRecordsHeld(channel());
  };
}

/** Subscribes to one event; the handler receives the payload alone. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  return subscribe(listeners, event, handler as EventHandler);
}

/**
 * Subscribes to one event, a run at a time: the handler receives, in order, the payloads of the
 * events of that name that came one after the other in a batch, so it can apply them in one step.
 */
export function listenRuns<T = unknown>(event: string, handler: (payloads: T[]) => void): Unlisten {
  return subscribe(runListeners, event, handler as RunHandler);
}

/** The window around the page. */
export const appWindow = {
  minimize: () => invoke<null>("shell:minimize").then(() => undefined),
  toggleMaximize: () => invoke<null>("shell:toggle_maximize").then(() => undefined),
  close: () => invoke<null>("shell:close").then(() => undefined),
  isMaximized: () => invoke<boolean>("shell:is_maximized"),
  /** Moves the window with the pointer; call it from a primary-button press. */
  startDragging: () => invoke<null>("shell:start_dragging").then(() => undefined),
  onResized: (handler: (size: { width: number; height: number }) => void) =>
    listen("shell://resized", handler),
  onFocusChanged: (handler: (focused: boolean) => void) =>
    listen<{ focused: boolean }>("shell://focus", (p) => handler(p.focused)),
};

/** The launcher's version text. */
export function getVersion(): Promise<string> {
  return invoke<string>("shell:version");
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data: Record<string, never> };

let nextDownload = 1;

/** Downloads the update that `check_update` gave as `rid`; resolves with the package's number. */
export async function downloadUpdate(
  rid: number,
  onEvent: (e: DownloadEvent) => void,
): Promise<number> {
  const channelId = nextDownload++;
  const stop = listen<{ channel: number } & DownloadEvent>("shell://update-download", (p) => {
    if (p.channel === channelId) onEvent({ event: p.event, data: p.data } as DownloadEvent);
  });
  try {
    return await invoke<number>("shell:update_download", { rid, channel: channelId });
  } finally {
    stop();
  }
}

/** Installs the downloaded package (`packageRid`) of the update `rid`. */
export function installUpdate(rid: number, packageRid: number): Promise<void> {
  return invoke<null>("shell:update_install", { rid, packageRid }).then(() => undefined);
}

/** Lets the shell drop a value it keeps for the page. */
export function releaseResource(rid: number): Promise<void> {
  return invoke<null>("shell:resource_close", { rid }).then(() => undefined);
}

/** Starts the launcher anew (after an update). */
export function restart(): Promise<void> {
  return invoke<null>("shell:restart").then(() => undefined);
}

// What the store needs from outside: the back end's commands and a monotonic clock. The page
// passes the bridge and performance.now; unit tests pass their own to steer the order of
// answers and the passing of time.
import type { StateCreator } from "zustand";

export type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

export interface StoreDeps {
  invoke: Invoke;
  /** Milliseconds on a clock that never goes back. */
  now: () => number;
}

/**
 * Runs commands that write the settings one after another, in the order they were asked for,
 * so that an older settings record can never land on the back end after a newer change.
 */
export type InOrder = <T>(job: () => Promise<T>) => Promise<T>;

export function writeQueue(): InOrder {
  let last: Promise<unknown> = Promise.resolve();
  return (job) => {
    const run = last.then(job);
    last = run.catch(() => undefined);
    return run;
  };
}

export type SliceDeps = StoreDeps & { inOrder: InOrder };

/**
 * One slice of the page's store: its fields and actions `T`, and `Uses`, the parts of the other
 * slices it reads, writes or calls. Naming those instead of the whole store keeps the slice files
 * from depending on the file that puts them together.
 */
export type Slice<T, Uses = unknown> = (deps: SliceDeps) => StateCreator<T & Uses, [], [], T>;

/** A command's error text as the page shows it: the back end rejects with the text itself. */
export function errorText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

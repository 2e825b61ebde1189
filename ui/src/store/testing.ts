// A stand-in for the back end whose answers the test releases one by one, in any order, so
// that the store's guards against late answers can be seen at work.
import { createPageStore } from "./pageStore";

export interface Call {
  name: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

export function scriptedBackEnd() {
  const calls: Call[] = [];
  let clock = 1000;
  const store = createPageStore({
    invoke: <T,>(name: string, args: Record<string, unknown> = {}) =>
      new Promise<T>((resolve, reject) => {
        calls.push({ name, args, resolve: resolve as (v: unknown) => void, reject });
      }),
    now: () => clock,
  });
  /** Lets every pending promise callback run. */
  const settle = () => new Promise<void>((r) => setTimeout(r, 0));
  return {
    store,
    calls,
    settle,
    advance: (ms: number) => {
      clock += ms;
    },
    /** The oldest unanswered call of that name. */
    take(name: string): Call {
      const i = calls.findIndex((c) => c.name === name);
      if (i < 0) throw new Error(`no pending ${name}; pending: ${calls.map((c) => c.name).join(", ")}`);
      return calls.splice(i, 1)[0];
    },
    pending: (name: string) => calls.filter((c) => c.name === name).length,
  };
}

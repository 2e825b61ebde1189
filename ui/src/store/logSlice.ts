// The live records of this run of the page, per pack, as the game writes them.
import { appendCapped } from "../logs/logText";
import type { LogEventPayload, LogRecord } from "../types";
import type { Slice } from "./deps";

export interface LogSlice {
  liveLog: Record<string, LogRecord[]>;
  /** Appends a record; past the cap the pack's oldest record is dropped. */
  pushLog: (payload: LogEventPayload) => void;
  clearLog: (pack: string) => void;
}

export const logSlice: Slice<LogSlice> = () => (set) => ({
  liveLog: {},

  pushLog: ({ pack, record }) =>
    set((s) => ({ liveLog: { ...s.liveLog, [pack]: appendCapped(s.liveLog[pack], record) } })),

  clearLog: (pack) =>
    set((s) => {
      if (!(pack in s.liveLog)) return {};
      const liveLog = { ...s.liveLog };
      delete liveLog[pack];
      return { liveLog };
    }),
});

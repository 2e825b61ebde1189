// The live records of this run of the page, per pack, as the game writes them.
import { LOG_CAP, appendRecords, type LiveLog } from "../logs/logText";
import type { LogEventPayload } from "../types";
import type { Slice } from "./deps";

export interface LogSlice {
  liveLog: Record<string, LiveLog>;
  /**
   * Appends records, in order, in one update of the store (a batch of the back end's events);
   * past the cap each pack's oldest records are dropped.
   */
  pushLogs: (payloads: readonly LogEventPayload[]) => void;
  pushLog: (payload: LogEventPayload) => void;
  clearLog: (pack: string) => void;
}

let nextRun = 1;

export const logSlice: Slice<LogSlice> = () => (set, get) => ({
  liveLog: {},

  pushLogs: (payloads) => {
    if (payloads.length === 0) return;
    // Each pack's records of the batch, of which no more than the cap can stay.
    const byPack = new Map<string, LogEventPayload["record"][]>();
    for (const { pack, record } of payloads) {
      let list = byPack.get(pack);
      if (!list) byPack.set(pack, (list = []));
      list.push(record);
    }
    set((s) => {
      const liveLog = { ...s.liveLog };
      for (const [pack, records] of byPack) {
        liveLog[pack] = appendRecords(
          liveLog[pack] ?? { records: [], dropped: 0, problems: 0, run: nextRun++ },
          records,
          LOG_CAP,
        );
      }
      return { liveLog };
    });
  },

  pushLog: (payload) => get().pushLogs([payload]),

  clearLog: (pack) =>
    set((s) => {
      if (!(pack in s.liveLog)) return {};
      const liveLog = { ...s.liveLog };
      delete liveLog[pack];
      return { liveLog };
    }),
});

// Filled in with the bug report dialog: which report the dialog is open for.
import type { Slice } from "./deps";

export interface BugSlice {
  /** Set while the dialog is open; `pack` null reports for no particular pack. */
  bugReport: { pack: string | null } | null;
  setBugReport: (bugReport: { pack: string | null } | null) => void;
}

export const bugSlice: Slice<BugSlice> = () => (set) => ({
  bugReport: null,
  setBugReport: (bugReport) => set({ bugReport }),
});

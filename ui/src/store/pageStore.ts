// The page's one store. Each slice file owns the fields and actions of one part of the page;
// this file only puts them together.
import { create } from "zustand";
import { invoke } from "../bridge";
import { bugSlice, type BugSlice } from "./bugSlice";
import { writeQueue, type StoreDeps } from "./deps";
import { frameSlice, type FrameSlice } from "./frameSlice";
import { homeSlice, type HomeSlice } from "./homeSlice";
import { logSlice, type LogSlice } from "./logSlice";
import { playSlice, type PlaySlice } from "./playSlice";
import { tuningSlice, type TuningSlice } from "./tuningSlice";

export type PageState = FrameSlice & HomeSlice & PlaySlice & LogSlice & BugSlice & TuningSlice;

export function createPageStore(store: StoreDeps) {
  const deps = { ...store, inOrder: writeQueue() };
  return create<PageState>()((...a) => ({
    ...frameSlice(deps)(...a),
    ...homeSlice(deps)(...a),
    ...playSlice(deps)(...a),
    ...logSlice(deps)(...a),
    ...bugSlice(deps)(...a),
    ...tuningSlice(deps)(...a),
  }));
}

export type PageStore = ReturnType<typeof createPageStore>;

/** Read fields with `pageStore((s) => s.field)`; outside React with `pageStore.getState()`. */
export const pageStore = createPageStore({ invoke, now: () => performance.now() });

// The launcher's version text, asked of the shell once when the page starts.
import { useSyncExternalStore } from "react";
import { getVersion } from "./bridge";

let version: string | null = null;
const subscribers = new Set<() => void>();

export function requestVersion(): void {
  getVersion().then(
    (v) => {
      version = v;
      for (const s of subscribers) s();
    },
    () => undefined,
  );
}

/** The version once the shell has told it; null before that or when it could not. */
export function useVersion(): string | null {
  return useSyncExternalStore(
    (onChange) => {
      subscribers.add(onChange);
      return () => subscribers.delete(onChange);
    },
    () => version,
    // The first frame is drawn before the shell has answered: without the version.
    () => null,
  );
}

// How the page writes sizes, rates, times, memory and counts, the same on every screen.

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

export function formatSize(bytes: number): string {
  if (bytes >= GB) return `${(bytes / GB).toFixed(2)} ГБ`;
  if (bytes >= MB) return `${(bytes / MB).toFixed(1)} МБ`;
  if (bytes >= KB) return `${Math.round(bytes / KB)} КБ`;
  return `${bytes} Б`;
}

/** Nothing for a rate too small to be worth a figure. */
export function formatSpeed(bytesPerSecond: number): string | null {
  if (bytesPerSecond < KB) return null;
  return `${formatSize(bytesPerSecond)}/с`;
}

export function formatEta(remaining: number, bytesPerSecond: number): string | null {
  if (bytesPerSecond < KB || remaining <= 0) return null;
  const seconds = Math.round(remaining / bytesPerSecond);
  if (seconds < 5) return "почти готово";
  if (seconds < 60) return `≈ ${seconds} с`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `≈ ${minutes} мин`;
  return `≈ ${Math.round(minutes / 60)} ч`;
}

const clock = new Intl.DateTimeFormat("ru-RU", {
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
});

/** The local time of day of a timestamp in milliseconds; empty without one. */
export function formatClock(ms: number | null | undefined): string {
  if (ms === null || ms === undefined) return "";
  return clock.format(new Date(ms));
}

/** The Russian word form for a count: один файл, два файла, пять файлов. */
export function pluralRu(n: number, one: string, few: string, many: string): string {
  const abs = Math.abs(Math.trunc(n));
  const tens = abs % 100;
  const last = abs % 10;
  if (last === 1 && tens !== 11) return one;
  if (last >= 2 && last <= 4 && (tens < 12 || tens > 14)) return few;
  return many;
}

export function formatGb(mb: number): string {
  const gb = mb / 1024;
  return `${Number.isInteger(gb) ? gb : gb.toFixed(1)} ГБ`;
}

export function roundGb(mb: number): number {
  return Math.round(mb / 1024);
}

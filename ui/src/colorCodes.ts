// The game's formatting codes ("§" and one character) in server messages and log lines, read
// into styled runs of plain text. Nothing here ever becomes markup: the runs are drawn as text.

export interface RunStyle {
  color?: string;
  bold?: boolean;
  italic?: boolean;
  underline?: boolean;
  strike?: boolean;
}

export interface Run {
  text: string;
  style: RunStyle;
}

// Darker than the game's own black and blue, which vanish on the page's background.
const COLORS: Record<string, string> = {
  "0": "#4a4a4a",
  "1": "#4646e6",
  "2": "#00aa00",
  "3": "#00aaaa",
  "4": "#aa0000",
  "5": "#aa00aa",
  "6": "#ffaa00",
  "7": "#aaaaaa",
  "8": "#555555",
  "9": "#5555ff",
  a: "#55ff55",
  b: "#55ffff",
  c: "#ff5555",
  d: "#ff55ff",
  e: "#ffff55",
  f: "#ffffff",
};

const FLAGS: Record<string, keyof RunStyle> = { l: "bold", o: "italic", n: "underline", m: "strike" };

const HEX = /^[0-9a-fA-F]$/;

/** The six digits of "§x§R§R§G§G§B§B" starting at the "§" at `at`, or none when malformed. */
function hexColor(text: string, at: number): string | null {
  if (text[at + 1]?.toLowerCase() !== "x") return null;
  let digits = "";
  for (let i = 0; i < 6; i++) {
    const p = at + 2 + i * 2;
    if (text[p] !== "§" || !HEX.test(text[p + 1] ?? "")) return null;
    digits += text[p + 1];
  }
  return `#${digits}`;
}

export function parseColorCodes(text: string): Run[] {
  const runs: Run[] = [];
  let style: RunStyle = {};
  let start = 0;
  let i = 0;
  while (i < text.length) {
    if (text[i] !== "§") {
      i++;
      continue;
    }
    if (i > start) runs.push({ text: text.slice(start, i), style });
    const hex = hexColor(text, i);
    if (hex) {
      style = { color: hex };
      i += 14;
    } else {
      const code = (text[i + 1] ?? "").toLowerCase();
      if (code in COLORS) style = { color: COLORS[code] };
      else if (code === "r") style = {};
      else if (code in FLAGS) style = { ...style, [FLAGS[code]]: true };
      i += 2;
    }
    start = i;
  }
  if (start < text.length) runs.push({ text: text.slice(start), style });
  return runs;
}

export function stripColorCodes(text: string): string {
  let out = "";
  for (let i = 0; i < text.length; ) {
    if (text[i] !== "§") {
      out += text[i++];
      continue;
    }
    i += hexColor(text, i) ? 14 : 2;
  }
  return out;
}

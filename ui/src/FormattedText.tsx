// Text with the game's formatting codes, drawn as coloured and styled text (never as markup).
import { parseColorCodes } from "./colorCodes";

export function FormattedText({ text }: { text: string }) {
  if (!text.includes("§")) return <>{text}</>;
  return (
    <>
      {parseColorCodes(text).map((run, i) => {
        const { color, bold, italic, underline, strike } = run.style;
        const lines = [underline && "underline", strike && "line-through"].filter(Boolean).join(" ");
        return (
          <span
            key={i}
            style={{
              color,
              fontWeight: bold ? 600 : undefined,
              fontStyle: italic ? "italic" : undefined,
              textDecoration: lines || undefined,
            }}
          >
            {run.text}
          </span>
        );
      })}
    </>
  );
}

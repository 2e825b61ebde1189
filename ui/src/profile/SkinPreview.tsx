// A front view of the player's skin, drawn from the skin image pixel for pixel.
import { useEffect, useRef } from "react";

/** Source rectangle of the skin and target rectangle of the 96 x 256 canvas. */
type Blit = [sx: number, sy: number, sw: number, sh: number, dx: number, dy: number, dw: number, dh: number];

/** What to copy, in drawing order; the arms are 3 skin pixels wide on the slim model. */
export function skinBlits(slim: boolean): Blit[] {
  const w = slim ? 3 : 4;
  return [
    [8, 8, 8, 8, 16, 0, 64, 64], // head
    [40, 8, 8, 8, 16, 0, 64, 64], // head's outer layer
    [20, 20, 8, 12, 16, 64, 64, 96], // body
    [44, 20, w, 12, (2 - w) * 8, 64, w * 8, 96], // right arm
    [44, 20, w, 12, 80, 64, w * 8, 96], // the same arm on the other side
    [4, 20, 4, 12, 16, 160, 32, 96], // right leg
    [4, 20, 4, 12, 48, 160, 32, 96], // the same leg again
  ];
}

export function SkinPreview({ preview, slim }: { preview: string | null; slim: boolean }) {
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const c = canvas.current;
    if (!c || !preview) return;
    const ctx = c.getContext("2d");
    if (!ctx) return;
    ctx.clearRect(0, 0, c.width, c.height);
    let current = true;
    const image = new Image();
    image.onload = () => {
      if (!current) return;
      ctx.imageSmoothingEnabled = false;
      for (const b of skinBlits(slim)) ctx.drawImage(image, ...b);
    };
    image.src = preview;
    return () => {
      current = false;
    };
  }, [preview, slim]);

  return (
    <div className="w-32 shrink-0 self-start border border-line bg-pit p-3" data-testid="skin-preview">
      {preview ? (
        <canvas ref={canvas} width={96} height={256} className="block w-full" style={{ imageRendering: "pixelated" }} />
      ) : (
        // As tall as a drawn skin, so that the screen does not jump when one arrives.
        <div className="flex aspect-[96/256] items-center justify-center text-center text-[11px] text-ink-faint">
          <span>
            Скин
            <br />
            не выбран
          </span>
        </div>
      )}
    </div>
  );
}

import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { Assessment, Config, PackEntry, TierPlan, TuningOffer } from "../types";
import { TuningOfferView } from "./TuningDialog";

const pack: PackEntry = {
  id: "main",
  name: "Основная",
  minecraft: "1.20.1",
  loader: { type: "forge", version: "47" },
  testers: false,
  parts: [],
  optional: [
    { id: "shaders", name: "Шейдеры", about: null, default: false, requires: [] },
    { id: "dh", name: "Дальняя прорисовка", about: null, default: true, requires: [] },
  ],
};

const config = {
  pack: "main",
  memory_mb: 4096,
  optional: {},
  tuning: {},
} as unknown as Config;

const plan = (tier: TierPlan["tier"], memoryMb: number, over: Partial<TierPlan> = {}): TierPlan => ({
  tier,
  memoryMb,
  optional: {},
  game: [],
  ...over,
});

const offer = (a: Partial<Assessment>, plans?: TierPlan[]): TuningOffer => ({
  assessment: {
    gpu: { name: "Intel UHD 770", integrated: true, vramMb: null },
    memoryMb: 16384,
    threads: 8,
    tier: "medium",
    limits: [],
    driverWarning: null,
    ...a,
  },
  plans: plans ?? [plan("low", 3072), plan("medium", 4096), plan("high", 6144)],
});

/** The dialog as the player reads it: its text, with the struck-through values marked. */
function render(o: TuningOffer, thenPlay = false, preselect: "low" | "medium" | "high" | null = null) {
  const html = renderToStaticMarkup(
    <TuningOfferView
      tuning={{ offer: o, thenPlay, preselect }}
      config={config}
      pack={pack}
      onAnswer={() => Promise.resolve()}
      onCancel={() => undefined}
    />,
  );
  const text = html
    .replace(/<s [^>]*>/g, "~")
    .replace(/<\/s>/g, "~")
    .replace(/<[^>]+>/g, "|")
    .replace(/&quot;/g, '"')
    .replace(/\|+/g, "|");
  const pressed = [...html.matchAll(/aria-pressed="true"[^>]*>.*?<span[^>]*>([^<]+)</g)].map((m) => m[1]);
  return { text, pressed };
}

describe("the tuning dialog", () => {
  it("sums up an integrated adapter without its video memory and recommends a tier", () => {
    const { text } = render(offer({}));
    expect(text).toContain("|Intel UHD 770| · встроенная|");
    expect(text).toContain("|16 ГБ памяти · 8 потоков|");
    // Without limits the recommendation ends right after the tier's name.
    expect(text).toContain("|Рекомендуем уровень |«средний»|.|");
  });

  it("names what holds the tier down and warns about the driver", () => {
    const { text } = render(
      offer({ gpu: null, limits: ["мало видеопамяти", "старый процессор"], driverWarning: "Драйвер устарел" }),
    );
    expect(text).toContain("|Видеокарта не распознана|");
    expect(text).toContain("«средний»|: мало видеопамяти, старый процессор.|");
    expect(text).toContain("|Драйвер устарел|");
  });

  it("starts on the preselected tier and marks the recommended one", () => {
    const { text, pressed } = render(offer({}), false, "high");
    expect(pressed).toEqual(["Мощный"]);
    expect(text).toContain("|Средний|рекомендуем|");
    expect(text).toContain("|Память для игры|~4 ГБ~ → |6 ГБ|");
  });

  it("shows an unchanged value once and the mods and settings the plan sets", () => {
    const plans = [
      plan("low", 3072),
      plan("medium", 4096, {
        optional: { dh: true, shaders: true, gone: false },
        game: [{ label: "Дальность прорисовки", value: "12 чанков" }],
      }),
      plan("high", 6144),
    ];
    const { text, pressed } = render(offer({}, plans), true);
    expect(pressed).toEqual(["Средний"]);
    expect(text).toContain("|Память для игры|4 ГБ|");
    expect(text).toContain("|Дальняя прорисовка|вкл|");
    expect(text).toContain("|Шейдеры|~выкл~ → |вкл|");
    expect(text).toContain("|gone|выкл|");
    expect(text).toContain("|Дальность прорисовки|12 чанков|");
    expect(text).toContain(
      "Настройки игры запишутся перед запуском, дальше их можно менять в игре как обычно. Подобрать заново можно в настройках лаунчера.",
    );
    expect(text).toContain("|Играть как есть|Применить и играть|");
  });

  it("gives every value its whole text on hover, where the ellipsis may cut it", () => {
    const long = "Высокое качество теней, отражений и облаков";
    const plans = [
      plan("low", 3072),
      plan("medium", 6144, {
        optional: { shaders: true, dh: true },
        game: [{ label: "Графика", value: long }],
      }),
      plan("high", 6144),
    ];
    const html = renderToStaticMarkup(
      <TuningOfferView
        tuning={{ offer: offer({}, plans), thenPlay: false, preselect: null }}
        config={config}
        pack={pack}
        onAnswer={() => Promise.resolve()}
        onCancel={() => undefined}
      />,
    );
    const titles = [...html.matchAll(/<span title="([^"]*)" class="min-w-0 truncate/g)].map((m) => m[1]);
    expect(titles).toEqual(["4 ГБ → 6 ГБ", "выкл → вкл", "вкл", long]);
  });

  it("answers without a game when opened from the settings", () => {
    const { text } = render(offer({}));
    expect(text).toContain("|Оставить свои|Применить|");
    expect(text).toContain("|Подобрать заново можно в настройках лаунчера.|");
  });
});

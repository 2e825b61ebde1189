// After a game that ran too slowly, or with room to spare: how it went and what to try.
import { Button, Dialog } from "../controls";
import { pluralRu } from "../format";
import { errorText } from "../store/deps";
import { pageStore } from "../store/pageStore";
import type { Tier, TuningHint } from "../types";
import { tierInText } from "./tiers";

const TOO_SLOW = "Для ровной игры этого мало.";
const OFFER_TO_TUNE = "Лаунчер может подобрать настройки под ваш компьютер.";

/** What the hint makes of the measurement. */
export function hintVerdict(hint: Pick<TuningHint, "slow" | "tier">): string {
  if (hint.slow)
    return `${TOO_SLOW} ${hint.tier ? `Уровень ${tierInText(hint.tier)} полегче, попробуйте его.` : OFFER_TO_TUNE}`;
  // The back end names a tier with every hint that is not slow; without one, the offer is
  // left out rather than named wrongly.
  return hint.tier
    ? `Компьютер справляется с запасом: можно взять настройки побогаче, уровень ${tierInText(hint.tier)}.`
    : "Компьютер справляется с запасом: можно взять настройки побогаче.";
}

/**
 * How the dialog reads a hint for a pack tuned to `tuned`. A slow hint may name the very tier
 * the pack has (a slow game on the lowest tier with shaders on): that tier is no lighter one, so
 * the sentence calling it lighter goes, while the rest stays and the offer still opens on it;
 * with shaders on, their paragraph says what to change.
 */
export function hintView(
  hint: Pick<TuningHint, "slow" | "tier" | "shaders">,
  tuned: Tier | null,
): { verdict: string; preselect: Tier | null } {
  if (hint.tier === null || hint.tier !== tuned)
    return { verdict: hintVerdict(hint), preselect: hint.tier };
  if (!hint.slow) return { verdict: hintVerdict({ slow: false, tier: null }), preselect: null };
  return { verdict: hint.shaders ? TOO_SLOW : `${TOO_SLOW} ${OFFER_TO_TUNE}`, preselect: hint.tier };
}

export function HintDialog() {
  const hint = pageStore((s) => s.hint);
  const tuned = pageStore((s) => (hint ? (s.config?.tuning[hint.pack]?.tier ?? null) : null));
  if (!hint) return null;
  const { verdict, preselect } = hintView(hint, tuned);

  const close = () => pageStore.getState().setHint(null);

  const quiet = () => {
    const s = pageStore.getState();
    s.quietHint(hint.pack).catch((e: unknown) => s.setError(errorText(e)));
  };

  const look = async () => {
    const s = pageStore.getState();
    s.setHint(null);
    try {
      // The offer is made for the chosen pack, so the choice must reach the back end first.
      await s.selectPack(hint.pack);
      await pageStore.getState().offerTuning(false, preselect);
    } catch (e) {
      pageStore.getState().setError(errorText(e));
    }
  };

  return (
    <Dialog
      title="Как шла игра"
      onCancel={close}
      actions={
        <>
          <Button onClick={quiet}>Не предлагать</Button>
          <Button variant="primary" onClick={() => void look()}>
            Посмотреть
          </Button>
        </>
      }
    >
      <div className="flex flex-col gap-3">
        <p>
          В прошлой игре было в среднем{" "}
          <span className="tabular text-ink">
            {hint.median} {pluralRu(hint.median, "кадр", "кадра", "кадров")}
          </span>{" "}
          в секунду, в самые тяжёлые моменты <span className="tabular text-ink">{hint.low}</span>.
        </p>
        <p>{verdict}</p>
        {hint.shaders && (
          <p className="text-ember">
            Были включены шейдеры: они тяжелее любых других настроек. Выключить их можно в игре:
            Настройки → Настройки графики → Пакеты шейдеров.
          </p>
        )}
      </div>
    </Dialog>
  );
}

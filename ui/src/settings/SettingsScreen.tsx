// The settings screen: tuning, memory, the game window, button sounds, the pack list address
// and the file actions. Every change is saved at once, except the pack list address.
import { Folder, Gauge, RotateCcw, ScrollText } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { Button, Panel, RangeSlider, TechLabel, Toggle, cx } from "../controls";
import { formatGb } from "../format";
import { SOUND_CHOICES } from "../sounds/presets";
import { anyActive, selectedPack } from "../store/derived";
import { errorText } from "../store/deps";
import { pageStore } from "../store/pageStore";
import type { Config, WindowSize } from "../types";
import {
  MEMORY_STEP,
  checkPackListAddress,
  memorySlider,
  parseWindowSide,
  tuningLine,
} from "./settingsRules";

/** A change whose save fails keeps showing: the next save carries it again. */
function saveQuietly(save: Promise<void>): void {
  save.catch(() => undefined);
}

function TuningPanel({ config }: { config: Config }) {
  const pack = pageStore(selectedPack);
  const active = pageStore(anyActive);
  const offerTuning = pageStore((s) => s.offerTuning);
  const [fetching, setFetching] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  // The button is disabled while it looks, which takes the keyboard focus from it; when no
  // dialog has taken the focus meanwhile, the button gets it back.
  const hadFocus = useRef(false);
  useEffect(() => {
    if (fetching || !hadFocus.current) return;
    hadFocus.current = false;
    const now = document.activeElement;
    if (now === null || now === document.body) button.current?.focus();
  }, [fetching]);

  const pick = () => {
    hadFocus.current = document.activeElement === button.current;
    setMessage(null);
    setFetching(true);
    offerTuning(false)
      .then(
        (found) => {
          if (!found) setMessage("В этой сборке подбирать нечего, кроме памяти.");
        },
        (e: unknown) => setMessage(errorText(e)),
      )
      .finally(() => setFetching(false));
  };

  return (
    <Panel title="Под этот компьютер">
      <div className="flex items-center justify-between gap-4">
        <div className="text-[13px] text-ink-dim">{tuningLine(config, pack)}</div>
        <Button
          ref={button}
          onClick={pick}
          disabled={active || fetching || !pack}
          className="shrink-0"
        >
          <Gauge size={14} aria-hidden="true" />
          {fetching ? "Смотрю…" : "Подобрать"}
        </Button>
      </div>
      <p className="mt-2 text-[11px] text-ink-faint">
        Лаунчер смотрит на видеокарту, память и процессор и предлагает память для игры, тяжёлые
        моды и настройки графики. Перед тем как что-то поменять, он покажет, что именно.
      </p>
      {message !== null && (
        <p className="mt-2 text-[12px] text-ember" data-testid="tuning-message">
          {message}
        </p>
      )}
    </Panel>
  );
}

function MemoryPanel({ config }: { config: Config }) {
  const ceiling = pageStore((s) => s.memoryCeiling);
  const patchConfig = pageStore((s) => s.patchConfig);
  const range = memorySlider(config.memory_mb, ceiling);
  return (
    <Panel title="Память">
      <div className="flex items-baseline justify-between gap-4">
        <span className="text-[13px] text-ink-dim">Выделено игре</span>
        <span className="tabular text-[18px] text-ember" data-testid="memory-value">
          {formatGb(config.memory_mb)}
        </span>
      </div>
      <div className="mt-3">
        <RangeSlider
          label="Выделено игре"
          value={range.value}
          min={range.min}
          max={range.max}
          step={MEMORY_STEP}
          onChange={(memory_mb) => saveQuietly(patchConfig({ memory_mb }))}
        />
      </div>
      <div className="tabular mt-1 flex justify-between text-[10px] text-ink-faint">
        <span>1 ГБ</span>
        <span>{formatGb(range.max)}</span>
      </div>
      <p className="mt-3 text-[11px] text-ink-faint">
        Больше не всегда лучше. Верхняя граница оставляет системе два гигабайта: без них Windows
        начнёт свопить, и игра будет заикаться сильнее, чем от нехватки памяти.
      </p>
    </Panel>
  );
}

/** One side of the game window. */
function SizeField({
  label,
  value,
  onValue,
}: {
  label: string;
  value: number;
  onValue: (value: number) => void;
}) {
  const [text, setText] = useState(String(value));
  const [editing, setEditing] = useState(false);
  return (
    <label className="flex flex-1 flex-col gap-1.5">
      <TechLabel>{label}</TechLabel>
      <input
        type="number"
        aria-label={label}
        min={640}
        max={7680}
        value={editing ? text : String(value)}
        spellCheck={false}
        autoComplete="off"
        onFocus={() => {
          setText(String(value));
          setEditing(true);
        }}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => {
          // Taken when the player is done with the field, so that the sizes passed on the way
          // to the one being typed are never saved; anything else shows the stored size again.
          const side = parseWindowSide(text);
          if (side !== null && side !== value) onValue(side);
          setEditing(false);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") e.currentTarget.blur();
        }}
        className="selectable tabular w-full border border-line bg-pit px-3 py-2 text-[13px] text-ink outline-none focus:border-ember"
      />
    </label>
  );
}

function WindowPanel({ config }: { config: Config }) {
  const patchConfig = pageStore((s) => s.patchConfig);
  const setSide = (side: keyof Pick<WindowSize, "width" | "height">, n: number) => {
    const current = pageStore.getState().config?.window ?? config.window;
    saveQuietly(patchConfig({ window: { ...current, [side]: n } }));
  };
  return (
    <Panel title="Окно игры">
      <div className="flex gap-4">
        <SizeField label="Ширина" value={config.window.width} onValue={(n) => setSide("width", n)} />
        <SizeField label="Высота" value={config.window.height} onValue={(n) => setSide("height", n)} />
      </div>
      <div className="mt-4 border-t border-line pt-3">
        <Toggle
          label="Сворачивать лаунчер после запуска"
          checked={config.hide_on_launch}
          onChange={(hide_on_launch) => saveQuietly(patchConfig({ hide_on_launch }))}
        />
      </div>
    </Panel>
  );
}

function SoundPanel({ config }: { config: Config }) {
  const patchConfig = pageStore((s) => s.patchConfig);
  return (
    <Panel title="Звук кнопок">
      <div className="flex flex-wrap gap-2">
        {SOUND_CHOICES.map(({ id, name }) => (
          <button
            key={id}
            type="button"
            data-sound={id}
            aria-pressed={config.button_sound === id}
            onClick={() => saveQuietly(patchConfig({ button_sound: id }))}
            className={cx(
              "border px-3 py-1.5 text-[13px] font-medium transition-colors duration-150",
              config.button_sound === id
                ? "border-ember/60 bg-ember/10 text-ember"
                : "border-line bg-raised text-ink-dim hover:border-line-bright hover:text-ink",
            )}
          >
            {name}
          </button>
        ))}
      </div>
    </Panel>
  );
}

function PackListField({ stored, locked }: { stored: string; locked: boolean }) {
  const patchConfig = pageStore((s) => s.patchConfig);
  const loadPacks = pageStore((s) => s.loadPacks);
  const [text, setText] = useState(stored);
  const check = checkPackListAddress(text, stored);
  const canSave = check.changed && check.valid && !locked;

  const save = () => {
    if (!canSave) return;
    void patchConfig({ packs_url: check.value })
      .catch(() => undefined)
      .then(() => loadPacks());
  };

  return (
    <div className="flex flex-col gap-1.5">
      <TechLabel>Список сборок</TechLabel>
      <div className="flex gap-2">
        <input
          type="text"
          aria-label="Список сборок"
          value={text}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") save();
          }}
          className="selectable tabular min-w-0 flex-1 border border-line bg-pit px-3 py-2 text-[12px] text-ink outline-none focus:border-ember"
        />
        <Button onClick={save} disabled={!canSave}>
          Сохранить
        </Button>
      </div>
      {check.changed && !check.valid && (
        <p className="text-[11px] text-alarm">Нужен полный адрес, начиная с http:// или https://</p>
      )}
    </div>
  );
}

function FilesPanel({ config }: { config: Config }) {
  const pack = pageStore(selectedPack);
  const active = pageStore(anyActive);
  const [asking, setAsking] = useState(false);
  const [reinstalling, setReinstalling] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  const run = (name: string, args: Record<string, unknown>, done?: string) => {
    setMessage(null);
    return invoke(name, args).then(
      () => {
        if (done) setMessage(done);
      },
      (e: unknown) => setMessage(errorText(e)),
    );
  };

  const reinstall = () => {
    if (!asking) {
      setAsking(true);
      return;
    }
    setAsking(false);
    setReinstalling(true);
    void run("reinstall", {}, "Сборка удалена. Она поставится заново при запуске игры.").finally(() =>
      setReinstalling(false),
    );
  };

  return (
    <Panel title="Файлы">
      <PackListField stored={config.packs_url} locked={active} />
      <div className="mt-4 flex flex-wrap items-center gap-2 border-t border-line pt-4">
        <Button
          disabled={!pack}
          onClick={() => pack && void run("open_instance_folder", { pack: pack.id })}
          className="min-w-0"
        >
          <Folder size={14} aria-hidden="true" className="shrink-0" />
          <span className="truncate">{pack ? `Папка игры · ${pack.name}` : "Папка игры"}</span>
        </Button>
        <Button onClick={() => void run("open_logs_folder", {})}>
          <ScrollText size={14} aria-hidden="true" />
          Папка логов
        </Button>
        <Button
          variant="danger"
          className="ml-auto"
          disabled={active || reinstalling}
          onClick={reinstall}
        >
          <RotateCcw size={14} aria-hidden="true" />
          {asking ? "Точно удалить?" : "Переустановить сборку"}
        </Button>
      </div>
      {asking && (
        <p className="mt-2 text-[11px] text-ink-faint">
          Удалятся версии, библиотеки и моды всех сборок. Миры, настройки и скриншоты останутся на
          месте.
        </p>
      )}
      {message !== null && (
        <p className="mt-2 text-[12px] text-ember" data-testid="file-message">
          {message}
        </p>
      )}
    </Panel>
  );
}

export function SettingsScreen() {
  const config = pageStore((s) => s.config);
  if (!config) return null;
  return (
    <div className="h-full overflow-y-auto">
      <div className="rise flex flex-col gap-3 p-5">
        <TuningPanel config={config} />
        <MemoryPanel config={config} />
        <WindowPanel config={config} />
        <SoundPanel config={config} />
        <FilesPanel config={config} />
      </div>
    </div>
  );
}

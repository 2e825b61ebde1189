// Buttons sound like a physical key: one sound when pressed, another when released. The
// listeners sit on the document in the capture phase, so every button of every screen is
// covered without a line in its component.
import { pageStore } from "../store/pageStore";
import { presetOf, type Layer, type Preset } from "./presets";

let audio: AudioContext | null = null;
let noiseBuffer: AudioBuffer | null = null;
let quiet: ReturnType<typeof setTimeout> | undefined;

/** A running context keeps an audio thread busy with silence: it rests once buttons are still. */
const REST_AFTER_MS = 5000;

function context(): AudioContext {
  audio ??= new AudioContext();
  if (audio.state === "suspended") void audio.resume();
  clearTimeout(quiet);
  const resting = audio;
  quiet = setTimeout(() => void resting.suspend().catch(() => undefined), REST_AFTER_MS);
  return audio;
}

function noise(ctx: AudioContext): AudioBuffer {
  if (!noiseBuffer) {
    const length = Math.round(ctx.sampleRate * 0.05);
    noiseBuffer = ctx.createBuffer(1, length, ctx.sampleRate);
    const data = noiseBuffer.getChannelData(0);
    for (let i = 0; i < length; i++) data[i] = Math.random() * 2 - 1;
  }
  return noiseBuffer;
}

/** Plays one layer of a preset; each call is pitched a little differently. */
export function playSound(layer: Layer): void {
  let ctx: AudioContext;
  try {
    ctx = context();
  } catch {
    return; // no audio output: buttons stay silent
  }
  const factor = 0.94 + Math.random() * 0.12;
  for (const voice of layer) {
    const start = ctx.currentTime + (voice.delay ?? 0);
    const end = start + voice.decay;
    const envelope = ctx.createGain();
    envelope.gain.setValueAtTime(0.0001, start);
    envelope.gain.exponentialRampToValueAtTime(voice.gain, start + 0.002);
    envelope.gain.exponentialRampToValueAtTime(0.0001, end);
    envelope.connect(ctx.destination);

    let source: AudioScheduledSourceNode;
    if (voice.kind === "noise") {
      const buffer = ctx.createBufferSource();
      buffer.buffer = noise(ctx);
      const filter = ctx.createBiquadFilter();
      filter.type = "bandpass";
      filter.frequency.value = voice.band * factor;
      filter.Q.value = voice.q;
      buffer.connect(filter);
      filter.connect(envelope);
      source = buffer;
    } else {
      const osc = ctx.createOscillator();
      osc.type = voice.kind;
      osc.frequency.setValueAtTime(voice.from * factor, start);
      osc.frequency.exponentialRampToValueAtTime(voice.to * factor, end);
      osc.connect(envelope);
      source = osc;
    }
    source.onended = () => envelope.disconnect();
    source.start(start);
    source.stop(end + 0.01);
  }
}

/** The preset a button plays: its own mark, else the player's choice; none for "off". */
export function soundFor(button: Element): Preset | null {
  const own = button.getAttribute("data-sound");
  if (own !== null) return presetOf(own);
  return presetOf(pageStore.getState().config?.button_sound ?? "off");
}

/** The button an event belongs to, when it may sound. */
function buttonOf(target: EventTarget | null): HTMLButtonElement | null {
  if (!(target instanceof Element)) return null;
  const button = target.closest("button");
  if (!button || button.disabled || button.hasAttribute("data-silent")) return null;
  return button;
}

/**
 * Opening the audio output takes the page a tenth of a second and more: done on the first press,
 * it holds that press's screen back by as much. The context is made while the page is idle and
 * rests as after any sound, so the first press only wakes it.
 */
function prepareContext(): void {
  const config = pageStore.getState().config;
  if (!config) {
    // Not known yet whether buttons sound at all: once it is.
    const stop = pageStore.subscribe((s) => {
      if (!s.config) return;
      stop();
      prepareContext();
    });
    return;
  }
  if (config.button_sound === "off") return;
  try {
    context();
  } catch {
    // no audio output: buttons stay silent
  }
}

let installed = false;

/** Adds the four listeners to the document, before the page's own handlers. */
export function installButtonSounds(): void {
  if (installed) return;
  installed = true;
  let pressed: HTMLButtonElement | null = null;

  const play = (button: HTMLButtonElement | null, phase: "press" | "release") => {
    if (!button) return;
    const preset = soundFor(button);
    if (preset) playSound(preset[phase]);
  };
  const isKey = (e: KeyboardEvent) => e.key === "Enter" || e.key === " ";
  if (typeof window.requestIdleCallback === "function")
    window.requestIdleCallback(prepareContext, { timeout: 2000 });
  else setTimeout(prepareContext, 1000);

  document.addEventListener(
    "pointerdown",
    (e) => {
      if (e.button !== 0) return;
      pressed = buttonOf(e.target);
      play(pressed, "press");
    },
    true,
  );
  document.addEventListener(
    "pointerup",
    (e) => {
      const button = buttonOf(e.target);
      if (button && button === pressed) play(button, "release");
      pressed = null;
    },
    true,
  );
  document.addEventListener(
    "keydown",
    (e) => {
      if (isKey(e) && !e.repeat) play(buttonOf(e.target), "press");
    },
    true,
  );
  document.addEventListener(
    "keyup",
    (e) => {
      if (isKey(e)) play(buttonOf(e.target), "release");
    },
    true,
  );
}

// The small set of controls every screen is built from.
import {
  useId,
  useLayoutEffect,
  useRef,
  type ChangeEvent,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
  type Ref,
} from "react";
import { useVersion } from "./version";

/** Joins class names, leaving out the empty ones. */
export function cx(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(" ");
}

export function TechLabel({ children, className }: { children: ReactNode; className?: string }) {
  return <span className={cx("label-tech", className)}>{children}</span>;
}

/** The film grain over a `grain` element; it takes no pointer input. */
export function Grain() {
  return <div className="grain-layer" aria-hidden="true" />;
}

export function Panel({
  title,
  right,
  children,
  className,
  bodyClassName,
}: {
  title?: ReactNode;
  right?: ReactNode;
  children?: ReactNode;
  className?: string;
  bodyClassName?: string;
}) {
  return (
    <section className={cx("panel grain flex flex-col", className)}>
      <Grain />
      {title !== undefined && (
        <header className="flex items-center justify-between gap-3 border-b border-line px-4 py-2.5">
          <TechLabel>{title}</TechLabel>
          {right}
        </header>
      )}
      <div className={cx("p-4", bodyClassName)}>{children}</div>
    </section>
  );
}

export function InfoRow({
  label,
  children,
  mono,
  title,
  className,
}: {
  label: ReactNode;
  children?: ReactNode;
  mono?: boolean;
  /** The value's whole text, shown on hover where the ellipsis cuts it. */
  title?: string;
  /** Layout of the row in what holds it. */
  className?: string;
}) {
  return (
    <div className={cx("flex items-baseline justify-between gap-4 py-1", className)}>
      <span className="shrink-0 text-[13px] text-ink-dim">{label}</span>
      <span
        title={title}
        className={cx(
          "min-w-0 truncate text-ink",
          mono ? "tabular text-[12px]" : "text-[13px]",
        )}
      >
        {children}
      </span>
    </div>
  );
}

export type ButtonVariant = "primary" | "ghost" | "danger";

const buttonLook: Record<ButtonVariant, string> = {
  primary: "border-ember bg-ember text-pit enabled:hover:border-ember-hot enabled:hover:bg-ember-hot",
  ghost: "border-line bg-raised text-ink enabled:hover:border-line-bright enabled:hover:bg-line",
  danger: "border-line bg-raised text-alarm enabled:hover:border-alarm enabled:hover:bg-alarm/10",
};

export function Button({
  children,
  onClick,
  disabled,
  variant = "ghost",
  className,
  type = "button",
  title,
  initialFocus,
  ref,
}: {
  children: ReactNode;
  onClick?: () => void;
  disabled?: boolean;
  variant?: ButtonVariant;
  className?: string;
  type?: "button" | "submit";
  title?: string;
  /** In a dialog: the control the focus goes to when the dialog opens. */
  initialFocus?: boolean;
  ref?: Ref<HTMLButtonElement>;
}) {
  return (
    <button
      ref={ref}
      type={type}
      title={title}
      disabled={disabled}
      data-initial-focus={initialFocus ? "" : undefined}
      onClick={onClick}
      className={cx(
        "inline-flex items-center justify-center gap-2 border px-4 py-2 text-[13px] font-medium whitespace-nowrap transition-colors duration-150 disabled:opacity-40",
        buttonLook[variant],
        className,
      )}
    >
      {children}
    </button>
  );
}

export function TextField({
  value,
  onChange,
  placeholder,
  autoFocus,
  maxLength,
  onEnter,
  type = "text",
  label,
}: {
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  autoFocus?: boolean;
  maxLength?: number;
  onEnter?: () => void;
  type?: "text" | "password" | "email";
  /** The field's accessible name, when no visible label is tied to it. */
  label?: string;
}) {
  return (
    <input
      type={type}
      value={value}
      aria-label={label}
      placeholder={placeholder}
      autoFocus={autoFocus}
      maxLength={maxLength}
      spellCheck={false}
      autoComplete={type === "password" ? "current-password" : "off"}
      onChange={(e: ChangeEvent<HTMLInputElement>) => onChange(e.target.value)}
      onKeyDown={(e: KeyboardEvent<HTMLInputElement>) => {
        if (e.key === "Enter") onEnter?.();
      }}
      className="selectable w-full border border-line bg-pit px-3 py-2.5 text-[15px] text-ink outline-none placeholder:text-ink-faint focus:border-ember"
    />
  );
}

/** Where `value` sits between `min` and `max`, 0 to 1; a range of one value counts as full. */
export function rangeFraction(value: number, min: number, max: number): number {
  if (!(max > min)) return 1;
  return Math.min(1, Math.max(0, (value - min) / (max - min)));
}

export function RangeSlider({
  value,
  min,
  max,
  step,
  onChange,
  label,
}: {
  value: number;
  min: number;
  max: number;
  step: number;
  onChange: (value: number) => void;
  label?: string;
}) {
  const top = Math.max(min, max);
  const shown = Math.min(top, Math.max(min, value));
  const fill = `${rangeFraction(shown, min, top) * 100}%`;
  return (
    <input
      type="range"
      className="range-slider"
      aria-label={label}
      value={shown}
      min={min}
      max={top}
      step={step}
      style={{
        background: `linear-gradient(to right, var(--color-ember) ${fill}, var(--color-line) ${fill})`,
      }}
      onChange={(e) => onChange(Number(e.target.value))}
    />
  );
}

export function Toggle({
  checked,
  onChange,
  label,
  hint,
  hintTitle,
  hintClassName,
  disabled,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: ReactNode;
  hint?: ReactNode;
  /** The hint's whole text, for a hint that may be cut. */
  hintTitle?: string;
  hintClassName?: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className="flex w-full items-center justify-between gap-4 py-1.5 text-left disabled:cursor-default disabled:opacity-50"
    >
      <span className="flex min-w-0 flex-col">
        <span className="text-[13px] text-ink-dim">{label}</span>
        {hint && (
          <span className={cx("text-[11px] leading-snug text-ink-faint", hintClassName)} title={hintTitle}>
            {hint}
          </span>
        )}
      </span>
      <span
        aria-hidden="true"
        className={cx(
          "relative h-5 w-9 shrink-0 rounded-full border transition-colors duration-150",
          checked ? "border-ember bg-ember/25" : "border-line bg-pit",
        )}
      >
        <span
          className={cx(
            "absolute top-[2px] h-3.5 w-3.5 rounded-full transition-all duration-150",
            checked ? "left-[18px] bg-ember" : "left-[2px] bg-ink-faint",
          )}
        />
      </span>
    </button>
  );
}

// Open dialogs, and the installation overlay, by their backdrops. Of those open at once, the one
// later in the document is drawn in front, whichever was opened last (the overlay comes before
// every dialog that can open over it): Escape, Tab and the keyboard focus are for that one
// alone, and nothing behind it may be reached from the keyboard.
interface OpenDialog {
  cancel: () => void;
  /** Where the focus goes back to once no dialog is left. */
  returnTo: Element | null;
  /** The last element that held the focus inside this dialog. */
  lastFocus: HTMLElement | null;
}
const openDialogs = new Map<HTMLElement, OpenDialog>();

function frontDialog(): HTMLElement | null {
  let front: HTMLElement | null = null;
  for (const el of openDialogs.keys())
    if (!front || front.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) front = el;
  return front;
}

const focusableSelector =
  "button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href], [tabindex]:not([tabindex='-1'])";

/** What Tab may reach inside a dialog, in order. */
function tabStops(backdrop: HTMLElement): HTMLElement[] {
  return [...backdrop.querySelectorAll<HTMLElement>(focusableSelector)].filter(
    (el) => el.getClientRects().length > 0,
  );
}

function panelOf(backdrop: HTMLElement): HTMLElement {
  return backdrop.querySelector<HTMLElement>("[data-modal-panel]") ?? backdrop;
}

/** Puts the focus into a dialog: where it was last, else on the control that asks for it first,
 *  else on the panel itself. */
function focusInto(backdrop: HTMLElement) {
  const last = openDialogs.get(backdrop)?.lastFocus;
  const target =
    last && last.isConnected && backdrop.contains(last)
      ? last
      : (backdrop.querySelector<HTMLElement>("[data-initial-focus]:not(:disabled)") ??
        panelOf(backdrop));
  target.focus({ preventScroll: true });
}

function onDialogKey(e: globalThis.KeyboardEvent) {
  const front = frontDialog();
  if (!front) return;
  if (e.key === "Escape") {
    openDialogs.get(front)?.cancel();
    return;
  }
  if (e.key !== "Tab") return;
  // Round and round inside the dialog: from its last control to its first and back.
  const stops = tabStops(front);
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && front.contains(active);
  if (stops.length === 0) {
    e.preventDefault();
    focusInto(front);
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  const leaving = e.shiftKey
    ? !inside || active === first || active === panelOf(front)
    : !inside || active === last;
  if (leaving) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  }
}

// The focus never rests behind the dialog in front (where Enter or Space would press a control
// the player cannot see): whatever puts it there, it is taken back.
function onDialogFocus(e: FocusEvent) {
  const front = frontDialog();
  if (!front || !(e.target instanceof HTMLElement)) return;
  if (front.contains(e.target)) {
    const open = openDialogs.get(front);
    if (open) open.lastFocus = e.target;
  } else {
    focusInto(front);
  }
}

function openDialog(me: HTMLElement, cancel: () => void, before: Element | null) {
  if (openDialogs.size === 0) {
    document.addEventListener("keydown", onDialogKey);
    document.addEventListener("focusin", onDialogFocus);
  }
  const active = document.activeElement;
  const open: OpenDialog = { cancel, returnTo: null, lastFocus: null };
  openDialogs.set(me, open);
  const front = frontDialog()!;
  if (front !== me) {
    // Opened under the one in front: it gets the focus once that one has closed, and gives it
    // back where that one would have.
    open.returnTo = openDialogs.get(front)!.returnTo;
    return;
  }
  open.returnTo = active && !me.contains(active) ? active : before;
  if (active instanceof HTMLElement && me.contains(active)) open.lastFocus = active;
  else focusInto(me);
}

function closeDialog(me: HTMLElement) {
  const wasFront = frontDialog() === me;
  const returnTo = openDialogs.get(me)?.returnTo ?? null;
  openDialogs.delete(me);
  // A dialog opened from this one gives the focus back where this one would have.
  for (const other of openDialogs.values())
    if (other.returnTo && me.contains(other.returnTo)) other.returnTo = returnTo;
  if (openDialogs.size === 0) {
    document.removeEventListener("keydown", onDialogKey);
    document.removeEventListener("focusin", onDialogFocus);
  }
  if (!wasFront) return;
  const next = frontDialog();
  if (next) focusInto(next);
  else if (returnTo instanceof HTMLElement && returnTo.isConnected)
    returnTo.focus({ preventScroll: true });
}

/**
 * Makes the backdrop that takes these props hold the keyboard while it is drawn, as a dialog
 * does: the focus goes into it and stays there, and Escape or a click on the backdrop outside
 * its panel (the element marked `data-modal-panel`) calls `onCancel`.
 */
export function useModalLayer(onCancel: () => void): {
  ref: Ref<HTMLDivElement>;
  onMouseDown: (e: MouseEvent<HTMLDivElement>) => void;
} {
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  const backdrop = useRef<HTMLDivElement>(null);
  // What had the focus before this layer was drawn, for a layer whose content takes it at once.
  const before = useRef<Element | null | undefined>(undefined);
  if (before.current === undefined)
    before.current = typeof document === "undefined" ? null : document.activeElement;
  // Before the browser paints: no key pressed on the first frame reaches what lies behind.
  useLayoutEffect(() => {
    const me = backdrop.current;
    if (!me) return;
    openDialog(me, () => cancel.current(), before.current ?? null);
    return () => closeDialog(me);
  }, []);
  return {
    ref: backdrop,
    onMouseDown: (e) => {
      if (e.target !== e.currentTarget) return;
      // The focus stays where it was, in the layer, even when cancelling does nothing.
      e.preventDefault();
      cancel.current();
    },
  };
}

export function Dialog({
  title,
  onCancel,
  children,
  actions,
  wide,
}: {
  title: ReactNode;
  onCancel: () => void;
  children: ReactNode;
  actions?: ReactNode;
  wide?: boolean;
}) {
  const backdrop = useModalLayer(onCancel);
  const titleId = useId();
  return (
    <div
      {...backdrop}
      data-overlay=""
      className="fixed inset-0 z-50 flex items-center justify-center bg-pit/88"
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        data-modal-panel=""
        className={cx(
          "panel grain rise flex max-h-[calc(100vh-32px)] flex-col outline-none",
          wide ? "w-[544px]" : "w-[440px]",
        )}
      >
        <Grain />
        <header className="border-b border-line bg-raised px-5 py-3">
          <TechLabel className="text-ember">
            <span id={titleId}>{title}</span>
          </TechLabel>
        </header>
        <div className="min-h-0 flex-1 overflow-y-auto p-5 text-[13px] leading-relaxed text-ink-dim">
          {children}
        </div>
        {actions && (
          <footer className="flex justify-end gap-2 border-t border-line px-5 py-3">{actions}</footer>
        )}
      </div>
    </div>
  );
}

export function StatusDot({ online }: { online: boolean }) {
  return (
    <span
      aria-hidden="true"
      className={cx(
        "inline-block h-2 w-2 shrink-0 rounded-full",
        online ? "beat bg-alive" : "bg-ink-faint",
      )}
    />
  );
}

export function Logo({ compact }: { compact?: boolean }) {
  const version = useVersion();
  const size = compact ? 20 : 32;
  return (
    <div className={cx("logo pointer-events-none flex items-center", !compact && "justify-center")}>
      <span className="relative flex items-center">
        <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" fill="none">
          <path
            d="M6.2 18.4 L16.4 8.2"
            stroke="var(--color-ember)"
            strokeWidth="2.3"
            strokeLinecap="round"
          />
          <path
            d="M9.3 6 A7.88 7.88 0 0 1 18.6 15.3"
            stroke="var(--color-ember)"
            strokeWidth="2.6"
            strokeLinecap="round"
          />
        </svg>
        <span
          className={cx(
            "ml-3 font-mono font-semibold tracking-[0.18em] text-ink",
            compact ? "text-[13px]" : "text-[20px]",
          )}
        >
          PELLOMIRE
        </span>
        {version && (
          <span
            className={cx(
              "logo-version tabular absolute left-full ml-2 whitespace-nowrap text-ink-faint",
              compact ? "text-[9px]" : "text-[11px]",
            )}
          >
            v{version}
          </span>
        )}
      </span>
    </div>
  );
}

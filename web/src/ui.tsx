// The main page's kit of controls over the design tokens (ui-, card- classes).
import {
  useEffect,
  useId,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { Icon } from "./icons";

export type Tone = "accent" | "neutral" | "success" | "warn" | "danger";

export function Tile({ icon, tone = "accent", size = "md" }: { icon: ReactNode; tone?: Tone; size?: "md" | "sm" }) {
  return (
    <span className={`ui-tile ui-tile--${size} ui-tile--${tone}`} aria-hidden="true">
      {typeof icon === "string" ? <Icon name={icon} size={size === "md" ? 16 : 14} /> : icon}
    </span>
  );
}

/** A short label; one too long for its row is cut with an ellipsis, `title` giving its whole text. */
export function Chip({
  children,
  tone = "accent",
  title,
}: {
  children: ReactNode;
  tone?: "accent" | "neutral" | "success" | "warn";
  title?: string;
}) {
  return (
    <span className={`ui-chip${tone === "accent" ? "" : ` ui-chip--${tone}`}`} title={title}>
      {children}
    </span>
  );
}

export function Badge({
  children,
  tone = "neutral",
}: {
  children: ReactNode;
  tone?: "neutral" | "success" | "warn" | "danger" | "accent";
}) {
  return <span className={`ui-badge ui-badge--${tone}`}>{children}</span>;
}

export function CardSection({
  title,
  hint,
  children,
  id,
  "aria-label": ariaLabel,
}: {
  title?: ReactNode;
  hint?: ReactNode;
  children: ReactNode;
  id?: string;
  "aria-label"?: string;
}) {
  return (
    <section className="card-section" id={id} aria-label={ariaLabel}>
      {title && <h2 className="card-section-head chrome">{title}</h2>}
      {hint && <p className="st-help">{hint}</p>}
      <div className="card-stack">{children}</div>
    </section>
  );
}

export function CardChoiceGroup({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div role="radiogroup" aria-label={label} className="card-stack">
      {children}
    </div>
  );
}

export interface CardRowProps {
  icon?: ReactNode;
  title?: ReactNode;
  subtitle?: ReactNode;
  chips?: ReactNode;
  trailing?: ReactNode;
  chevron?: boolean;
  onClick?: () => void;
  selected?: boolean;
  disabled?: boolean;
  tone?: Tone;
  children?: ReactNode;
  "aria-label"?: string;
  className?: string;
}

export function CardRow(p: CardRowProps) {
  const interactive = p.onClick !== undefined || p.selected !== undefined;
  const classes = [
    "card-row",
    p.selected ? "card-row--selected" : "",
    p.disabled ? "card-row--disabled" : "",
    p.children ? "card-row--top" : "",
    p.className ?? "",
  ];
  const radio = p.selected !== undefined ? { role: "radio", "aria-checked": p.selected } : {};
  const body = (
    <>
      {p.icon !== undefined && p.icon !== null && <Tile icon={p.icon} tone={p.tone} />}
      <div className="card-row-text">
        {p.title !== undefined && <div className="card-title">{p.title}</div>}
        {p.subtitle && <p className="st-help">{p.subtitle}</p>}
        {p.chips && <div className="card-chips">{p.chips}</div>}
        {p.children && <div className="card-row-extra">{p.children}</div>}
      </div>
    </>
  );
  const after = (
    <>
      {p.selected === true && (
        <span className="card-check" aria-hidden="true">
          <Icon name="tick" size={12} />
        </span>
      )}
      {p.trailing}
      {p.chevron && (
        <span className="card-chevron" aria-hidden="true">
          <Icon name="chevron" size={16} />
        </span>
      )}
    </>
  );
  if (interactive && !p.trailing) {
    return (
      <button
        type="button"
        className={[...classes, "card-row--button"].filter(Boolean).join(" ")}
        onClick={p.onClick}
        disabled={p.disabled}
        aria-label={p["aria-label"]}
        {...radio}
      >
        {body}
        {after}
      </button>
    );
  }
  if (interactive) {
    return (
      <div className={classes.filter(Boolean).join(" ")}>
        <button
          type="button"
          className="card-row-main"
          onClick={p.onClick}
          disabled={p.disabled}
          aria-label={p["aria-label"]}
          {...radio}
        >
          {body}
        </button>
        {after}
      </div>
    );
  }
  return (
    <div className={classes.filter(Boolean).join(" ")} aria-label={p["aria-label"]}>
      {body}
      {after}
    </div>
  );
}

export function Toggle({
  checked,
  onChange,
  id,
  label,
  disabled,
  describedBy,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  id?: string;
  label: string;
  disabled?: boolean;
  describedBy?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      id={id}
      aria-checked={checked}
      aria-label={label}
      aria-describedby={describedBy}
      disabled={disabled}
      className={`ui-toggle${checked ? " ui-toggle--on" : ""}`}
      onClick={() => onChange(!checked)}
    >
      <span className="ui-toggle-knob" />
    </button>
  );
}

export interface SegOption<V> {
  value: V;
  label: ReactNode;
  title?: string;
}

export function Segmented<V>({
  value,
  options,
  onChange,
  label,
  size = "sm",
  describedBy,
}: {
  value: V;
  options: SegOption<V>[];
  onChange: (v: V) => void;
  label: string;
  size?: "sm" | "md";
  describedBy?: string;
}) {
  const refs = useRef<Array<HTMLButtonElement | null>>([]);
  const onKey = (e: KeyboardEvent, i: number) => {
    if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
    e.preventDefault();
    const n = options.length;
    const j = e.key === "ArrowRight" ? (i + 1) % n : (i - 1 + n) % n;
    onChange(options[j].value);
    refs.current[j]?.focus();
  };
  return (
    <div
      role="radiogroup"
      aria-label={label}
      aria-describedby={describedBy}
      className={`ui-segmented${size === "md" ? " ui-segmented--md" : ""}`}
    >
      {options.map((o, i) => (
        <button
          key={String(o.value)}
          ref={(el) => {
            refs.current[i] = el;
          }}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          tabIndex={o.value === value ? 0 : -1}
          title={o.title}
          className={`ui-seg${o.value === value ? " ui-seg--active" : ""}`}
          onClick={() => onChange(o.value)}
          onKeyDown={(e) => onKey(e, i)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Spinner({ size = "md" }: { size?: "sm" | "md" | "lg" }) {
  return <span aria-hidden="true" className={`ui-spinner ui-spinner--${size}`} />;
}

export function Button({
  variant = "secondary",
  size = "md",
  busy,
  className,
  children,
  type = "button",
  disabled,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: "primary" | "secondary" | "ghost" | "danger";
  size?: "md" | "sm";
  busy?: boolean;
}) {
  return (
    <button
      type={type}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      className={`ui-btn ui-btn--${variant} ui-btn--${size}${className ? ` ${className}` : ""}`}
      {...rest}
    >
      {busy && <Spinner size="sm" />}
      {children}
    </button>
  );
}

export function IconButton({
  label,
  className,
  children,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { label: string }) {
  return (
    <button type="button" aria-label={label} title={label} className={`ui-iconbtn${className ? ` ${className}` : ""}`} {...rest}>
      {children}
    </button>
  );
}

export function TextField({
  error,
  width = "fill",
  mono,
  className,
  ...input
}: InputHTMLAttributes<HTMLInputElement> & {
  error?: string | null;
  width?: "fill" | "md" | "sm";
  mono?: boolean;
}) {
  const errId = useId();
  return (
    <div className={`ui-field ui-field--${width}`}>
      <input
        {...input}
        className={["ui-input", mono ? "ui-input--mono" : "", error ? "ui-input--error" : "", className ?? ""]
          .filter(Boolean)
          .join(" ")}
        aria-invalid={error ? true : undefined}
        aria-describedby={error ? errId : input["aria-describedby"]}
      />
      {error && (
        <p role="alert" className="ui-error" id={errId}>
          {error}
        </p>
      )}
    </div>
  );
}

export function Select<V>({
  value,
  options,
  onChange,
  label,
  disabled,
}: {
  value: V;
  options: Array<{ value: V; label: string }>;
  onChange: (v: V) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <select
      className="ui-select"
      aria-label={label}
      disabled={disabled}
      value={String(value)}
      onChange={(e) => {
        const o = options.find((x) => String(x.value) === e.target.value);
        if (o) onChange(o.value);
      }}
    >
      {options.map((o) => (
        <option key={String(o.value)} value={String(o.value)}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export function NumberField({
  value,
  min,
  max,
  step,
  unit,
  onChange,
  label,
  disabled,
}: {
  value: number;
  min?: number;
  max?: number;
  step?: number;
  unit?: string;
  onChange: (v: number) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <div className="ui-slider-wrap">
      <input
        type="number"
        className="ui-input ui-input--num"
        aria-label={label}
        value={value}
        min={min}
        max={max}
        step={step}
        disabled={disabled}
        onChange={(e) => {
          const n = parseFloat(e.target.value);
          if (!Number.isNaN(n)) onChange(n);
        }}
      />
      {unit && <span className="ui-slider-val">{unit}</span>}
    </div>
  );
}

export function Kbd({ children }: { children: ReactNode }) {
  return <kbd className="ui-kbd">{children}</kbd>;
}

export function Keycaps({ keys }: { keys: string[] }) {
  return (
    <span className="ui-keycaps" aria-label={keys.join(" ")}>
      {keys.map((k, i) => (
        <Kbd key={i}>{k}</Kbd>
      ))}
    </span>
  );
}

export function progressValue(value: number | undefined): number | undefined {
  if (value === undefined || Number.isNaN(value)) return undefined;
  return Math.min(100, Math.max(0, Math.round(value)));
}

export function ProgressBar({ value, label }: { value?: number; label: string }) {
  const v = progressValue(value);
  return (
    <div className="ui-progress" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={v}>
      <div
        className={`ui-progress-bar${v === undefined ? " ui-progress-bar--indeterminate" : ""}`}
        style={v === undefined ? undefined : { width: `max(2px, ${v}%)` }}
      />
    </div>
  );
}

export function Logo({ size = 20, label }: { size?: number; label?: string }) {
  return (
    <span
      className="ui-logo"
      style={{ width: size, height: size }}
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    />
  );
}

export function EmptyState({ title, hint, action }: { title: ReactNode; hint?: ReactNode; action?: ReactNode }) {
  return (
    <div className="ui-empty chrome">
      <div className="ui-empty-title">{title}</div>
      {hint && <p className="ui-help">{hint}</p>}
      {action}
    </div>
  );
}

export function Banner({
  tone,
  children,
  action,
}: {
  tone: "info" | "warning" | "danger" | "success";
  children: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className={`ui-banner ui-banner--${tone}`} role={tone === "danger" ? "alert" : "status"}>
      <div className="ui-banner-body">{children}</div>
      {action && <div className="ui-banner-action">{action}</div>}
    </div>
  );
}

export function confirmEnabled(typed: string, word: string | undefined): boolean {
  if (!word) return true;
  return typed.trim().toLowerCase() === word.toLowerCase();
}

export function ConfirmDialog({
  open,
  title,
  body,
  confirmLabel = "Confirm",
  cancelLabel = "Cancel",
  destructive,
  typedConfirmation,
  onConfirm,
  onCancel,
}: {
  open: boolean;
  title: ReactNode;
  body: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  destructive?: boolean;
  typedConfirmation?: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const [typed, setTyped] = useState("");
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) {
      setTyped("");
      d.showModal?.();
    } else if (!open && d.open) {
      d.close();
    }
  }, [open]);
  return (
    <dialog
      ref={ref}
      className="ui-dialog"
      aria-labelledby="ui-dialog-title"
      onCancel={(e) => {
        e.preventDefault();
        onCancel();
      }}
    >
      <h2 id="ui-dialog-title">{title}</h2>
      <div className="ui-dialog-body selectable">{body}</div>
      {typedConfirmation && (
        <TextField
          placeholder={`Type ${typedConfirmation} to confirm`}
          aria-label="Confirmation"
          autoFocus
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
        />
      )}
      <div className="ui-dialog-actions">
        <Button variant="secondary" onClick={onCancel} autoFocus={!typedConfirmation}>
          {cancelLabel}
        </Button>
        <Button
          variant={destructive ? "danger" : "primary"}
          disabled={!confirmEnabled(typed, typedConfirmation)}
          onClick={onConfirm}
        >
          {confirmLabel}
        </Button>
      </div>
    </dialog>
  );
}

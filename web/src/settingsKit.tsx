// The small set of controls the settings sections are built from.
import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { CardChoiceGroup, CardRow } from "./ui";

export function SettingsGlyph({ name }: { name: "back" | "chevron" | "down" | "check" | "plus" | "close" }) {
  const d = {
    back: "m10 4-4 4 4 4",
    chevron: "m6 4 4 4-4 4",
    down: "m5 6 3 3 3-3",
    check: "m3 8 3 3 7-7",
    plus: "M8 3v10M3 8h10",
    close: "m5 5 6 6m0-6-6 6",
  }[name];
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={d} />
    </svg>
  );
}

export function SettingsSection({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="st-section" id={`settings-${id}`} aria-labelledby={`settings-${id}-head`}>
      <h2 id={`settings-${id}-head`} className="card-section-head chrome">
        {title}
      </h2>
      <div className="card-stack st-section-stack">{children}</div>
    </section>
  );
}

export function SettingRow({
  icon,
  label,
  help,
  control,
  controlId,
}: {
  icon?: string;
  label: string;
  help?: ReactNode;
  control?: ReactNode;
  controlId?: string;
}) {
  return (
    <CardRow
      icon={icon}
      title={controlId ? <label htmlFor={controlId}>{label}</label> : label}
      subtitle={help}
      trailing={control}
    />
  );
}

export function SettingGroup({
  title,
  help,
  children,
  grouped = true,
  icon,
}: {
  title: string;
  help?: ReactNode;
  children: ReactNode;
  grouped?: boolean;
  icon?: string;
}) {
  if (!grouped) return <CardRow icon={icon} title={title}>{children}</CardRow>;
  return (
    <div className="st-group">
      <h3 className="st-subhead">{title}</h3>
      <div className="card-stack">{children}</div>
      {help && <p className="st-help">{help}</p>}
    </div>
  );
}

export interface ChoiceOption<V> {
  value: V;
  label: string;
  description?: string;
  icon?: string;
}

export function ChoiceCards<V>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: V;
  options: ChoiceOption<V>[];
  onChange: (v: V) => void;
}) {
  return (
    <CardChoiceGroup label={label}>
      {options.map((o) => (
        <CardRow
          key={String(o.value)}
          icon={o.icon ?? "check"}
          title={o.label}
          subtitle={o.description}
          selected={o.value === value}
          onClick={() => onChange(o.value)}
        />
      ))}
    </CardChoiceGroup>
  );
}

export function InlineChoices<V>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: V;
  options: Array<{ value: V; label: string }>;
  onChange: (v: V) => void;
}) {
  const name = useId();
  return (
    <div className="st-choices" role="radiogroup" aria-label={label}>
      {options.map((o) => (
        <label key={String(o.value)} className={o.value === value ? "st-choice st-choice--on" : "st-choice"}>
          <input type="radio" name={name} checked={o.value === value} onChange={() => onChange(o.value)} />
          {o.label}
        </label>
      ))}
    </div>
  );
}

export function SettingSwitch({
  checked,
  onChange,
  label,
  id,
  disabled,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  label: string;
  id?: string;
  disabled?: boolean;
}) {
  return (
    <span className="st-switch">
      <input
        type="checkbox"
        role="switch"
        id={id}
        aria-label={label}
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span className="st-switch-track" aria-hidden="true" />
    </span>
  );
}

export function TextButton({
  tone = "quiet",
  inline,
  children,
  ...rest
}: React.ButtonHTMLAttributes<HTMLButtonElement> & { tone?: "quiet" | "accent" | "danger"; inline?: boolean }) {
  return (
    <button type="button" className={`st-text-btn st-text-btn--${tone}${inline ? " st-inline" : ""}`} {...rest}>
      {children}
    </button>
  );
}

export function RangeControl({
  value,
  min,
  max,
  step,
  format,
  onChange,
  label,
}: {
  value: number;
  min: number;
  max: number;
  step: number;
  format: (v: number) => string;
  onChange: (v: number) => void;
  label: string;
}) {
  return (
    <span className="st-range">
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        aria-label={label}
        aria-valuetext={format(value)}
        onChange={(e) => {
          const n = parseFloat(e.target.value);
          if (!Number.isNaN(n)) onChange(n);
        }}
      />
      <output>{format(value)}</output>
    </span>
  );
}

export interface ComboOption<V> {
  value: V;
  label: string;
}

export interface ComboGroup<V> {
  label: string;
  options: ComboOption<V>[];
}

/** Which options a search keeps: case-insensitive substring, prefix matches first. */
export function filterOptions<V>(options: ComboOption<V>[], query: string): ComboOption<V>[] {
  const q = query.trim().toLowerCase();
  if (!q) return options;
  const hits = options.filter((o) => o.label.toLowerCase().includes(q));
  return [...hits.filter((o) => o.label.toLowerCase().startsWith(q)), ...hits.filter((o) => !o.label.toLowerCase().startsWith(q))];
}

/** Group options keep their order; groups left empty are dropped. */
export function filterGroups<V>(groups: ComboGroup<V>[], query: string): ComboGroup<V>[] {
  const q = query.trim().toLowerCase();
  if (!q) return groups;
  return groups
    .map((g) => ({ ...g, options: g.options.filter((o) => o.label.toLowerCase().includes(q)) }))
    .filter((g) => g.options.length > 0);
}

export function Combobox<V>({
  label,
  value,
  options,
  groups = [],
  onChange,
  disabled,
  trigger,
  align = "end",
  searchable,
  placeholder,
}: {
  label: string;
  value: V;
  options: ComboOption<V>[];
  groups?: ComboGroup<V>[];
  onChange: (v: V) => void;
  disabled?: boolean;
  trigger?: ReactNode;
  align?: "start" | "end";
  searchable?: boolean;
  placeholder?: string;
}) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const [up, setUp] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const btn = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const listId = useId();
  const plain = searchable ? filterOptions(options, query) : options;
  const shownGroups = searchable ? filterGroups(groups, query) : groups;
  // One list for the keys: plain options first, then each group's.
  const shown = [...plain, ...shownGroups.flatMap((g) => g.options)];
  const all = [...options, ...groups.flatMap((g) => g.options)];
  const selected = all.find((o) => o.value === value);
  const selLabel = selected?.label ?? placeholder ?? "Choose…";

  const openList = () => {
    setQuery("");
    const i = all.findIndex((o) => o.value === value);
    setActive(i < 0 ? 0 : i);
    const r = btn.current?.getBoundingClientRect();
    if (r) {
      const below = window.innerHeight - r.bottom;
      const need = Math.min(320, 36 * all.length + 24);
      setUp(below < need && r.top > below);
    }
    setOpen(true);
  };
  const close = (focus: boolean) => {
    setOpen(false);
    if (focus) btn.current?.focus();
  };
  useEffect(() => {
    if (!open) return;
    (searchable ? search.current : list.current)?.focus();
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open, searchable]);
  useEffect(() => {
    list.current?.querySelector(".st-menu-item--active")?.scrollIntoView?.({ block: "nearest" });
  }, [active, open]);

  const item = (o: ComboOption<V>, i: number) => (
    <div
      key={String(o.value)}
      role="option"
      aria-selected={o.value === value}
      className={`st-menu-item${o.value === value ? " st-menu-item--on" : ""}${i === active ? " st-menu-item--active" : ""}`}
      onMouseEnter={() => setActive(i)}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => choose(o)}
    >
      <span>{o.label}</span>
      {o.value === value && <SettingsGlyph name="check" />}
    </div>
  );
  const choose = (o: ComboOption<V>) => {
    onChange(o.value);
    close(true);
  };
  const onKey = (e: KeyboardEvent) => {
    const inSearch = e.target === search.current;
    const n = shown.length;
    if (e.key === "ArrowDown" && n) {
      e.preventDefault();
      setActive((a) => (a + 1) % n);
    } else if (e.key === "ArrowUp" && n) {
      e.preventDefault();
      setActive((a) => (a - 1 + n) % n);
    } else if (e.key === "Home" && !inSearch) {
      e.preventDefault();
      setActive(0);
    } else if (e.key === "End" && !inSearch) {
      e.preventDefault();
      setActive(n - 1);
    } else if ((e.key === "Enter" || (e.key === " " && !inSearch)) && shown[active]) {
      e.preventDefault();
      choose(shown[active]);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      close(true);
    } else if (e.key === "Tab") {
      setOpen(false);
    }
  };
  return (
    <div className="st-menu" ref={root}>
      <button
        ref={btn}
        type="button"
        className="st-menu-trigger"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-label={trigger ? label : `${label}: ${selLabel}`}
        disabled={disabled}
        onClick={() => (open ? close(false) : openList())}
        onKeyDown={(e) => {
          if (!open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
            e.preventDefault();
            openList();
          }
        }}
      >
        {trigger ?? <span>{selLabel}</span>}
        <span className={`st-menu-caret${open ? " st-menu-caret--open" : ""}`}>
          <SettingsGlyph name="down" />
        </span>
      </button>
      {open && (
        <div
          ref={list}
          id={listId}
          role="listbox"
          tabIndex={-1}
          aria-label={label}
          className={`st-menu-list st-menu-list--${align}${up ? " st-menu-list--up" : ""}${searchable ? " st-menu-list--search" : ""}`}
          onKeyDown={onKey}
        >
          {searchable && (
            <input
              ref={search}
              className="ui-input st-menu-search"
              placeholder="Search"
              aria-label={`Search ${label.toLowerCase()}`}
              value={query}
              onChange={(e) => {
                setQuery(e.target.value);
                setActive(0);
              }}
            />
          )}
          {shown.length === 0 && <div className="st-menu-empty">No matches</div>}
          {plain.map((o, i) => item(o, i))}
          {shownGroups.map((g, gi) => {
            const offset = plain.length + shownGroups.slice(0, gi).reduce((n, x) => n + x.options.length, 0);
            return (
              <div key={g.label} role="group" aria-label={g.label}>
                <div className="st-menu-group">{g.label}</div>
                {g.options.map((o, i) => item(o, offset + i))}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

/** Keys typed into these elements never close the settings screen. */
export function isTextEntry(el: EventTarget | null): boolean {
  if (!el || typeof (el as Element).tagName !== "string") return false;
  const e = el as HTMLElement;
  if (e.isContentEditable || e.getAttribute?.("contenteditable") === "true") return true;
  const tag = e.tagName.toLowerCase();
  if (tag === "textarea") return true;
  if (tag !== "input") return false;
  const type = ((e as HTMLInputElement).type || "text").toLowerCase();
  return !["checkbox", "radio", "range", "button", "submit", "reset", "color", "file"].includes(type);
}

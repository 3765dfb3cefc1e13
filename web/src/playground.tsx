// Home's playground frame: the side list of modes and the page of the chosen
// mode. The dictate and Tone & Polish pages are drawn here; Edit, Command,
// Features, App groups, Thoughts and Practice have modules of their own. The
// pages simulate nothing: the practice page and the edit sample are ordinary
// fields of this window, so a real dictation writes into them through the
// normal writing path, and the Command page switches the real command mode.
import { useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { CommandPlayground } from "./commandPlayground";
import { EditPlayground } from "./editPlayground";
import { FeaturesPlayground } from "./featuresPlayground";
import { AppGroupsPage } from "./groups";
import { ThoughtsPage } from "./thoughts";
import { PracticeCoach } from "./practice";
import { say } from "./desktopWords";
import { stopChoices, useTonePolish } from "./dictation";
import { cleanupLevels, hotkeyKeycaps, tones } from "./hotkey";
import { playgroundModes } from "./homeLogic";
import { Icon } from "./icons";
import { api, errorText, useToast } from "./runtime";
import { Combobox, SettingsGlyph, TextButton } from "./settingsKit";
import type { SettingsStoreApi } from "./settingsStore";
import { Button, CardRow, CardSection, Segmented, Tile } from "./ui";
import "./playground.css";

/** What the pages read of the dictation in progress. */
export interface PlaygroundLive {
  recording: boolean;
  transcribing: boolean;
  provisional: string;
}

/** How long "Saved. This is your setting everywhere." stays. */
export const SAVED_NOTE_MS = 2000;
/** The most tones of their own a user keeps; the settings drop any beyond. */
export const MAX_CUSTOM_TONES = 5;
export const TONE_NAME_MAX = 40;
export const TONE_PROMPT_MAX = 400;

export function PlaygroundModeTabs({ mode, setMode }: { mode: string; setMode: (m: string) => void }) {
  // Digits 1 to 8 choose a mode, unless typed into a field or a dialog is open.
  const set = useRef(setMode);
  set.current = setMode;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.metaKey || e.ctrlKey || e.altKey) return;
      const n = Number(e.key);
      if (!Number.isInteger(n) || n < 1 || n > playgroundModes.length || e.key.length !== 1) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.isContentEditable || t.tagName === "TEXTAREA")) return;
      if (t && t.tagName === "INPUT") {
        const type = (t as HTMLInputElement).type;
        if (type !== "radio" && type !== "checkbox") return;
      }
      if (document.querySelector("dialog[open]")) return;
      set.current(playgroundModes[n - 1].id);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div className="pg-modes" role="radiogroup" aria-label="Playground mode" aria-orientation="vertical">
      {playgroundModes.map((m) => (
        <label key={m.id} className={`pg-mode${m.id === mode ? " pg-mode--on" : ""}`} title={m.label} data-tour={m.tour}>
          <input
            type="radio"
            name="playground-mode"
            aria-label={m.label}
            checked={m.id === mode}
            onChange={() => setMode(m.id)}
          />
          <Icon name={m.icon} size={18} />
          <span className="pg-mode-label">{m.label}</span>
        </label>
      ))}
    </div>
  );
}


export function PlaygroundIntro({ children }: { children: ReactNode }) {
  return <h2 className="pg-intro">{children}</h2>;
}

/** A shortcut as key caps, one per glyph. */
export function KeyHint({ hotkey }: { hotkey: string }) {
  const caps = hotkeyKeycaps(hotkey);
  return (
    <span className="pg-keys" aria-label={caps.join(" ")}>
      {caps.map((k, i) => (
        <kbd key={i}>{k}</kbd>
      ))}
    </span>
  );
}

export function PrimaryAction({
  icon,
  label,
  help,
  on,
  compact,
  onClick,
}: {
  icon: string;
  label: ReactNode;
  help?: ReactNode;
  on: boolean;
  compact?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className={`pg-primary${on ? " pg-primary--on" : ""}${compact ? " pg-primary--compact" : ""}`}
      aria-pressed={on}
      onClick={onClick}
    >
      <span className="pg-primary-disc" aria-hidden="true">
        <Icon name={icon} size={compact ? 22 : 28} />
      </span>
      <span className="pg-primary-text">
        <span className="pg-primary-label">{label}</span>
        {help && <span className="pg-primary-help">{help}</span>}
      </span>
    </button>
  );
}

/** Starts or stops the dictation; a refusal is an error toast with its sentence. */
export function useDictationToggle(live: PlaygroundLive) {
  const toast = useToast();
  const active = live.recording || live.transcribing;
  const toggle = useCallback(() => {
    (active ? api.stopRecording() : api.startRecording()).catch((e) => toast(errorText(e), "error"));
  }, [active, toast]);
  return { active, toggle };
}

type Combo = string;
const comboOf = (c: Record<string, unknown> | null | undefined): Combo =>
  JSON.stringify([c?.style ?? null, c?.polish ?? null, c?.silenceAutoStop ?? null]);

/**
 * The save note of the page's settings: "Saving…" once tone, polish or the
 * stop choice differ from what the page opened with, "Saved…" once the store
 * has saved exactly those values (then gone after a while), or "Couldn’t save".
 */
function useSaveNote(store: SettingsStoreApi): string {
  const combo = comboOf(store.config);
  const opened = useRef(combo);
  const last = useRef(combo);
  const [note, setNote] = useState<"" | "saving" | "saved" | "error">("");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clear = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => clear, []);
  useEffect(() => {
    if (combo === last.current) return;
    last.current = combo;
    if (combo !== opened.current) {
      clear();
      setNote("saving");
    }
  }, [combo]);
  const savedAll = store.saveState === "saved" && comboOf(store.persisted) === combo;
  useEffect(() => {
    if (note === "saving" && savedAll) {
      setNote("saved");
      clear();
      timer.current = setTimeout(() => {
        timer.current = null;
        setNote("");
      }, SAVED_NOTE_MS);
    } else if ((note === "saving" || note === "saved") && store.saveState === "error") {
      clear();
      setNote("error");
    }
  }, [note, savedAll, store.saveState]);
  return { "": "", saving: "Saving…", saved: "Saved. This is your setting everywhere.", error: "Couldn’t save" }[note];
}

function StopSettingTry({ store, hotkey }: { store: SettingsStoreApi; hotkey: string }) {
  const note = useSaveNote(store);
  const stop = store.config.silenceAutoStop === false ? "hotkey" : "pause";
  return (
    <section className="pg-try" aria-label="Your dictation settings">
      <div data-tour="setting-stop" className="pg-try-stop">
        <Combobox
          label="Stop listening"
          align="start"
          value={stop}
          options={stopChoices(hotkey).map((c) => ({ value: c.value, label: c.label }))}
          onChange={(v) => store.set("silenceAutoStop", v === "pause")}
        />
      </div>
      <p className="pg-try-note" role="status">
        {note}
      </p>
    </section>
  );
}

function TonePolishCard({
  store,
  setMode,
  openSettings,
}: {
  store: SettingsStoreApi;
  setMode: (m: string) => void;
  openSettings: (section?: string) => void;
}) {
  const tp = useTonePolish(store);
  return (
    <div className="card-row tp-card">
      <div className="tp-head">
        <Tile icon="sparkle" />
        <h3 className="card-title tp-title">Tone &amp; Polish</h3>
        <TextButton onClick={() => setMode("styles")}>
          More
          <SettingsGlyph name="chevron" />
        </TextButton>
      </div>
      {tp.local ? (
        <p className="tp-local">
          {say("Polish is off on this Mac ·")}{" "}
          <TextButton tone="accent" inline onClick={() => openSettings("mode")}>
            Use Cloud
          </TextButton>
        </p>
      ) : (
        <div className="tp-body">
          <div className="tp-field">
            <span className="tp-label" aria-hidden="true">
              Polish
            </span>
            <Segmented label="Polish" value={tp.level} options={tp.levels} onChange={tp.setLevel} />
          </div>
          <div className="tp-field">
            <span className="tp-label" aria-hidden="true">
              Tone
            </span>
            <Combobox label="Tone" align="start" value={tp.tone} options={tp.tones} onChange={tp.setTone} />
          </div>
          <p className="st-help">
            App groups can set their own Tone and Polish. When a group applies to the app in front, it overrides this
            default.
          </p>
          <span>
            <TextButton tone="accent" inline onClick={() => setMode("groups")}>
              App groups
            </TextButton>
          </span>
        </div>
      )}
    </div>
  );
}

function DictatePlayground({
  store,
  hotkey,
  live,
  setMode,
  openSettings,
}: {
  store: SettingsStoreApi;
  hotkey: string;
  live: PlaygroundLive;
  setMode: (m: string) => void;
  openSettings: (section?: string) => void;
}) {
  const toast = useToast();
  const [text, setText] = useState("");
  const [focused, setFocused] = useState(false);
  const paper = useRef<HTMLTextAreaElement>(null);
  const { active, toggle } = useDictationToggle(live);
  const done = !active && text.trim() !== "";

  let action: { icon: string; label: string; help?: ReactNode };
  if (live.transcribing) action = { icon: "stop", label: "Writing it up…" };
  else if (live.recording)
    action = {
      icon: "stop",
      label: "Listening… click to stop",
      help:
        store.config.writeTarget === "here"
          ? "Click anywhere. Tovira types where you are when you stop."
          : "Click anywhere. Tovira comes back here to type.",
    };
  else if (done) action = { icon: "tick", label: "Done. It’s on the page." };
  else
    action = {
      icon: "mic",
      label: "Start dictating",
      help: (
        <>
          Click, or press <KeyHint hotkey={hotkey} />
        </>
      ),
    };

  const copy = () => {
    const clip = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
    const run = clip?.writeText
      ? clip.writeText(text)
      : Promise.reject(new Error("This window can’t reach the clipboard."));
    run.then(
      () => toast("Copied", "success"),
      (e) => toast(errorText(e), "error"),
    );
  };

  return (
    <>
      <PlaygroundIntro>Speak, and Tovira types it</PlaygroundIntro>
      <div
        className={`pg-writing pg-composer${focused ? " pg-writing--focused" : ""}${live.recording ? " pg-writing--listening" : ""}`}
        data-tour="try"
      >
        <div className="pg-writing-label">{done ? "Your dictation" : "Your practice page"}</div>
        <textarea
          ref={paper}
          className="pg-paper"
          placeholder="Click here to place your words."
          aria-label="Practice page"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
        />
        {live.recording && live.provisional && (
          <p className="pg-live" role="status">
            {live.provisional}
          </p>
        )}
      </div>
      <div className="pg-bar">
        <PrimaryAction
          compact
          on={active}
          icon={action.icon}
          label={action.label}
          help={action.help}
          onClick={() => {
            // The caret goes into the page first: the dictation writes where the focus is.
            paper.current?.focus();
            toggle();
          }}
        />
        <StopSettingTry store={store} hotkey={hotkey} />
      </div>
      <TonePolishCard store={store} setMode={setMode} openSettings={openSettings} />
      {done && (
        <div className="pg-done">
          <div className="pg-done-actions">
            <Button size="sm" onClick={copy}>
              Copy
            </Button>
            <TextButton onClick={() => setText("")}>Clear</TextButton>
            <TextButton
              onClick={() => {
                setText("");
                paper.current?.focus();
              }}
            >
              Try another
            </TextButton>
          </div>
          <p className="pg-done-line">
            That’s it. <strong>Now try it in any app.</strong> Press <KeyHint hotkey={hotkey} /> wherever you type.
          </p>
          <p className="pg-done-line">
            Misheard a name?{" "}
            <TextButton tone="accent" inline onClick={() => openSettings("dictionary")}>
              Add it to your words
            </TextButton>
          </p>
        </div>
      )}
    </>
  );
}

const levelIcon: Record<string, string> = { off: "lines", light: "sparkle", medium: "sparkle", heavy: "wand" };
const toneIcon: Record<string, string> = { polished: "sparkle", professional: "briefcase", casual: "chat" };

export interface CustomTone {
  id: string;
  name: string;
  prompt: string;
}

function customTones(config: Record<string, unknown>): CustomTone[] {
  const list = Array.isArray(config.customStyles) ? config.customStyles : [];
  return list.filter((t): t is CustomTone => !!t && typeof t === "object" && typeof (t as CustomTone).id === "string");
}

/** A fresh id: "custom-" and the time in base 36, moved on a millisecond if another tone has it. */
export function newToneId(taken: CustomTone[], now: number = Date.now()): string {
  let t = now;
  while (taken.some((x) => x.id === `custom-${t.toString(36)}`)) t++;
  return `custom-${t.toString(36)}`;
}

function AddToneForm({ onAdd, full }: { onAdd: (name: string, prompt: string) => void; full: boolean }) {
  const [name, setName] = useState("");
  const [prompt, setPrompt] = useState("");
  const ready = !full && name.trim() !== "" && prompt.trim() !== "";
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!ready) return;
    onAdd(name.trim(), prompt.trim());
    setName("");
    setPrompt("");
  };
  return (
    <form className="tp-add" onSubmit={submit}>
      <input
        className="ui-input tp-add-name"
        aria-label="Tone name"
        placeholder="Name"
        maxLength={TONE_NAME_MAX}
        value={name}
        disabled={full}
        onChange={(e) => setName(e.target.value)}
      />
      <input
        className="ui-input tp-add-prompt"
        aria-label="How to write"
        placeholder="How to write"
        maxLength={TONE_PROMPT_MAX}
        value={prompt}
        disabled={full}
        onChange={(e) => setPrompt(e.target.value)}
      />
      <button type="submit" className="ui-iconbtn tp-add-btn" aria-label="Add tone" title="Add tone" disabled={!ready}>
        <SettingsGlyph name="plus" />
      </button>
      {full && (
        <p className="st-help tp-add-full">
          You can keep {MAX_CUSTOM_TONES} tones of your own. Remove one to add another.
        </p>
      )}
    </form>
  );
}

function TonePolishPlayground({ store }: { store: SettingsStoreApi }) {
  const toast = useToast();
  const tp = useTonePolish(store);
  const custom = customTones(store.config);
  // The Undo of a removal runs after later renders (or after the page is gone):
  // it reads the newest list, not the one of the render that removed.
  const latest = useRef(store);
  latest.current = store;

  const add = (name: string, prompt: string) => {
    const list = customTones(latest.current.config);
    latest.current.set("customStyles", [...list, { id: newToneId(list), name, prompt }]);
  };
  const remove = (tone: CustomTone) => {
    const s = latest.current;
    s.set(
      "customStyles",
      customTones(s.config).filter((t) => t.id !== tone.id),
    );
    if (s.config.style === tone.id) s.set("style", "polished");
    toast(`Removed “${tone.name}”`, "info", {
      label: "Undo",
      onClick: () => {
        const now = customTones(latest.current.config);
        if (now.some((t) => t.id === tone.id)) return;
        latest.current.set("customStyles", [...now, tone]);
      },
    });
  };

  return (
    <>
      <PlaygroundIntro>Tone &amp; Polish</PlaygroundIntro>
      <p className="st-help">How Tovira writes your words. It applies to every dictation.</p>
      {tp.local && (
        <p className="st-help">{say("On this Mac, Tovira types exactly what you say. Tone and Polish need Cloud.")}</p>
      )}
      <div data-tour="styles">
        <CardSection title="Polish">
          {cleanupLevels.map((l) => (
            <CardRow
              key={l.id}
              icon={levelIcon[l.id]}
              title={l.label}
              subtitle={l.description}
              selected={tp.level === l.id}
              disabled={tp.local}
              onClick={() => tp.setLevel(l.id)}
            />
          ))}
        </CardSection>
      </div>
      <CardSection title="Tone">
        {tones.map((t) => (
          <CardRow
            key={t.id}
            icon={toneIcon[t.id]}
            title={t.label}
            subtitle={t.description}
            selected={tp.tone === t.id}
            disabled={tp.local}
            onClick={() => tp.setTone(t.id)}
          />
        ))}
        {custom.map((t) => (
          <CardRow
            key={t.id}
            className="tp-custom"
            icon="pencil"
            title={t.name}
            subtitle={t.prompt}
            selected={tp.tone === t.id}
            disabled={tp.local}
            onClick={() => tp.setTone(t.id)}
            trailing={
              <TextButton aria-label={`Remove ${t.name}`} title={`Remove ${t.name}`} onClick={() => remove(t)}>
                <SettingsGlyph name="close" />
              </TextButton>
            }
          />
        ))}
      </CardSection>
      <CardSection title="Your tones">
        <CardRow icon="plus" title="Add a tone" subtitle="Tell Tovira how to write, like “short and friendly, no emoji”.">
          <AddToneForm onAdd={add} full={custom.length >= MAX_CUSTOM_TONES} />
        </CardRow>
      </CardSection>
    </>
  );
}

export function Playground({
  mode,
  setMode,
  store,
  hotkey,
  live,
  openSettings,
}: {
  mode: string;
  setMode: (m: string) => void;
  store: SettingsStoreApi;
  hotkey: string;
  live: PlaygroundLive;
  openSettings: (section?: string) => void;
}) {
  const m = playgroundModes.find((x) => x.id === mode) ?? playgroundModes[0];
  let page;
  if (m.id === "dictate")
    page = (
      <DictatePlayground
        store={store}
        hotkey={hotkey}
        live={live}
        setMode={setMode}
        openSettings={openSettings}
      />
    );
  else if (m.id === "styles") page = <TonePolishPlayground store={store} />;
  else if (m.id === "command")
    page = (
      <CommandPlayground
        hotkey={hotkey}
        commandHotkey={typeof store.config.commandModeHotkey === "string" ? store.config.commandModeHotkey : ""}
      />
    );
  else if (m.id === "groups") page = <AppGroupsPage store={store} />;
  else if (m.id === "thoughts") page = <ThoughtsPage hotkey={hotkey} />;
  else if (m.id === "practice") page = <PracticeCoach onOpenAccount={() => openSettings("account")} />;
  else if (m.id === "edit") page = <EditPlayground hotkey={hotkey} live={live} />;
  else
    page = <FeaturesPlayground hotkey={hotkey} config={store.config} setMode={setMode} openSettings={openSettings} />;
  return (
    <main className="pg" aria-label="Playground">
      <section className="pg-body" key={m.id}>
        {page}
      </section>
    </main>
  );
}

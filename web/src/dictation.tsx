// Dictation settings: languages, auto-translate, where the text goes, when
// listening stops, the shortcuts, where dictation runs and the advanced
// options; plus the pickers Home and its tour share.
import { useEffect, useState, type ReactNode } from "react";
import {
  cleanupLevels,
  comboFromKeyEvent,
  hotkeyHelp,
  hotkeyInline,
  hotkeyKeycaps,
  hotkeyLabel,
  hotkeyPresets,
  openWindowCaps,
  modeChoices,
  soundLabel,
  soundNames,
  tones,
} from "./hotkey";
import { useCloudProbe, useLiveDictation, useLocalModelStatus, useModeSwitch } from "./hooks";
import { say } from "./desktopWords";
import { api, errorText, useToast, type AuthStatus } from "./runtime";
import type { SettingsStoreApi } from "./settingsStore";
import { cloudState, downloadFailureText, localModelState, modelStatusText } from "./shellRules";
import {
  ChoiceCards,
  Combobox,
  RangeControl,
  SettingGroup,
  SettingRow,
  SettingsGlyph,
  SettingsSection,
  SettingSwitch,
  TextButton,
  type ChoiceOption,
} from "./settingsKit";
import { CardChoiceGroup, CardRow, Spinner, Tile } from "./ui";

export interface LanguageChoice {
  code: string;
  name: string;
  english_only: boolean;
}

export const writeTargetChoices: ChoiceOption<string>[] = [
  {
    value: "start",
    label: "Back where I started",
    description: "Tovira returns to the app you started in and types there.",
    icon: "select",
  },
  {
    value: "here",
    label: "Where I am when I stop",
    description: "Tovira types into whatever you’re in when you finish.",
    icon: "pencil",
  },
];

export function stopChoices(hotkey: string): ChoiceOption<string>[] {
  const caps = hotkeyKeycaps(hotkey);
  return [
    { value: "pause", label: "Stop when I pause", description: "Tovira hears a quiet moment and stops by itself.", icon: "mic" },
    {
      value: "hotkey",
      label: hotkey.startsWith("hold-") ? `Stop when I let go of ${caps[0]}` : `Stop when I press ${hotkeyInline(hotkey)} again`,
      description: "Take your time. Tovira listens for up to 10 minutes.",
      icon: "keyboard",
    },
  ];
}

export function primaryLanguage(list: string[]): string {
  return list.length === 1 ? list[0] : "auto";
}

/** The keys to set, in order, when the chosen languages change. */
export function languageChange(next: string[], translateTo: string): Array<[string, unknown]> {
  const out: Array<[string, unknown]> = [
    ["languages", next],
    ["language", primaryLanguage(next)],
  ];
  if (translateTo !== "" && translateTo !== "en" && !next.includes(translateTo)) out.push(["translateTo", ""]);
  return out;
}

export function languageDisplayName(code: string): string {
  try {
    const n = new Intl.DisplayNames(["en"], { type: "language" }).of(code);
    return n && n !== code ? n : code;
  } catch {
    return code;
  }
}

export function translateOptions(chosen: string[]): Array<{ value: string; label: string }> {
  const codes = chosen.includes("en") ? chosen : [...chosen, "en"];
  return [{ value: "", label: "Off" }, ...codes.map((c) => ({ value: c, label: languageDisplayName(c) }))];
}

const SAME_AS_DICTATION = "This is already your dictation shortcut. Choose a different one.";
const SAME_AS_OTHER = "This is already another shortcut. Choose a different one.";

export type ShortcutKey =
  | "hotkey"
  | "commandModeHotkey"
  | "assistantHotkey"
  | "polishHotkey"
  | "summarizeHotkey"
  | "meetingHelperHotkey";

const conflictsWith: Record<ShortcutKey, ShortcutKey[]> = {
  hotkey: [],
  commandModeHotkey: ["hotkey", "summarizeHotkey"],
  assistantHotkey: ["hotkey", "commandModeHotkey", "summarizeHotkey"],
  polishHotkey: ["hotkey", "commandModeHotkey", "assistantHotkey", "summarizeHotkey"],
  summarizeHotkey: ["hotkey", "commandModeHotkey", "assistantHotkey", "polishHotkey", "meetingHelperHotkey"],
  meetingHelperHotkey: ["hotkey", "commandModeHotkey", "assistantHotkey", "polishHotkey", "summarizeHotkey"],
};

/** The warning a shortcut row shows in place of its help, or null. */
export function shortcutConflict(row: ShortcutKey, values: Partial<Record<ShortcutKey, string>>): string | null {
  const v = values[row] ?? "";
  if (!v) return null;
  if (!conflictsWith[row].some((k) => (values[k] ?? "") === v)) return null;
  return row === "commandModeHotkey" ? SAME_AS_DICTATION : SAME_AS_OTHER;
}

export function useTonePolish(store: SettingsStoreApi) {
  const custom = (Array.isArray(store.config.customStyles) ? store.config.customStyles : []) as Array<{
    id: string;
    name: string;
  }>;
  const toneList = [...tones.map((t) => ({ value: t.id, label: t.label })), ...custom.map((c) => ({ value: c.id, label: c.name }))];
  const style = String(store.config.style ?? "");
  const polish = String(store.config.polish ?? "");
  return {
    levels: cleanupLevels.map((l) => ({ value: l.id, label: l.label })),
    tones: toneList,
    tone: toneList.some((t) => t.value === style) ? style : "polished",
    level: polish || "medium",
    setLevel: (v: string) => store.set("polish", v),
    setTone: (v: string) => store.set("style", v),
    local: store.config.mode === "local",
  };
}

function useLanguages(store: SettingsStoreApi): LanguageChoice[] {
  const key = `${String(store.persisted?.sttBackend ?? "")}|${String(store.persisted?.model ?? "")}`;
  const [state, setState] = useState<{ key: string; list: LanguageChoice[] } | null>(null);
  useEffect(() => {
    let live = true;
    api.languages().then(
      (list) => live && setState({ key, list: Array.isArray(list) ? list : [] }),
      () => live && setState({ key, list: [] }),
    );
    return () => {
      live = false;
    };
  }, [key]);
  return state && state.key === key ? state.list.filter((l) => l.code !== "auto") : [];
}

export function LanguagePicker({ store, addLabel = "+ Add language" }: { store: SettingsStoreApi; addLabel?: string }) {
  const listed = useLanguages(store);
  const chosen = (Array.isArray(store.config.languages) ? store.config.languages : []) as string[];
  const englishOnly = listed.length === 1 && listed[0].english_only;
  const nameOf = (code: string) => listed.find((l) => l.code === code)?.name ?? languageDisplayName(code);
  const change = (next: string[]) => {
    for (const [k, v] of languageChange(next, String(store.config.translateTo ?? ""))) store.set(k, v);
  };
  const addable = listed.filter((l) => !chosen.includes(l.code));
  return (
    <div className="st-langs">
      {chosen.length === 0 && <span className="st-quiet">Detect automatically</span>}
      {chosen.map((code) => (
        <span key={code} className="st-lang">
          {nameOf(code)}
          {!englishOnly && (
            <TextButton inline aria-label={`Remove ${nameOf(code)}`} onClick={() => change(chosen.filter((c) => c !== code))}>
              <SettingsGlyph name="close" />
            </TextButton>
          )}
        </span>
      ))}
      {!englishOnly && addable.length > 0 && (
        <Combobox
          label="Add a language"
          align="start"
          searchable
          value={""}
          trigger={<span>{addLabel}</span>}
          options={addable.map((l) => ({ value: l.code, label: l.name }))}
          onChange={(code) => change([...chosen, code])}
        />
      )}
      {englishOnly && <p className="st-help">This speech model understands English only.</p>}
    </div>
  );
}

export function ShortcutRecorder({
  value,
  onChange,
  presets,
  clearable,
  label,
  disabled = false,
}: {
  value: string;
  onChange: (v: string) => void;
  presets?: Array<{ id: string; label: string }>;
  clearable?: boolean;
  label: string;
  disabled?: boolean;
}) {
  const [recording, setRecording] = useState(false);
  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey) {
        setRecording(false);
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      e.stopImmediatePropagation();
      if (e.key === "Escape") {
        setRecording(false);
        return;
      }
      const combo = comboFromKeyEvent(e);
      if (combo) {
        onChange(combo);
        setRecording(false);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [recording, onChange]);

  let shown;
  if (recording) {
    shown = (
      <span role="status" className="st-recording">
        Press the keys you want. Esc cancels.
      </span>
    );
  } else if (presets) {
    const options = presets.map((p) => ({ value: p.id, label: p.label }));
    if (!presets.some((p) => p.id === value)) options.push({ value, label: hotkeyLabel(value) });
    shown = <Combobox label={label} value={value} options={options} onChange={onChange} />;
  } else {
    shown = <span className="st-keys">{value ? hotkeyKeycaps(value).join(" ") : "None"}</span>;
  }
  return (
    <span className="st-shortcut">
      {shown}
      <TextButton
        aria-label={`${label}: ${recording ? "Cancel" : "Record"}`}
        disabled={disabled && !recording}
        onClick={() => setRecording((r) => !r)}
      >
        {recording ? "Cancel" : "Record"}
      </TextButton>
      {clearable && value !== "" && !recording && (
        <TextButton aria-label={`${label}: Clear`} disabled={disabled} onClick={() => onChange("")}>
          Clear
        </TextButton>
      )}
    </span>
  );
}

export function DictationSection({ store }: { store: SettingsStoreApi }) {
  const cfg = store.config;
  const local = cfg.mode === "local";
  const chosen = (Array.isArray(cfg.languages) ? cfg.languages : []) as string[];
  const hotkey = String(cfg.hotkey ?? "");
  return (
    <SettingsSection id="dictation" title="Dictation">
      <SettingGroup title="Languages you speak" grouped={false} icon="globe">
        <LanguagePicker store={store} />
      </SettingGroup>
      <SettingRow
        icon="globe"
        label="Auto-translate"
        help={
          local
            ? "Auto-translate needs Cloud. Choose it in Advanced › Where dictation runs."
            : "Write everything in one language, whatever you speak."
        }
        control={
          <Combobox
            label="Auto-translate"
            value={local ? "" : String(cfg.translateTo ?? "")}
            disabled={local}
            options={translateOptions(chosen)}
            onChange={(v) => store.set("translateTo", v)}
          />
        }
      />
      <h3 className="st-subhead">While you dictate</h3>
      <SettingGroup title="If you click into another app mid-dictation">
        <ChoiceCards
          label="If you click into another app mid-dictation"
          value={String(cfg.writeTarget ?? "start")}
          options={writeTargetChoices}
          onChange={(v) => store.set("writeTarget", v)}
        />
      </SettingGroup>
      <SettingGroup title="Stop listening">
        <ChoiceCards
          label="Stop listening"
          value={cfg.silenceAutoStop === false ? "hotkey" : "pause"}
          options={stopChoices(hotkey)}
          onChange={(v) => store.set("silenceAutoStop", v === "pause")}
        />
      </SettingGroup>
      {cfg.silenceAutoStop !== false && (
        <div className="st-indent">
          <SettingRow
            icon="clock"
            label="Pause length"
            help="How long a quiet moment ends the dictation."
            control={
              <RangeControl
                label="Pause length"
                min={0.5}
                max={10}
                step={0.5}
                value={Number(cfg.vadTimeoutSecs ?? 3)}
                format={(v) => `${v} s`}
                onChange={(v) => store.set("vadTimeoutSecs", v)}
              />
            }
          />
        </div>
      )}
      <SettingRow
        icon="clock"
        label="Continue a recent dictation"
        help="Stopped too soon? Dictate again at the same spot within 15 minutes. Tovira joins both into one passage and polishes them together."
        control={
          <SettingSwitch
            label="Continue a recent dictation"
            checked={cfg.continuationEnabled !== false}
            onChange={(v) => store.set("continuationEnabled", v)}
          />
        }
      />
    </SettingsSection>
  );
}

const shortcutRows: Array<{ key: ShortcutKey; label: string; help: string }> = [
  { key: "hotkey", label: "Dictation shortcut", help: "" },
  {
    key: "commandModeHotkey",
    label: "Command mode shortcut",
    help: "Turns Command mode on or off. Then your dictation shortcut takes commands, like “write an email to Mira”.",
  },
  {
    key: "assistantHotkey",
    label: "Rewrite shortcut",
    help: "Say how to change the text you selected, like “make this shorter”. With nothing selected, drafts a message or email.",
  },
  { key: "polishHotkey", label: "Polish shortcut", help: "Polishes the text you selected in any app, without changing what it says." },
  { key: "summarizeHotkey", label: "Summarize shortcut", help: "Summarizes the text you selected in any app." },
  { key: "meetingHelperHotkey", label: "Meeting helper shortcut", help: "Opens or closes the meeting helper from any app." },
];

export function AdvancedCard({
  store,
  status,
  open,
  isProd,
  onReplayTour,
  onOpenLatency,
  appInfo = null,
}: {
  store: SettingsStoreApi;
  status: AuthStatus | null;
  open: boolean;
  isProd: boolean;
  onReplayTour: () => void;
  onOpenLatency?: () => void;
  appInfo?: Record<string, unknown> | null;
}) {
  const toast = useToast();
  const cfg = store.config;
  const [launch, setLaunch] = useState(false);
  useEffect(() => {
    let live = true;
    api.launchAtLogin().then(
      (v) => live && setLaunch(!!v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  // Where the meeting helper cannot open, its shortcut row says why.
  const [helperUnavailable, setHelperUnavailable] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    api.meetingCapabilities().then(
      (c) => {
        const why = (c as { helperUnavailable?: unknown } | null)?.helperUnavailable;
        if (live) setHelperUnavailable(typeof why === "string" && why !== "" ? why : null);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  const values: Partial<Record<ShortcutKey, string>> = {};
  for (const r of shortcutRows) values[r.key] = String(cfg[r.key] ?? "");
  const sounds = [{ value: "", label: "None" }, ...soundNames.map((s) => ({ value: s, label: soundLabel(s) }))];
  return (
    <details className="st-advanced" id="settings-advanced" open={open}>
      <summary className="st-advanced-summary">
        <Tile icon="gear" />
        <span className="card-title">Advanced</span>
        <span className="st-advanced-chevron">
          <SettingsGlyph name="chevron" />
        </span>
      </summary>
      <div className="st-advanced-body">
        <ModeSection store={store} status={status} />
        <h3 className="st-subhead">Shortcuts</h3>
        <div className="card-stack">
          {shortcutRows.map((r) => {
            const warning = shortcutConflict(r.key, values);
            const unavailable = r.key === "meetingHelperHotkey" ? helperUnavailable : null;
            return (
              <CardRow
                key={r.key}
                icon="keyboard"
                title={r.label}
                subtitle={
                  unavailable ? (
                    unavailable
                  ) : warning ? (
                    <span className="st-warning" role="alert">
                      {warning}
                    </span>
                  ) : r.key === "hotkey" ? (
                    hotkeyHelp(values.hotkey ?? "")
                  ) : (
                    r.help
                  )
                }
                trailing={
                  <ShortcutRecorder
                    label={r.label}
                    value={values[r.key] ?? ""}
                    presets={r.key === "hotkey" ? hotkeyPresets : undefined}
                    clearable={r.key !== "hotkey"}
                    disabled={!!unavailable}
                    onChange={(v) => store.set(r.key, v)}
                  />
                }
              />
            );
          })}
          <CardRow icon="keyboard" title="Open Tovira" subtitle="Opens this window from any app." trailing={<span className="st-keys">{openWindowCaps(appInfo)}</span>} />
        </div>
        <h3 className="st-subhead">Microphone</h3>
        <div className="card-stack">
          <SettingRow
            icon="mic"
            label="Boost quiet voices"
            control={
              <RangeControl
                label="Boost quiet voices"
                min={1}
                max={5}
                step={0.25}
                value={Number(cfg.micGain ?? 2)}
                format={(v) => `${v.toFixed(2)}×`}
                onChange={(v) => store.set("micGain", v)}
              />
            }
          />
          <SettingRow
            icon="mic"
            label="Background noise filter"
            help="Higher ignores more room noise, like fans and keyboards."
            control={
              <RangeControl
                label="Background noise filter"
                min={0.1}
                max={1}
                step={0.05}
                value={Number(cfg.vadSensitivity ?? 0.5)}
                format={(v) => `${Math.round(v * 100)}%`}
                onChange={(v) => store.set("vadSensitivity", v)}
              />
            }
          />
        </div>
        <h3 className="st-subhead">Sounds and startup</h3>
        <div className="card-stack">
          <SettingRow
            icon="volume"
            label="Play a sound when Tovira starts and stops listening"
            control={
              <SettingSwitch
                label="Start and stop sounds"
                checked={cfg.soundsEnabled !== false}
                onChange={(v) => store.set("soundsEnabled", v)}
              />
            }
          />
          {cfg.soundsEnabled !== false && (
            <div className="st-indent card-stack">
              <SettingRow
                icon="volume"
                label="Start sound"
                control={<Combobox label="Start sound" value={String(cfg.startSound ?? "")} options={sounds} onChange={(v) => store.set("startSound", v)} />}
              />
              <SettingRow
                icon="volume"
                label="Stop sound"
                control={<Combobox label="Stop sound" value={String(cfg.stopSound ?? "")} options={sounds} onChange={(v) => store.set("stopSound", v)} />}
              />
              <SettingRow
                icon="volume"
                label="Volume"
                control={
                  <RangeControl
                    label="Sound volume"
                    min={0}
                    max={1}
                    step={0.05}
                    value={Number(cfg.soundVolume ?? 0.5)}
                    format={(v) => `${Math.round(v * 100)}%`}
                    onChange={(v) => store.set("soundVolume", v)}
                  />
                }
              />
            </div>
          )}
          <SettingRow
            icon="volume"
            label="Pause music and video while you dictate"
            help="They play again when you’re done."
            control={<SettingSwitch label="Pause music and video while you dictate" checked={!!cfg.mediaAutoPause} onChange={(v) => store.set("mediaAutoPause", v)} />}
          />
          <SettingRow
            icon="volume"
            label="Mute other sounds while you dictate"
            help="Notifications and app sounds stay quiet."
            control={<SettingSwitch label="Mute other sounds while you dictate" checked={!!cfg.muteSystemAudio} onChange={(v) => store.set("muteSystemAudio", v)} />}
          />
          <SettingRow
            icon="power"
            label="Open Tovira when you log in"
            control={
              <SettingSwitch
                label="Open Tovira when you log in"
                checked={launch}
                onChange={(v) =>
                  api.setLaunchAtLogin(v).then(
                    () => setLaunch(v),
                    (e) => toast(`Couldn’t change that. ${errorText(e)}`, "error"),
                  )
                }
              />
            }
          />
        </div>
        <h3 className="st-subhead">Help</h3>
        <div className="card-stack">
          <SettingRow icon="help" label="Walkthrough" help="A quick tour of Home." control={<TextButton onClick={onReplayTour}>Replay tour</TextButton>} />
        </div>
        {!isProd && (
          <>
            <h3 className="st-subhead">Developer</h3>
            <div className="card-stack">
              <SettingRow icon="gear" label="Latency" help="Where the time goes in each dictation." control={<TextButton onClick={onOpenLatency}>Open</TextButton>} />
              <SettingRow
                icon="gear"
                label="Debug log"
                help="The dictation log, in your text editor."
                control={<TextButton onClick={() => api.openDictationLog().catch((e) => toast(errorText(e), "error"))}>Open</TextButton>}
              />
            </div>
          </>
        )}
      </div>
    </details>
  );
}

export function ModeSection({ store, status }: { store: SettingsStoreApi; status: AuthStatus | null }) {
  const toast = useToast();
  const mode = String(store.config.mode ?? "cloud");
  const live = useLiveDictation();
  const { switchTo, switching } = useModeSwitch(store, (t) => toast(t, "error"));
  const { cloud, probing, probe } = useCloudProbe(mode === "cloud");
  const local = useLocalModelStatus(mode, String(store.persisted?.sttBackend ?? ""));
  const dictating = live.recording || (live.status !== "idle" && live.status !== "error");
  let line: { tone: string; text: string; button?: ReactNode } | null = null;
  if (mode === "cloud") {
    if (status?.state === "loggedOut") line = { tone: "blocked", text: "Sign in to use Cloud." };
    else if (cloudState(cloud) === "down")
      line = {
        tone: "warn",
        text: say("Can’t reach Cloud. Until it’s back, Tovira types using this Mac."),
        button: (
          <TextButton disabled={probing} onClick={probe}>
            Try again
          </TextButton>
        ),
      };
  } else {
    const s = localModelState(local);
    if (status?.state === "loggedOut") line = { tone: "blocked", text: "Sign in to use Tovira." };
    else if (s === "failed")
      line = { tone: "warn", text: modelStatusText.failed, button: <TextButton onClick={local.refresh}>Try again</TextButton> };
    else if (s === "missing")
      line = {
        tone: "warn",
        text: local.prepareFailure ? downloadFailureText(local.prepareFailure) : modelStatusText.missing,
        button: (
          <TextButton
            tone="accent"
            disabled={switching !== null}
            onClick={() => {
              toast("Downloading the speech model. This can take a few minutes.", "info");
              local.prepare().catch((e) => toast(errorText(e), "error"));
            }}
          >
            Download
          </TextButton>
        ),
      };
    else if (s === "unknown") line = { tone: "warn", text: modelStatusText.unknown };
    else if (s === "preparing") line = { tone: "busy", text: modelStatusText.preparing };
  }
  return (
    <div className="st-group" id="settings-mode" role="group" aria-labelledby="settings-mode-head">
      <h3 className="st-subhead" id="settings-mode-head">
        Where dictation runs
      </h3>
      <CardChoiceGroup label="Where dictation runs">
        {modeChoices.map((m) => (
          <CardRow
            key={m.id}
            icon={m.id === "cloud" ? "cloud" : "laptop"}
            title={m.label}
            subtitle={m.description}
            selected={m.id === mode}
            disabled={switching !== null || dictating}
            trailing={switching === m.id ? <Spinner size="sm" /> : undefined}
            onClick={() => {
              if (m.id !== mode) void switchTo(m.id);
            }}
          />
        ))}
      </CardChoiceGroup>
      {line && (
        <p role="status" className={`st-status st-status--${line.tone}`}>
          <span className="st-status-dot" aria-hidden="true" />
          {line.text} {line.button}
        </p>
      )}
    </div>
  );
}


// Home's playground frame: the side list of modes and the page of the chosen
// mode. The dictate and Tone & Polish pages are drawn; the other modes show
// their heading until their pages land.
import { useEffect, useRef } from "react";
import { stopChoices, useTonePolish } from "./dictation";
import { cleanupLevels, tones } from "./hotkey";
import { playgroundModes } from "./homeLogic";
import { Icon } from "./icons";
import { Combobox } from "./settingsKit";
import type { SettingsStoreApi } from "./settingsStore";
import { CardRow, CardSection, EmptyState } from "./ui";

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

function PlaygroundIntro({ children }: { children: React.ReactNode }) {
  return <h2 className="pg-intro">{children}</h2>;
}

function DictatePage({ store, hotkey, recording }: { store: SettingsStoreApi; hotkey: string; recording: boolean }) {
  const stop = store.config.silenceAutoStop === false ? "hotkey" : "pause";
  return (
    <>
      <PlaygroundIntro>Speak, and Tovira types it</PlaygroundIntro>
      <div className={`pg-writing pg-composer${recording ? " pg-writing--listening" : ""}`} data-tour="try">
        <div className="pg-writing-label">Your practice page</div>
        <textarea className="pg-paper" placeholder="Click here to place your words." aria-label="Practice page" />
      </div>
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
      </section>
    </>
  );
}

const levelIcon: Record<string, string> = { off: "lines", light: "sparkle", medium: "sparkle", heavy: "wand" };
const toneIcon: Record<string, string> = { polished: "sparkle", professional: "briefcase", casual: "chat" };

function StylesPage({ store }: { store: SettingsStoreApi }) {
  const tp = useTonePolish(store);
  return (
    <>
      <PlaygroundIntro>Tone &amp; Polish</PlaygroundIntro>
      <p className="st-help">How Tovira writes your words. It applies to every dictation.</p>
      {tp.local && <p className="st-help">On this Mac, Tovira types exactly what you say. Tone and Polish need Cloud.</p>}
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
      </CardSection>
    </>
  );
}

export function Playground({
  mode,
  store,
  hotkey,
  live,
}: {
  mode: string;
  store: SettingsStoreApi;
  hotkey: string;
  live: { recording: boolean; transcribing: boolean; provisional: string };
}) {
  const m = playgroundModes.find((x) => x.id === mode) ?? playgroundModes[0];
  let page;
  if (m.id === "dictate") page = <DictatePage store={store} hotkey={hotkey} recording={live.recording} />;
  else if (m.id === "styles") page = <StylesPage store={store} />;
  else
    page = (
      <>
        <PlaygroundIntro>{m.label}</PlaygroundIntro>
        <EmptyState title={`${m.label} is not available yet.`} />
      </>
    );
  return (
    <main className="pg" aria-label="Playground">
      <section className="pg-body" key={m.id}>
        {page}
      </section>
    </main>
  );
}

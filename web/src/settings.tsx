// The Settings screen frame: header with the save status, the sections in
// order, Escape to go back, and deep links to a section.
import { useEffect, useRef } from "react";
import { AdvancedCard, DictationSection } from "./dictation";
import { DictionarySection } from "./settingsDictionary";
import type { AuthStatus, PermissionsStatus } from "./runtime";
import type { SettingsStoreApi } from "./settingsStore";
import { isTextEntry, SettingsGlyph, TextButton } from "./settingsKit";
import { AccountSection, AppearanceSection, PermissionsSection, PrivacySection } from "./settingsSections";

const saveText = { idle: "", saving: "Saving…", saved: "Saved", error: "Not saved" } as const;

/** How long a deep link keeps its section at the top while the sections above it finish loading. */
export const KEEP_IN_VIEW_MS = 1500;

/**
 * Scrolls the element to the top of the screen and keeps it there while the
 * content above it changes height (lists that arrive after the first draw),
 * until the user scrolls, presses a key or the time is up. Returns the stop.
 */
export function keepInView(id: string): () => void {
  const align = () => document.getElementById(id)?.scrollIntoView?.({ block: "start" });
  align();
  const target = document.getElementById(id);
  const body = target?.closest(".settings-body") ?? target?.parentElement;
  if (!body || typeof ResizeObserver !== "function") return () => {};
  const watch = new ResizeObserver(align);
  for (const child of body.children) watch.observe(child);
  const stop = () => {
    watch.disconnect();
    clearTimeout(timer);
    for (const e of ["wheel", "touchstart", "keydown", "mousedown"]) window.removeEventListener(e, stop, true);
  };
  const timer = setTimeout(stop, KEEP_IN_VIEW_MS);
  for (const e of ["wheel", "touchstart", "keydown", "mousedown"]) window.addEventListener(e, stop, true);
  return stop;
}

export interface SettingsScreenProps {
  store: SettingsStoreApi;
  appInfo: Record<string, unknown> | null;
  status: AuthStatus | null;
  setStatus: (s: AuthStatus) => void;
  permissions: PermissionsStatus | null;
  focus?: string;
  askClearData?: number;
  onBack: () => void;
  onReplayTour: () => void;
  onOpenLatency?: () => void;
}

export function SettingsScreen(p: SettingsScreenProps) {
  const backRef = useRef(p.onBack);
  backRef.current = p.onBack;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      if (isTextEntry(e.target)) return;
      if (document.querySelector("dialog[open]")) return;
      backRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  useEffect(() => {
    if (!p.focus) return;
    return keepInView(`settings-${p.focus}`);
  }, [p.focus]);
  const isProd = p.appInfo ? p.appInfo.isProd !== false : true;
  return (
    <div className="settings">
      <header className="settings-top">
        <TextButton aria-label="Back" onClick={p.onBack}>
          <SettingsGlyph name="back" />
        </TextButton>
        <h1 className="settings-title">Settings</h1>
        <span role="status" aria-live="polite" className={`settings-save settings-save--${p.store.saveState}`}>
          {saveText[p.store.saveState]}
        </span>
      </header>
      <div className="settings-body">
        <DictationSection store={p.store} />
        <DictionarySection store={p.store} />
        <PermissionsSection permissions={p.permissions} />
        <AppearanceSection store={p.store} />
        <AccountSection status={p.status} setStatus={p.setStatus} appInfo={p.appInfo} />
        <PrivacySection store={p.store} askClearData={p.askClearData} />
        <AdvancedCard
          store={p.store}
          status={p.status}
          open={p.focus === "advanced" || p.focus === "mode"}
          isProd={isProd}
          onReplayTour={p.onReplayTour}
          onOpenLatency={p.onOpenLatency}
          appInfo={p.appInfo}
        />
        {p.appInfo && <p className="settings-version">Tovira {String(p.appInfo.version ?? "")}</p>}
      </div>
    </div>
  );
}

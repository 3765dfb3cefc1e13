// Home: the greeting, what keeps dictation from working, the playground, the
// recent dictations for copying, the account chip and the guided tour.
import { useCallback, useEffect, useRef, useState } from "react";
import { useEngineStatus, useLiveDictation } from "./hooks";
import { accountChip, downloadLine, homeBanners, MODE_KEY, storedPlaygroundMode, tourStepPlayground, welcomeLine } from "./homeLogic";
import { Icon } from "./icons";
import { Playground, PlaygroundModeTabs } from "./playground";
import { api, errorText, useEvent, useToast, type AuthStatus, type PermissionsStatus } from "./runtime";
import { TextButton } from "./settingsKit";
import type { SettingsStoreApi } from "./settingsStore";
import { GuidedTour } from "./tour";
import { Banner, Button, Logo, ProgressBar } from "./ui";
import "./home.css";

export const COPIED_MS = 1400;

export function RecentDictations() {
  const toast = useToast();
  const [items, setItems] = useState<string[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [copied, setCopied] = useState<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const seq = useRef(0);

  const load = useCallback(() => {
    const mine = ++seq.current;
    api.recentDictations(8).then(
      (list) => {
        if (mine !== seq.current) return;
        setItems(Array.isArray(list) ? list.map(String) : []);
        setFailed(false);
      },
      (e) => {
        if (mine !== seq.current) return;
        console.warn("Couldn't load the recent dictations:", errorText(e));
        setFailed(true);
      },
    );
  }, []);
  useEffect(load, [load]);
  useEvent("history-changed", load);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const copy = (text: string, i: number) => {
    api.copyRecentDictation(text).then(
      () => {
        if (timer.current) clearTimeout(timer.current);
        setCopied(i);
        timer.current = setTimeout(() => setCopied(null), COPIED_MS);
      },
      (e) => toast(errorText(e), "error"),
    );
  };

  if (items === null) {
    if (!failed) return null;
    return (
      <p className="home-recent-empty">
        Couldn’t load your dictations.{" "}
        <TextButton tone="accent" inline onClick={load}>
          Try again
        </TextButton>
      </p>
    );
  }
  if (items.length === 0) return <p className="home-recent-empty">Your dictations will appear here.</p>;
  return (
    <ul className="home-recent-list" aria-label="Recent dictations">
      {items.map((text, i) => (
        <li key={`${i}-${text}`}>
          <button type="button" className="home-recent-item" title="Click to copy" onClick={() => copy(text, i)}>
            <span className="home-recent-text">{text}</span>
            <span className={`home-recent-copy${copied === i ? " home-recent-copy--done" : ""}`}>
              {copied === i ? "Copied" : "Copy"}
            </span>
          </button>
        </li>
      ))}
    </ul>
  );
}

export function AccountChip({ status, onOpen }: { status: AuthStatus | null; onOpen: () => void }) {
  const chip = accountChip(status);
  return (
    <button type="button" className="home-account" title={chip.title} onClick={onOpen}>
      <span className={`home-avatar${chip.initial ? "" : " home-avatar--out"}`} aria-hidden="true">
        {chip.initial ?? <Icon name="person" size={16} />}
      </span>
      <span className="home-account-text">{chip.text}</span>
    </button>
  );
}

function readMode(): string {
  return storedPlaygroundMode(() => window.localStorage.getItem(MODE_KEY));
}

export interface HomeScreenProps {
  hotkey: string;
  permissions: PermissionsStatus | null;
  status: AuthStatus | null;
  store: SettingsStoreApi;
  onSettings: (section?: string) => void;
  onMeetings: () => void;
  onMode: () => void;
  onPermissions: () => void;
  touring: boolean;
  onTourClose: () => void;
}

export function HomeScreen(p: HomeScreenProps) {
  const toast = useToast();
  // The tour scrolls Home to each element it lights; once it ends, Home is
  // shown from its top again.
  const mainRef = useRef<HTMLDivElement>(null);
  const wasTouring = useRef(!!p.touring);
  useEffect(() => {
    if (wasTouring.current && !p.touring && mainRef.current) mainRef.current.scrollTop = 0;
    wasTouring.current = !!p.touring;
  }, [p.touring]);
  const [mode, setModeState] = useState(readMode);
  const setMode = useCallback((m: string) => {
    setModeState(m);
    try {
      window.localStorage.setItem(MODE_KEY, m);
    } catch {
      // storage refused: the choice lasts this page's life
    }
  }, []);
  const engineMode = String(p.store.config.mode ?? "cloud");
  const live = useLiveDictation();
  const engine = useEngineStatus(engineMode);
  const banners = homeBanners({ permissions: p.permissions, mode: engineMode, engine, status: live.status });
  const onStep = useCallback(
    (step: string) => {
      const m = tourStepPlayground(step);
      if (m) setMode(m);
    },
    [setMode],
  );

  const cancelDownload = () => api.cancelDownload().catch((e) => toast(errorText(e), "error"));

  return (
    <div className="home">
      <header className="home-top">
        <span className="home-brand">
          <Logo size={22} />
          <span className="home-name">Tovira</span>
        </span>
        <span className="home-actions">
          <TextButton data-tour="meetings" onClick={p.onMeetings}>
            Meetings
          </TextButton>
          <TextButton data-tour="settings" onClick={() => p.onSettings()}>
            Settings
          </TextButton>
        </span>
      </header>
      {banners.map((b) => (
        <Banner
          key={b.kind}
          tone={b.tone}
          action={
            b.kind === "permission" ? (
              <Button size="sm" onClick={p.onPermissions}>
                Fix
              </Button>
            ) : b.kind === "fallback" ? (
              <Button size="sm" onClick={p.onMode}>
                Settings
              </Button>
            ) : undefined
          }
        >
          {b.text}
        </Banner>
      ))}
      {!live.download && live.downloadFailure && (
        <Banner tone="warning" action={<TextButton onClick={live.dismissDownloadFailure}>Dismiss</TextButton>}>
          {live.downloadFailure}
        </Banner>
      )}
      {live.download && (
        <div className="home-download">
          <span className="home-download-bar">
            <ProgressBar value={live.downloadPct} label="Speech model download" />
          </span>
          <span className="ui-help">{downloadLine(live.downloadPct)}</span>
          <TextButton onClick={cancelDownload}>Cancel</TextButton>
        </div>
      )}
      <div className="home-grid">
        <nav className="home-side" aria-label="Home">
          <PlaygroundModeTabs mode={mode} setMode={setMode} />
          <AccountChip status={p.status} onOpen={() => p.onSettings("account")} />
        </nav>
        <div className="home-main" ref={mainRef}>
          <div className="home-content">
            <div className="home-welcome" data-tour="feature-working">
              <h1 className="home-welcome-title">Talk while you work.</h1>
              <p className="home-welcome-line">{welcomeLine(p.store.config.writeTarget)}</p>
            </div>
            <Playground
              mode={mode}
              setMode={setMode}
              store={p.store}
              hotkey={p.hotkey}
              live={{ recording: live.recording, transcribing: live.status === "transcribing", provisional: live.provisional }}
              openSettings={p.onSettings}
            />
          </div>
          <section className="home-recent" data-tour="recent" aria-label="Recent dictations">
            <h2 className="home-recent-title">Recent dictations</h2>
            <p className="ui-help">Click one to copy it.</p>
            <RecentDictations />
          </section>
        </div>
      </div>
      {p.touring && <GuidedTour store={p.store} permissions={p.permissions} onClose={p.onTourClose} onStep={onStep} />}
    </div>
  );
}

// The main page's one settings store: a working copy edited at once, saved
// 350 ms after the last change through a serial queue, and merged with fresh
// copies from the native side without losing edits that are not saved yet.
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { api, errorText, type AppConfig, type OnboardingState } from "./runtime";

export type SaveState = "idle" | "saving" | "saved" | "error";

/** Keys only native commands change; a save always sends the persisted values. */
export const engineKeys = [
  "sttBackend",
  "model",
  "streamingModel",
  "openaiEndpoint",
  "openaiApiKey",
  "openaiModel",
  "cleanupEnabled",
  "cleanupModel",
  "cleanupLevel",
] as const;

const nativeOwned = new Set<string>(["mode", ...engineKeys]);
const modeOnly = new Set<string>(["mode"]);

export const SAVE_DELAY_MS = 350;
export const SAVED_SHOWN_MS = 1500;

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export interface StoreBackend {
  getConfig(): Promise<AppConfig>;
  saveConfig(config: AppConfig): Promise<AppConfig | null | undefined>;
  setOnboarding(onboarding: OnboardingState): Promise<unknown>;
}

export interface StoreSnapshot {
  config: AppConfig;
  persisted: AppConfig | null;
  loaded: boolean;
  saveState: SaveState;
}

const placeholder: AppConfig = { mode: "cloud", hotkey: "double-control", languages: [] };

export class SettingsStore {
  private snap: StoreSnapshot = { config: placeholder, persisted: null, loaded: false, saveState: "idle" };
  private queue: Promise<unknown> = Promise.resolve();
  private pendingLoad: Promise<AppConfig> | null = null;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private savedTimer: ReturnType<typeof setTimeout> | null = null;
  private listeners = new Set<() => void>();
  private disposed = false;

  constructor(
    private backend: StoreBackend,
    private reportError: (text: string) => void,
  ) {}

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };
  snapshot = () => this.snap;

  private update(patch: Partial<StoreSnapshot>) {
    this.snap = { ...this.snap, ...patch };
    this.listeners.forEach((fn) => fn());
  }

  private enqueue<T>(op: () => Promise<T>): Promise<T> {
    const run = this.queue.then(op, op);
    this.queue = run.catch(() => {});
    return run;
  }

  /** Starts the first load; a failure is reported and the store stays unloaded. */
  start(): void {
    this.disposed = false;
    this.reload().catch((e) =>
      this.reportError(`Couldn’t load your settings. Close and reopen this window. (${errorText(e)})`),
    );
  }

  dispose(): void {
    this.disposed = true;
    if (this.saveTimer) clearTimeout(this.saveTimer);
    if (this.savedTimer) clearTimeout(this.savedTimer);
    this.saveTimer = this.savedTimer = null;
  }

  get engineDirty(): boolean {
    const p = this.snap.persisted;
    if (!p) return false;
    return engineKeys.some((k) => !same(this.snap.config[k], p[k]));
  }

  set = (key: string, value: unknown): void => {
    this.update({ config: { ...this.snap.config, [key]: value } });
    if ((engineKeys as readonly string[]).includes(key) || !this.snap.persisted || this.disposed) return;
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.enqueue(() => this.save()).catch(() => {});
    }, SAVE_DELAY_MS);
  };

  reload = (): Promise<AppConfig> => {
    if (this.pendingLoad) return this.pendingLoad;
    const load = this.enqueue(async () => {
      this.pendingLoad = null;
      return this.absorb(await this.backend.getConfig(), nativeOwned);
    });
    this.pendingLoad = load;
    return load;
  };

  /**
   * Takes a fresh native copy: this page's edits stay, except those of the
   * `fresh` keys, and everything else is the fresh value.
   */
  private absorb(fresh: AppConfig, freshKeys: ReadonlySet<string>): AppConfig {
    const before = this.snap.persisted;
    let merged: AppConfig;
    if (!before) {
      merged = { ...fresh };
    } else {
      merged = {};
      for (const key of Object.keys(fresh)) {
        const edited = !freshKeys.has(key) && !same(this.snap.config[key], before[key]);
        merged[key] = edited ? this.snap.config[key] : fresh[key];
      }
    }
    this.update({ persisted: fresh, config: merged, loaded: true });
    return merged;
  }

  private async save(): Promise<void> {
    if (!this.snap.persisted) return;
    if (this.savedTimer) clearTimeout(this.savedTimer);
    this.update({ saveState: "saving" });
    let persisted = this.snap.persisted;
    let sent: AppConfig | null = null;
    try {
      // The settings may have changed natively since this page read them (a
      // sync, the menu bar): the save is built on a fresh copy, so it carries
      // this page's edits (an engine choice not applied yet stays one) and
      // never the old values of the other keys.
      this.absorb(await this.backend.getConfig(), modeOnly);
      persisted = this.snap.persisted!;
      sent = { ...this.snap.config };
      for (const key of nativeOwned) {
        if (key in persisted) sent[key] = persisted[key];
        else delete sent[key];
      }
      const answer = await this.backend.saveConfig(sent);
      const returned = answer ?? sent;
      const config = { ...this.snap.config };
      for (const key of Object.keys(sent)) {
        if (key === "openaiApiKey") continue;
        if (same(config[key], sent[key]) && key in returned) config[key] = returned[key];
      }
      this.update({ persisted: returned, config, saveState: "saved" });
      if (!this.disposed) {
        this.savedTimer = setTimeout(() => {
          this.savedTimer = null;
          if (this.snap.saveState === "saved") this.update({ saveState: "idle" });
        }, SAVED_SHOWN_MS);
      }
    } catch (e) {
      const config = { ...this.snap.config };
      if (sent && this.snap.persisted === persisted) {
        for (const key of Object.keys(sent)) {
          if (nativeOwned.has(key)) continue;
          if (same(config[key], sent[key])) config[key] = persisted[key];
        }
      }
      this.update({ config, saveState: "error" });
      this.reportError(`Couldn’t save that change. Try again. (${errorText(e)})`);
      throw e;
    }
  }

  saveOnboarding = (onboarding: OnboardingState): Promise<void> =>
    this.enqueue(async () => {
      await this.backend.setOnboarding(onboarding);
      const persisted = this.snap.persisted ? { ...this.snap.persisted, onboarding } : null;
      this.update({ persisted, config: { ...this.snap.config, onboarding } });
    });
}

export interface SettingsStoreApi extends StoreSnapshot {
  set: (key: string, value: unknown) => void;
  reload: () => Promise<AppConfig>;
  saveOnboarding: (o: OnboardingState) => Promise<void>;
  engineDirty: boolean;
}

export const nativeBackend: StoreBackend = {
  getConfig: api.getConfig,
  saveConfig: api.saveConfig,
  setOnboarding: (o) => api.setOnboarding(o),
};

/** The store of the main page: created once by the root. */
export function useSettingsStore(reportError: (text: string) => void): SettingsStoreApi {
  const report = useRef(reportError);
  report.current = reportError;
  const store = useMemo(() => new SettingsStore(nativeBackend, (t) => report.current(t)), []);
  useEffect(() => {
    store.start();
    return () => store.dispose();
  }, [store]);
  const snap = useSyncExternalStore(store.subscribe, store.snapshot);
  return useMemo(
    () => ({
      ...snap,
      set: store.set,
      reload: store.reload,
      saveOnboarding: store.saveOnboarding,
      engineDirty: store.engineDirty,
    }),
    [snap, store],
  );
}

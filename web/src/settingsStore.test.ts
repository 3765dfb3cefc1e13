import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SettingsStore, type StoreBackend } from "./settingsStore";
import type { AppConfig, OnboardingState } from "./runtime";

const MASK = "••••••••";

function record(over: Partial<AppConfig> = {}): AppConfig {
  return {
    mode: "cloud",
    hotkey: "double-control",
    languages: ["en"],
    language: "en",
    polish: "medium",
    sttBackend: "openai-compatible",
    cleanupLevel: "medium",
    openaiApiKey: MASK,
    onboarding: { version: 5, completed: false, lastStep: "welcome", skipped: [], completedAt: null, toured: false },
    ...over,
  };
}

/** A native side whose answers the test releases one by one. */
class Native implements StoreBackend {
  stored: AppConfig = record();
  saves: AppConfig[] = [];
  loads = 0;
  /** Holds saves while set; `loadGate` holds reads. */
  gate: Array<() => void> | null = null;
  loadGate: Array<() => void> | null = null;
  failSave: unknown = null;
  failLoad: unknown = null;

  private async wait(which: "gate" | "loadGate" = "gate") {
    const gate = this[which];
    if (gate) await new Promise<void>((r) => gate.push(r));
  }
  async getConfig() {
    this.loads++;
    await this.wait("loadGate");
    if (this.failLoad) throw this.failLoad;
    return structuredClone(this.stored);
  }
  async saveConfig(config: AppConfig) {
    this.saves.push(structuredClone(config));
    await this.wait();
    if (this.failSave) throw this.failSave;
    // The native side normalises the record and masks the key again.
    this.stored = { ...structuredClone(config), openaiApiKey: MASK };
    return structuredClone(this.stored);
  }
  async setOnboarding(o: OnboardingState) {
    await this.wait();
    this.stored = { ...this.stored, onboarding: o };
  }
  release(which: "gate" | "loadGate" = "gate") {
    const g = this[which]!;
    this[which] = [];
    g.forEach((r) => r());
  }
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe("SettingsStore", () => {
  let native: Native;
  let errors: string[];
  let store: SettingsStore;

  beforeEach(async () => {
    vi.useFakeTimers();
    native = new Native();
    errors = [];
    store = new SettingsStore(native, (t) => errors.push(t));
    store.start();
    await settle();
    expect(store.snapshot().loaded).toBe(true);
  });
  afterEach(() => {
    store.dispose();
    vi.useRealTimers();
  });

  it("saves once, 350 ms after the last of several quick edits, with the native side's own keys", async () => {
    store.set("hotkey", "hold-option");
    await vi.advanceTimersByTimeAsync(200);
    store.set("polish", "heavy");
    await vi.advanceTimersByTimeAsync(200);
    store.set("language", "auto");
    // Engine keys and the mode are never sent from the page's copy.
    store.set("cleanupLevel", "heavy");
    store.set("mode", "local");
    await vi.advanceTimersByTimeAsync(349);
    expect(native.saves).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(native.saves).toHaveLength(1);
    const sent = native.saves[0];
    expect(sent).toMatchObject({ hotkey: "hold-option", polish: "heavy", language: "auto", cleanupLevel: "medium", mode: "cloud" });
    expect(sent.openaiApiKey).toBe(MASK);
    expect(store.snapshot().saveState).toBe("saved");
    await vi.advanceTimersByTimeAsync(1500);
    expect(store.snapshot().saveState).toBe("idle");
  });

  it("a save goes out on the native side's current settings, with only this page's edits on top", async () => {
    // A sync saved another device's settings; the page has not reloaded.
    native.stored = record({ style: "casual", polish: "light", language: "de", languages: ["de"], sttBackend: "whisper" });
    store.set("sttBackend", "mlx"); // an engine choice not applied yet
    store.set("polish", "heavy");
    store.set("hotkey", "hold-option");
    await vi.advanceTimersByTimeAsync(350);
    expect(native.saves).toHaveLength(1);
    expect(native.saves[0]).toMatchObject({
      style: "casual",
      language: "de",
      languages: ["de"],
      polish: "heavy",
      hotkey: "hold-option",
      sttBackend: "whisper",
    });
    const c = store.snapshot().config;
    expect(c).toMatchObject({ style: "casual", language: "de", polish: "heavy", sttBackend: "mlx" });
    expect(store.engineDirty).toBe(true);
  });

  it("a save whose fresh read fails writes nothing, says so and keeps the edit", async () => {
    native.failLoad = "the settings are busy";
    store.set("polish", "heavy");
    await vi.advanceTimersByTimeAsync(350);
    expect(native.saves).toHaveLength(0);
    expect(store.snapshot()).toMatchObject({ saveState: "error", config: { polish: "heavy" } });
    expect(errors).toEqual(["Couldn’t save that change. Try again. (the settings are busy)"]);
    native.failLoad = null;
    store.set("hotkey", "hold-option");
    await vi.advanceTimersByTimeAsync(350);
    expect(native.saves).toHaveLength(1);
    expect(native.saves[0]).toMatchObject({ polish: "heavy", hotkey: "hold-option" });
  });

  it("an engine-key edit alone never starts a save", async () => {
    store.set("sttBackend", "whisper");
    await vi.advanceTimersByTimeAsync(2000);
    expect(native.saves).toHaveLength(0);
    expect(store.engineDirty).toBe(true);
  });

  it("keeps an edit made while a save runs, and saves it with its own timer", async () => {
    native.gate = [];
    store.set("polish", "heavy");
    await vi.advanceTimersByTimeAsync(350);
    expect(store.snapshot().saveState).toBe("saving");
    store.set("polish", "light");
    native.release();
    await settle();
    expect(store.snapshot().config.polish).toBe("light");
    native.gate = null;
    await vi.advanceTimersByTimeAsync(350);
    expect(native.saves.map((s) => s.polish)).toEqual(["heavy", "light"]);
    expect(store.snapshot().config.polish).toBe("light");
  });

  it("a reload keeps edits waiting for their timer and takes fresh values for the rest", async () => {
    store.set("polish", "heavy");
    native.stored = record({ hotkey: "hold-command", polish: "light", mode: "local", sttBackend: "whisper" });
    delete native.stored.language;
    await store.reload();
    const c = store.snapshot().config;
    expect(c.polish).toBe("heavy");
    expect(c.hotkey).toBe("hold-command");
    expect(c.mode).toBe("local");
    expect(c.sttBackend).toBe("whisper");
    expect("language" in c).toBe(false);
    // The edit still goes out, on top of the reloaded record.
    await vi.advanceTimersByTimeAsync(350);
    expect(native.saves[0]).toMatchObject({ polish: "heavy", hotkey: "hold-command", mode: "local", sttBackend: "whisper" });
  });

  it("two reloads asked for while one waits in the queue share that one", async () => {
    native.loadGate = [];
    const first = store.reload();
    const second = store.reload();
    expect(second).toBe(first);
    native.release("loadGate");
    native.loadGate = null;
    await first;
    expect(native.loads).toBe(2); // the first load at start, then this one
  });

  it("a failed save reports, shows the error and puts back what it tried, except later edits", async () => {
    native.gate = [];
    native.failSave = "the disk is full";
    store.set("polish", "heavy");
    store.set("hotkey", "hold-option");
    await vi.advanceTimersByTimeAsync(350);
    store.set("hotkey", "hold-command");
    native.release();
    await settle();
    const s = store.snapshot();
    expect(s.saveState).toBe("error");
    expect(s.config.polish).toBe("medium");
    expect(s.config.hotkey).toBe("hold-command");
    expect(errors).toEqual(["Couldn’t save that change. Try again. (the disk is full)"]);
  });

  it("a failing first load is reported and leaves the store unloaded", async () => {
    const other = new Native();
    other.failLoad = { kind: "io", message: "config.json is unreadable" };
    const seen: string[] = [];
    const s = new SettingsStore(other, (t) => seen.push(t));
    s.start();
    await settle();
    expect(s.snapshot().loaded).toBe(false);
    expect(seen).toEqual(["Couldn’t load your settings. Close and reopen this window. (config.json is unreadable)"]);
    s.set("polish", "heavy");
    await vi.advanceTimersByTimeAsync(1000);
    expect(other.saves).toHaveLength(0);
    s.dispose();
  });

  it("onboarding saves queue behind a running save and land in both copies", async () => {
    native.gate = [];
    store.set("polish", "heavy");
    await vi.advanceTimersByTimeAsync(350);
    const next = { version: 6, completed: true, lastStep: "done", skipped: [], completedAt: "2026-12-14T09:00:00.000Z", toured: false };
    const done = store.saveOnboarding(next);
    native.release();
    native.gate = null;
    await done;
    expect(store.snapshot().config.onboarding).toEqual(next);
    expect(store.snapshot().persisted!.onboarding).toEqual(next);
    expect(native.stored.onboarding).toEqual(next);
    expect(native.stored.polish).toBe("heavy");
  });
});

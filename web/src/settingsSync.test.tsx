// @vitest-environment jsdom
// The Settings screen after "Sync now" pulled newer settings: the next edit
// keeps what the sync brought, whether or not the window heard of it.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MainApp } from "./shell";
import { SAVE_DELAY_MS } from "./settingsStore";
import { click, FakeBridge, render } from "./testing";

const settle = () => act(async () => {});
/** Lets the page run until `found` gives an element (10 s at most). */
async function until<T>(found: () => T | null): Promise<T | null> {
  for (let i = 0; i < 500; i++) {
    const el = found();
    if (el) return el;
    await act(() => new Promise((done) => setTimeout(done, 20)));
  }
  return found();
}
const button = (el: ParentNode, text: string) =>
  [...el.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;

let bridge: FakeBridge;
let unmount: (() => Promise<void>) | null = null;
// The native side's settings, as get_config answers and save_config writes them.
let stored: Record<string, unknown>;
let saved: Array<Record<string, unknown>>;

beforeEach(() => {
  bridge = new FakeBridge().install();
  localStorage.clear();
  sessionStorage.clear();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  stored = {
    mode: "cloud",
    hotkey: "double-control",
    language: "en",
    languages: ["en"],
    style: "polished",
    polish: "medium",
    keepRecordings: false,
    showIdleBar: true,
    onboarding: { version: 6, completed: true, lastStep: "done", skipped: [], toured: true },
  };
  saved = [];
  bridge.answers.set("auth_status", async () => ({ state: "active", email: "mira@example.com", emailVerified: true }));
  bridge.answers.set("get_config", async () => structuredClone(stored));
  bridge.answers.set("save_config", async (args) => {
    const c = structuredClone(args.config as Record<string, unknown>);
    saved.push(c);
    stored = c;
    return structuredClone(c);
  });
  bridge.answers.set("get_permissions_status", async () => ({ microphone: "granted", accessibility: "granted" }));
  bridge.answers.set("get_app_info", async () => ({ isProd: true }));
  bridge.answers.set("get_recent_dictations", async () => []);
  bridge.answers.set("get_data_usage", async () => ({ dictations: 0, dictationLogBytes: 0, audioFiles: 0, audioBytes: 0 }));
  bridge.answers.set("auth_me", async () => ({ devices: [] }));
  bridge.answers.set("get_dictionary", async () => []);
  bridge.answers.set("get_learned_dictionary", async () => []);
  bridge.answers.set("languages", async () => []);
  bridge.answers.set("list_models", async () => []);
});
afterEach(async () => {
  await unmount?.();
  unmount = null;
  delete window.__KELVOR_INTERNALS__;
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

describe("Sync now, then a settings edit", () => {
  it.each([
    ["the window is told", true],
    ["no word reaches the window", false],
  ])("keeps the pulled settings when %s", async (_name, told) => {
    // The pass saves another device's newer tone and language natively.
    bridge.answers.set("sync_now", async () => {
      stored = { ...stored, style: "casual", polish: "light", language: "de", languages: ["de"] };
      return "pulled newer remote config \u00b7 pushed";
    });
    const r = await render(<MainApp />);
    unmount = r.unmount;
    await settle();
    await until(() => r.el.querySelector("h1"));
    await bridge.emit("show-preferences", null);
    await click(await until(() => button(r.el, "Sync now")));
    await until(() => (bridge.count("sync_now") === 1 ? true : null));
    await settle();
    // The native side tells every window after such a pass.
    if (told) await bridge.emit("config-changed", null);

    const keep = r.el.querySelector<HTMLInputElement>('input[aria-label="Keep audio recordings"]');
    expect(keep).not.toBeNull();
    await click(keep);
    await act(() => new Promise((done) => setTimeout(done, SAVE_DELAY_MS + 150)));
    await settle();

    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ keepRecordings: true, style: "casual", polish: "light", language: "de", languages: ["de"] });
    expect(stored).toMatchObject({ style: "casual", language: "de" });
  }, 30_000);
});

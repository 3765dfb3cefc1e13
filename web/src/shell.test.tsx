// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MainApp } from "./shell";
import { click, FakeBridge, render } from "./testing";

const button = (el: ParentNode, text: string) =>
  [...el.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;
const toasts = () => [...document.querySelectorAll(".ui-toast span")].map((s) => s.textContent);

let bridge: FakeBridge;
let unmount: (() => Promise<void>) | null = null;
beforeEach(() => {
  bridge = new FakeBridge().install();
  sessionStorage.clear();
  localStorage.clear();
  bridge.answers.set("auth_status", async () => ({ state: "active", email: "mira@example.com" }));
  bridge.answers.set("get_config", async () => ({
    mode: "cloud",
    hotkey: "double-control",
    onboarding: { version: 6, completed: true, lastStep: "done", skipped: [], toured: true },
  }));
  bridge.answers.set("get_permissions_status", async () => ({ microphone: "granted", accessibility: "granted" }));
  bridge.answers.set("get_app_info", async () => ({ isProd: true }));
  bridge.answers.set("get_recent_dictations", async () => []);
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(async () => {
  await unmount?.();
  unmount = null;
  delete window.__KELVOR_INTERNALS__;
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

describe("the main window's frame", () => {
  const heading = (name: string) =>
    [...document.querySelectorAll("h1")].find((h) => h.textContent?.trim() === name) ?? null;

  it("Home's Meetings button and the menu's Meetings… open the Meetings screen; Back and Sign in lead on", async () => {
    bridge.answers.set("meeting_list", async () => []);
    bridge.answers.set("meeting_status", async () => null);
    bridge.answers.set("meeting_capabilities", async () => ({ microphone: true, systemAudio: true, systemAudioPermission: true }));
    bridge.answers.set("voiceprint_consent", async () => "off");
    const r = await render(<MainApp />);
    unmount = r.unmount;
    await act(async () => {});
    await click(button(r.el, "Meetings"));
    expect(heading("Meetings")).not.toBeNull();
    await click(r.el.querySelector("button[aria-label='Back']"));
    expect(heading("Meetings")).toBeNull();
    expect(button(r.el, "Meetings")).not.toBeNull();

    // From Settings, the menu's item goes straight to Meetings.
    await bridge.emit("show-preferences", null);
    expect(heading("Settings")).not.toBeNull();
    await bridge.emit("show-meetings", null);
    expect(heading("Meetings")).not.toBeNull();
    expect(toasts()).toEqual([]);

    // A meeting waiting for a sign-in offers it: Settings at Account.
    bridge.answers.set("meeting_list", async () => [
      { id: "mtg-1", title: "Call", startedAt: "2026-03-01T10:00:00", status: "finalized", segmentCount: 1, mic: true, system: false, cloudState: "signedOut" },
    ]);
    bridge.answers.set("meeting_get", async () => ({
      id: "mtg-1", title: "Call", startedAt: "2026-03-01T10:00:00", status: "finalized", segments: [], cloud: { state: "signedOut", uploaded: 0, total: 1 },
    }));
    await bridge.emit("meeting-updated", { id: "mtg-other" });
    await click(r.el.querySelector(".mtg-rows .card-row-main"));
    await click(button(r.el, "Sign in"));
    expect(heading("Settings")).not.toBeNull();
    expect(document.getElementById("settings-account")).not.toBeNull();
  }, 30_000);

  // A desktop in the C locale makes the engine report the language "C", which
  // every Intl function refuses with a RangeError.
  it("in the C locale a default-titled meeting still shows, and Home and Settings stay reachable", async () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("C");
    bridge.answers.set("meeting_list", async () => [
      { id: "mtg-1", title: "Meeting — 2026-03-01 10:00", startedAt: "2026-03-01T10:00:00", status: "finalized", segmentCount: 2, mic: true, system: false, cloudState: "done" },
    ]);
    bridge.answers.set("meeting_status", async () => null);
    bridge.answers.set("meeting_capabilities", async () => ({ microphone: true, systemAudio: true, systemAudioPermission: true }));
    bridge.answers.set("voiceprint_consent", async () => "off");
    const r = await render(<MainApp />);
    unmount = r.unmount;
    await act(async () => {});
    await click(button(r.el, "Meetings"));
    await act(async () => {});
    expect(heading("Meetings")).not.toBeNull();
    expect(r.el.querySelector(".mtg-rows .card-title")?.textContent).toMatch(/^Meeting · .*2026/);
    await click(r.el.querySelector("button[aria-label='Back']"));
    expect(button(r.el, "Meetings")).not.toBeNull();
    await bridge.emit("show-preferences", null);
    expect(heading("Settings")).not.toBeNull();
  }, 30_000);
});

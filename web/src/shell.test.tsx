// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MainApp, MEETINGS_UNAVAILABLE } from "./shell";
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
  it("the menu's Meetings… says the same as Home's Meetings button, from Home or any other screen", async () => {
    const r = await render(<MainApp />);
    unmount = r.unmount;
    await act(async () => {});
    const meetings = button(r.el, "Meetings");
    expect(meetings).not.toBeNull();
    await click(meetings);
    expect(toasts().filter((t) => t === MEETINGS_UNAVAILABLE)).toHaveLength(1);

    // From Settings, the menu's item brings Home back and says it in words.
    await bridge.emit("show-preferences", null);
    expect(button(r.el, "Meetings")).toBeNull();
    await bridge.emit("show-meetings", null);
    expect(button(r.el, "Meetings")).not.toBeNull();
    expect(toasts().filter((t) => t === MEETINGS_UNAVAILABLE)).toHaveLength(2);
  });
});

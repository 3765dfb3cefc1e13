// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MainApp } from "./shell";
import { click, FakeBridge, render } from "./testing";

// The Meetings screen stands in for any screen with a fault in its drawing.
const fault = vi.hoisted(() => ({ on: true }));
vi.mock("./meetings", () => ({
  MeetingsScreen: ({ onBack }: { onBack: () => void }) => {
    if (fault.on) throw new RangeError("invalid language tag: C");
    return (
      <div>
        <h1>Meetings</h1>
        <button onClick={onBack}>Back</button>
      </div>
    );
  },
}));

const button = (el: ParentNode, text: string) =>
  [...el.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;
const heading = (name: string) => [...document.querySelectorAll("h1")].find((h) => h.textContent?.trim() === name) ?? null;

let bridge: FakeBridge;
let unmount: (() => Promise<void>) | null = null;
beforeEach(() => {
  fault.on = true;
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

describe("a screen that fails to draw", () => {
  it("shows its own fault page, never a blank window; Try again and Back to Home lead on", async () => {
    const r = await render(<MainApp />);
    unmount = r.unmount;
    await act(async () => {});
    await click(button(r.el, "Meetings"));
    const page = r.el.querySelector(".screen-fault");
    expect(page?.textContent).toContain("This screen ran into a problem.");
    expect(page?.textContent).toContain("invalid language tag: C");
    expect(console.error).toHaveBeenCalledWith(
      "[window] the meetings screen failed to draw: invalid language tag: C",
      expect.any(String),
    );

    // Home, and every other screen, still draws.
    await click(button(r.el, "Back to Home"));
    expect(r.el.querySelector(".screen-fault")).toBeNull();
    expect(button(r.el, "Meetings")).not.toBeNull();
    await bridge.emit("show-preferences", null);
    expect(heading("Settings")).not.toBeNull();

    // The menu's Meetings… reaches the failing screen again; once the fault is gone, Try again draws it.
    await bridge.emit("show-meetings", null);
    expect(r.el.querySelector(".screen-fault")).not.toBeNull();
    fault.on = false;
    await click(button(r.el, "Try again"));
    expect(heading("Meetings")).not.toBeNull();
    await click(button(r.el, "Back"));
    expect(button(r.el, "Meetings")).not.toBeNull();
  }, 30_000);
});

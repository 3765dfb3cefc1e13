// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setDesktopPlatform } from "./desktopWords";
import { Onboarding, type OnboardingProps } from "./onboarding";
import { ToastProvider, type PermissionsStatus } from "./runtime";
import type { SettingsStoreApi } from "./settingsStore";
import { click, FakeBridge, render } from "./testing";

const store = {
  config: { mode: "cloud", hotkey: "double-control" },
  saveState: "idle",
  set: () => {},
  reload: async () => ({}),
  saveOnboarding: async () => {},
  engineDirty: false,
} as unknown as SettingsStoreApi;

function at(lastStep: string, extra: Partial<OnboardingProps> = {}) {
  const props: OnboardingProps = {
    stored: { version: 6, completed: false, lastStep, skipped: [], completedAt: null, toured: false },
    status: { state: "active", email: "mira@example.com" },
    setStatus: () => {},
    permissions: { microphone: "undetermined", accessibility: "denied" },
    rereadPermissions: () => {},
    hotkey: "double-control",
    store,
    onFinish: async () => {},
    ...extra,
  };
  return (
    <ToastProvider>
      <Onboarding {...props} />
    </ToastProvider>
  );
}

const button = (el: HTMLElement, text: string) =>
  [...el.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;

describe("the setup's steps", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge().install();
  });
  afterEach(() => {
    delete window.__KELVOR_INTERNALS__;
    setDesktopPlatform("macos");
  });

  it.each<[string, PermissionsStatus["microphone"], boolean]>([
    ["no input device: asking changes nothing", "undetermined", true],
    ["the system refused it", "denied", true],
    ["allowed", "granted", false],
  ])("Allow microphone says so when the microphone stays unheard (%s)", async (_, after, warned) => {
    bridge.answers.set("request_microphone_access", async () => ({ microphone: after, accessibility: "denied" }));
    const r = await render(at("microphone"));
    await click(button(r.el, "Allow microphone"));
    expect(bridge.count("request_microphone_access")).toBe(1);
    const toasts = r.el.querySelector(".ui-toasts")?.textContent ?? "";
    expect(toasts.includes("Tovira can’t hear your microphone. Check Microphone in System Settings › Privacy & Security.")).toBe(warned);
    await r.unmount();
  });

  it.each([
    [
      "macos",
      "So Tovira can hear your shortcut in any app and type where your cursor is. Turn on Tovira in System Settings.",
      ["System Settings", "Privacy & Security › Accessibility", "Tovira", "Other apps"],
      "After you turn Tovira on, come back here. This step continues by itself.",
    ],
    // No Linux desktop has a switch per app: it asks for its assistive technologies, one switch for every app.
    [
      "linux",
      "So Tovira can hear your shortcut in any app and type where your cursor is. Turn on assistive technologies in your desktop’s accessibility settings.",
      ["Your desktop’s settings", "Accessibility", "Assistive technologies"],
      "After you turn assistive technologies on, come back here. This step continues by itself.",
    ],
  ])("the accessibility step on %s draws what that desktop asks", async (platform, lead, drawing, help) => {
    setDesktopPlatform(platform);
    const r = await render(at("accessibility"));
    expect(r.el.querySelector(".onb-lead")?.textContent).toBe(lead);
    const ax = r.el.querySelector(".onb-ax")!;
    expect([...ax.querySelectorAll(".onb-ax-bar span, .onb-ax-path, .onb-ax-row > span:first-child")].map((e) => e.textContent)).toEqual(drawing);
    expect(ax.querySelectorAll(".onb-ax-row--hi")).toHaveLength(1);
    expect(r.el.querySelector(".onb-help")?.textContent).toBe(help);
    if (platform === "linux") expect(r.el.textContent).not.toMatch(/Privacy & Security|System Settings|Tovira on\b/);
    await r.unmount();
  });

  it("the last step names the keys the desktop registered for the window, else the Mac's", async () => {
    const linux = await render(at("done", { appInfo: { keys: { openWindow: ["Ctrl", "Shift", "M"] } } }));
    expect(linux.el.querySelector(".onb-lead")?.textContent).toBe(
      "Tovira lives in the menu bar, and Ctrl+Shift+M opens this window again. Next, a quick tour of Home.",
    );
    await linux.unmount();
    const unknown = await render(at("done", { appInfo: { keys: { openWindow: [3] } } }));
    expect(unknown.el.querySelector(".onb-lead")?.textContent).toContain("and ⌘⇧M opens this window again");
    await unknown.unmount();
  });

  it("the last step stays unseen until the keys are known, or the wait is over, so it never rewraps once shown", async () => {
    const hidden = (el: HTMLElement) => (el.querySelector(".onb-done") as HTMLElement).style.visibility === "hidden";
    vi.useFakeTimers();
    try {
      const loading = await render(at("done", { appInfo: null }));
      expect(hidden(loading.el)).toBe(true);
      await act(async () => loading.root.render(at("done", { appInfo: { keys: { openWindow: ["Ctrl", "Shift", "M"] } } })));
      expect(hidden(loading.el)).toBe(false);
      expect(loading.el.querySelector(".onb-lead")?.textContent).toContain("Ctrl+Shift+M");
      await loading.unmount();

      const never = await render(at("done", { appInfo: null }));
      await act(async () => {
        vi.advanceTimersByTime(1400);
      });
      expect(hidden(never.el)).toBe(true);
      await act(async () => {
        vi.advanceTimersByTime(200);
      });
      expect(hidden(never.el)).toBe(false);
      expect(never.el.querySelector(".onb-lead")?.textContent).toContain("⌘⇧M");
      await never.unmount();
    } finally {
      vi.useRealTimers();
    }
  });
});

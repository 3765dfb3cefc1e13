// @vitest-environment jsdom
import { act, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastProvider, type AuthStatus, type PermissionsStatus } from "./runtime";
import { AccountSection, AppearanceSection, PermissionsSection, PrivacySection, SYNC_HELP } from "./settingsSections";
import type { SettingsStoreApi } from "./settingsStore";
import { AdvancedCard, DictationSection } from "./dictation";
import { MainApp } from "./shell";
import { click, FakeBridge, render } from "./testing";

const sectionsButton = (el: ParentNode, text: string) =>
  [...el.querySelectorAll("button")].find((b) => b.textContent?.trim() === text || b.getAttribute("aria-label") === text) ??
  null;
const sectionsToasts = () => [...document.querySelectorAll(".ui-toast span")].map((s) => s.textContent);
const sectionsSettle = () => act(async () => {});
const dialogTitled = (title: string) =>
  [...document.querySelectorAll("dialog")].find((d) => d.querySelector("h2")?.textContent === title) ?? null;

function sectionsStore(config: Record<string, unknown> = {}) {
  const set = vi.fn();
  return { store: { config: { mode: "cloud", ...config }, set } as unknown as SettingsStoreApi, set };
}

let bridge: FakeBridge;
let unmount: (() => Promise<void>) | null = null;
async function show(node: ReactNode) {
  const r = await render(<ToastProvider>{node}</ToastProvider>);
  unmount = r.unmount;
  await sectionsSettle();
  return r.el;
}

beforeEach(() => {
  bridge = new FakeBridge().install();
  localStorage.clear();
  sessionStorage.clear();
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

describe("Permissions", () => {
  it.each([
    ["granted", "Allowed", false],
    ["unsupported", "Open System Settings", true],
    ["denied", "Open System Settings", true],
    ["restricted", "Open System Settings", true],
    ["undetermined", "Open System Settings", true],
  ])("a permission %s shows %s", async (state, text, button) => {
    const el = await show(<PermissionsSection permissions={{ microphone: state, accessibility: state }} />);
    const rows = [...el.querySelectorAll(".card-row")];
    expect(rows).toHaveLength(2);
    for (const row of rows) {
      expect(row.textContent).toContain(text);
      expect(row.querySelector("button") !== null).toBe(button);
    }
  });

  it("a microphone that cannot be opened says so, where the practice recorder says the same", async () => {
    const el = await show(<PermissionsSection permissions={{ microphone: "unsupported", accessibility: "granted" }} />);
    const mic = el.querySelectorAll(".card-row")[0];
    expect(mic.textContent).toContain(
      "Tovira can’t open your microphone. Check that one is connected and chosen as the input in System Settings.",
    );
    expect(mic.textContent).not.toContain("Not needed");
    await click(sectionsButton(el, "Allow Microphone"));
    expect(bridge.calls.at(-1)?.args).toEqual({ pane: "microphone" });
  });

  it("shows no control while the states are unknown", async () => {
    const el = await show(<PermissionsSection permissions={null} />);
    expect(el.querySelectorAll("button, .ui-chip")).toHaveLength(0);
  });

  it("asks for the Accessibility prompt, then opens the desktop's settings at that pane; a failure is said", async () => {
    bridge.answers.set("request_accessibility_prompt", async () => Promise.reject("no prompt here"));
    bridge.answers.set("open_system_settings", async () => Promise.reject("could not open System Settings"));
    const permissions: PermissionsStatus = { microphone: "granted", accessibility: "denied" };
    const el = await show(<PermissionsSection permissions={permissions} />);
    await click(sectionsButton(el, "Allow Accessibility"));
    await sectionsSettle();
    const cmds = bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:"));
    expect(cmds).toEqual(["request_accessibility_prompt", "open_system_settings"]);
    expect(bridge.calls.at(-1)?.args).toEqual({ pane: "accessibility" });
    expect(sectionsToasts()).toEqual(["Couldn’t open System Settings. could not open System Settings"]);
  });
});

describe("Dictation", () => {
  it("lists its rows in order, with no clean-up level among them", async () => {
    const { store } = sectionsStore({ languages: ["en"], silenceAutoStop: false });
    const el = await show(<DictationSection store={store} />);
    const titles = [...el.querySelectorAll(".card-row .card-title")].map((t) => t.textContent);
    expect(titles.slice(0, 3)).toEqual(["Languages you speak", "Auto-translate", "Back where I started"]);
    expect(titles.at(-1)).toBe("Continue a recent dictation");
    expect(el.textContent).not.toContain("Clean-up");
  });
});

describe("Appearance", () => {
  it("the theme choice is applied and kept; the idle bar switch writes showIdleBar", async () => {
    const { store, set } = sectionsStore({ showIdleBar: false });
    const el = await show(<AppearanceSection store={store} />);
    const dark = [...el.querySelectorAll('[role="radio"]')].find((r) => r.textContent?.includes("Dark"));
    await click(dark ?? null);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(localStorage.getItem("kelvor-theme")).toBe("dark");
    expect(dark?.getAttribute("aria-checked")).toBe("true");

    const bar = el.querySelector<HTMLInputElement>('input[aria-label="Show Tovira bar when idle"]');
    expect(bar?.checked).toBe(false);
    await click(bar);
    expect(set).toHaveBeenCalledWith("showIdleBar", true);
  });
});

describe("Account", () => {
  const active: AuthStatus = { state: "active", email: "mira@example.com", emailVerified: true };

  it.each([
    // The sign-out went through: the program is signed out.
    { logout: "ok", native: { state: "loggedOut" }, status: { state: "loggedOut" }, toasts: ["Signed out."] },
    // The program answered but is still signed in (a sign-in came in between).
    { logout: "ok", native: active, status: active, toasts: [] },
    // It failed: the reason shows and the page takes the program's state.
    { logout: "fail", native: active, status: active, toasts: ["offline"] },
    { logout: "fail", native: { state: "loggedOut" }, status: { state: "loggedOut" }, toasts: ["offline"] },
    // Neither answered: the reason shows and nothing else changes.
    { logout: "fail", native: null, status: null, toasts: ["offline"] },
  ])("signing out ($logout, the program then $native.state): $toasts", async ({ logout, native, status, toasts }) => {
    bridge.answers.set("auth_me", async () => ({ devices: [] }));
    bridge.answers.set("auth_logout", async () =>
      logout === "ok" ? null : Promise.reject({ kind: "network", message: "offline" }),
    );
    bridge.answers.set("auth_status", async () => (native ? native : Promise.reject("the application is still starting")));
    const setStatus = vi.fn();
    const el = await show(<AccountSection status={active} setStatus={setStatus} appInfo={null} />);
    await click(sectionsButton(el, "Sign out of this Mac"));
    await sectionsSettle();
    await sectionsSettle();
    if (status) expect(setStatus).toHaveBeenCalledWith(status);
    else expect(setStatus).not.toHaveBeenCalled();
    expect(setStatus.mock.calls.length).toBeLessThanOrEqual(1);
    expect(sectionsToasts()).toEqual(toasts);
  });

  it("lists the devices: the current one marked, a nameless one by its platform; signing one out lists them again", async () => {
    let devices = [
      { id: "a", name: "Desk", platform: "linux", current: true },
      { id: "b", name: "", platform: "macos", current: false, lastSeenAt: null },
    ];
    bridge.answers.set("auth_me", async () => ({ devices }));
    bridge.answers.set("auth_deactivate_device", async (args) => {
      devices = devices.filter((d) => d.id !== args.deviceId);
      return null;
    });
    const el = await show(<AccountSection status={active} setStatus={() => {}} appInfo={null} />);
    const titles = () => [...el.querySelectorAll(".st-group .card-title")].map((t) => t.textContent);
    expect(titles()).toEqual(["Desk", "macos"]);
    expect(el.querySelector(".st-group")?.textContent).toContain("This Mac");
    await click(sectionsButton(el, "Sign out macos"));
    await sectionsSettle();
    expect(bridge.calls.find((c) => c.cmd === "auth_deactivate_device")?.args).toEqual({ deviceId: "b" });
    expect(titles()).toEqual(["Desk"]);
    expect(sectionsToasts()).toEqual(["Signed out that device."]);
  });

  it("offers to resend the email only for an unconfirmed address", async () => {
    bridge.answers.set("auth_me", async () => ({ devices: [] }));
    bridge.answers.set("auth_resend_verification", async () => null);
    const el = await show(
      <AccountSection status={{ ...active, emailVerified: false }} setStatus={() => {}} appInfo={null} />,
    );
    await click(sectionsButton(el, "Resend the email"));
    await sectionsSettle();
    expect(sectionsToasts()).toEqual(["Sent. Check your inbox."]);
    expect(el.textContent).toContain(SYNC_HELP);

    await unmount?.();
    const confirmed = await show(<AccountSection status={active} setStatus={() => {}} appInfo={null} />);
    expect(sectionsButton(confirmed, "Resend the email")).toBeNull();
  });

  it("Sync now runs one pass at a time and tells how it ended", async () => {
    bridge.answers.set("auth_me", async () => ({ devices: [] }));
    let finish: (v: unknown) => void = () => {};
    bridge.answers.set("sync_now", () => new Promise((resolve) => (finish = resolve)));
    const el = await show(<AccountSection status={active} setStatus={() => {}} appInfo={null} />);
    await click(sectionsButton(el, "Sync now"));
    expect(sectionsButton(el, "Sync now")?.disabled).toBe(true);
    await click(sectionsButton(el, "Sync now"));
    expect(bridge.count("sync_now")).toBe(1);
    await act(async () => finish("pushed local config"));
    await sectionsSettle();
    expect(sectionsToasts()).toEqual(["Synced."]);
    expect(sectionsButton(el, "Sync now")?.disabled).toBe(false);

    bridge.answers.set("sync_now", async () => {
      throw "sync pull failed: HTTP 503 Service Unavailable";
    });
    await click(sectionsButton(el, "Sync now"));
    await sectionsSettle();
    expect(sectionsToasts()).toContain("Couldn’t sync. sync pull failed: HTTP 503 Service Unavailable");
  });

  it("offers to resend the email when the platform says the address is unconfirmed, though the status is older", async () => {
    bridge.answers.set("auth_me", async () => ({ email: "mira@example.com", emailVerified: false, devices: [] }));
    const el = await show(<AccountSection status={active} setStatus={() => {}} appInfo={null} />);
    expect(el.textContent).toContain("Confirm your email to use Cloud.");
    expect(sectionsButton(el, "Resend the email")).not.toBeNull();
  });

  it("deletes the account only after 'delete' is typed; a failure keeps the user signed in", async () => {
    bridge.answers.set("auth_me", async () => ({ devices: [] }));
    bridge.answers.set("auth_delete_account", async () => Promise.reject({ kind: "server", message: "Try later." }));
    const setStatus = vi.fn();
    const el = await show(<AccountSection status={active} setStatus={setStatus} appInfo={null} />);
    await click(sectionsButton(el, "Delete account"));
    const dialog = dialogTitled("Delete your account?")!;
    const confirm = [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Delete account")!;
    expect(confirm.disabled).toBe(true);
    const field = dialog.querySelector("input")!;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(field, "  Delete ");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(confirm.disabled).toBe(false);
    await click(confirm);
    await sectionsSettle();
    expect(bridge.count("auth_delete_account")).toBe(1);
    expect(setStatus).not.toHaveBeenCalled();
    expect(sectionsToasts()).toEqual(["Couldn’t delete your account. Try later."]);
  });
});

describe("Privacy", () => {
  it("deletes after confirmation, shows the program's sentence and reads the usage again; a failure is said", async () => {
    let usage = { dictations: 3, dictationLogBytes: 2048, audioFiles: 2, audioBytes: 4096, dataDir: "/x" };
    bridge.answers.set("get_data_usage", async () => usage);
    let fail = false;
    bridge.answers.set("clear_history_and_recordings", async (args) => {
      if (fail) return Promise.reject("history.json: read-only file system");
      usage = { ...usage, audioFiles: 0, audioBytes: 0 };
      return `Deleted 2 recordings (${args.scope}).`;
    });
    const { store } = sectionsStore();
    const el = await show(<PrivacySection store={store} />);
    expect(el.textContent).toContain("3 dictations and 2 recordings, 6 KB");
    await click(sectionsButton(el, "Delete recordings…"));
    const dialog = dialogTitled("Delete all your recordings?")!;
    expect(dialog).not.toBeNull();
    await click([...dialog.querySelectorAll("button")].find((b) => b.textContent === "Delete")!);
    await sectionsSettle();
    expect(bridge.calls.find((c) => c.cmd === "clear_history_and_recordings")?.args).toEqual({ scope: "recordings" });
    expect(sectionsToasts()).toEqual(["Deleted 2 recordings (recordings)."]);
    expect(el.textContent).toContain("3 dictations and 0 recordings, 2 KB");

    fail = true;
    await click(sectionsButton(el, "Delete everything…"));
    await click([...dialogTitled("Delete all your dictations and recordings?")!.querySelectorAll("button")].find((b) => b.textContent === "Delete")!);
    await sectionsSettle();
    expect(sectionsToasts().at(-1)).toBe("Couldn’t delete them. history.json: read-only file system");
  });

  it("Cancel deletes nothing; the retention menu writes a number of days", async () => {
    bridge.answers.set("get_data_usage", async () => Promise.reject("no folder"));
    const { store, set } = sectionsStore({ historyRetentionDays: 0, keepRecordings: false });
    const el = await show(<PrivacySection store={store} />);
    await click(sectionsButton(el, "Delete everything…"));
    await click([...dialogTitled("Delete all your dictations and recordings?")!.querySelectorAll("button")].find((b) => b.textContent === "Cancel")!);
    expect(bridge.count("clear_history_and_recordings")).toBe(0);

    await click(sectionsButton(el, "Keep history for: Forever"));
    await click([...el.querySelectorAll('[role="option"]')].find((o) => o.textContent === "90 days") ?? null);
    expect(set).toHaveBeenCalledWith("historyRetentionDays", 90);
  });
});

describe("Settings reached from elsewhere", () => {
  beforeEach(() => {
    bridge.answers.set("auth_status", async () => ({ state: "active", email: "mira@example.com", emailVerified: true }));
    bridge.answers.set("get_config", async () => ({
      mode: "cloud",
      hotkey: "double-control",
      showIdleBar: false,
      onboarding: { version: 6, completed: true, lastStep: "done", skipped: [], toured: true },
    }));
    bridge.answers.set("get_permissions_status", async () => ({ microphone: "granted", accessibility: "denied" }));
    bridge.answers.set("get_app_info", async () => ({ isProd: true }));
    bridge.answers.set("get_recent_dictations", async () => []);
    bridge.answers.set("get_data_usage", async () => ({ dictations: 0, dictationLogBytes: 0, audioFiles: 0, audioBytes: 0 }));
    bridge.answers.set("auth_me", async () => ({ devices: [] }));
  });

  async function app() {
    const r = await render(<MainApp />);
    unmount = r.unmount;
    await sectionsSettle();
    return r.el;
  }

  it("the menu's Delete Dictations and Recordings… opens Settings with its confirmation", async () => {
    const el = await app();
    await bridge.emit("tray-clear-data", null);
    await sectionsSettle();
    expect(el.querySelector("#settings-privacy")).not.toBeNull();
    const dialog = dialogTitled("Delete all your dictations and recordings?");
    expect(dialog).not.toBeNull();
    bridge.answers.set("clear_history_and_recordings", async () => "Deleted 0 dictations.");
    await click([...dialog!.querySelectorAll("button")].find((b) => b.textContent === "Delete")!);
    await sectionsSettle();
    expect(bridge.calls.find((c) => c.cmd === "clear_history_and_recordings")?.args).toEqual({ scope: "all" });
  });

  it("Home's Fix banner and account chip land on sections that can do what they say", async () => {
    const el = await app();
    await click(sectionsButton(el, "Fix"));
    expect(sectionsButton(el, "Allow Accessibility")).not.toBeNull();
    await click(sectionsButton(el, "Back"));
    await click(el.querySelector(".home-account"));
    expect(el.querySelector("#settings-account")).not.toBeNull();
    expect(sectionsButton(el, "Sign out of this Mac")).not.toBeNull();
    // The bar turned off from its own menu can be turned on again here.
    const bar = el.querySelector<HTMLInputElement>('input[aria-label="Show Tovira bar when idle"]');
    expect(bar?.checked).toBe(false);
  });
});

describe("Advanced › Shortcuts", () => {
  it("the meeting helper's shortcut row is disabled with the helper's refusal where it cannot hide", async () => {
    const why = "The meeting helper couldn’t hide itself from screen sharing, so it didn’t open.";
    for (const [answer, disabled] of [
      [{ helperUnavailable: why }, true],
      [{ helperUnavailable: null }, false],
    ] as const) {
      bridge.answers.set("meeting_capabilities", async () => answer);
      const { store } = sectionsStore({ meetingHelperHotkey: "CommandOrControl+Shift+H" });
      const el = await show(<AdvancedCard store={store} status={null} open isProd={false} onReplayTour={() => {}} />);
      await sectionsSettle();
      const record = sectionsButton(el, "Meeting helper shortcut: Record") as HTMLButtonElement;
      const row = record.closest(".card-row")!;
      expect(record.disabled).toBe(disabled);
      expect((sectionsButton(el, "Meeting helper shortcut: Clear") as HTMLButtonElement).disabled).toBe(disabled);
      expect(row.textContent?.includes(why)).toBe(disabled);
      expect((sectionsButton(el, "Polish shortcut: Record") as HTMLButtonElement).disabled).toBe(false);
      await unmount?.();
      unmount = null;
    }
  });
});

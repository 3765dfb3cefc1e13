// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WorkAnimation } from "./demo";
import { HomeScreen, RecentDictations, type HomeScreenProps } from "./home";
import { ToastProvider, type PermissionsStatus } from "./runtime";
import type { SettingsStoreApi } from "./settingsStore";
import { click, FakeBridge, render as mount } from "./testing";
import { GuidedTour } from "./tour";

function makeStore(config: Record<string, unknown> = {}) {
  const store = {
    config: { mode: "cloud", hotkey: "double-control", ...config },
    saveState: "idle",
    set: vi.fn((k: string, v: unknown) => {
      store.config = { ...store.config, [k]: v };
    }),
    reload: async () => ({}),
    saveOnboarding: async () => {},
    engineDirty: false,
  };
  return store as unknown as SettingsStoreApi & { set: ReturnType<typeof vi.fn> };
}

const button = (el: ParentNode, text: string) =>
  [...el.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;
const toasts = () => [...document.querySelectorAll(".ui-toast span")].map((s) => s.textContent);
const key = async (k: string, init: KeyboardEventInit = {}, target: EventTarget = window) => {
  await act(async () => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, ...init }));
  });
};

// Every test's tree is unmounted after it: a demo left running would keep
// asking for animation frames in the next test.
const mounted: Array<() => Promise<void>> = [];
async function render(node: React.ReactNode) {
  const r = await mount(node);
  mounted.push(r.unmount);
  return r;
}

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge().install();
  localStorage.clear();
});
afterEach(async () => {
  for (const u of mounted.splice(0)) await u();
  delete window.__KELVOR_INTERNALS__;
  vi.useRealTimers();
  document.body.innerHTML = "";
});

describe("recent dictations", () => {
  it("a failed load offers Try again; the retry shows the list; a history change reloads it", async () => {
    let list: string[] | null = null;
    bridge.answers.set("get_recent_dictations", async (a) => {
      expect(a).toEqual({ limit: 8 });
      return list ?? Promise.reject("history unreadable");
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { el } = await render(
      <ToastProvider>
        <RecentDictations />
      </ToastProvider>,
    );
    expect(el.textContent).toBe("Couldn’t load your dictations. Try again");
    expect(warn).toHaveBeenCalled();
    list = [];
    await click(button(el, "Try again"));
    expect(el.textContent).toBe("Your dictations will appear here.");
    list = ["second", "first"];
    await bridge.emit("history-changed", null);
    expect([...el.querySelectorAll(".home-recent-text")].map((e) => e.textContent)).toEqual(["second", "first"]);
    // A later failure keeps the list on screen.
    list = null;
    await bridge.emit("history-changed", null);
    expect(el.querySelectorAll(".home-recent-item")).toHaveLength(2);
    warn.mockRestore();
  });

  it("a copy shows Copied for 1400 ms on that item, a later copy moves it; a failure is a toast", async () => {
    vi.useFakeTimers();
    bridge.answers.set("get_recent_dictations", async () => ["one", "two"]);
    bridge.answers.set("copy_recent_dictation", async (a) =>
      a.text === "two" ? Promise.reject("That text is no longer in your recent dictations.") : null,
    );
    const { el } = await render(
      <ToastProvider>
        <RecentDictations />
      </ToastProvider>,
    );
    const labels = () => [...el.querySelectorAll(".home-recent-copy")].map((e) => e.textContent);
    const items = el.querySelectorAll(".home-recent-item");
    await click(items[0]);
    expect(labels()).toEqual(["Copied", "Copy"]);
    await act(async () => vi.advanceTimersByTime(1000));
    await click(items[1]);
    expect(toasts()).toEqual(["That text is no longer in your recent dictations."]);
    expect(labels()).toEqual(["Copied", "Copy"]);
    await act(async () => vi.advanceTimersByTime(400));
    expect(labels()).toEqual(["Copy", "Copy"]);
  });
});

function homeProps(extra: Partial<HomeScreenProps> = {}): HomeScreenProps {
  return {
    hotkey: "double-control",
    permissions: { microphone: "granted", accessibility: "granted" },
    status: { state: "active", email: "mira@example.com" },
    store: makeStore(),
    onSettings: vi.fn(),
    onMeetings: vi.fn(),
    onMode: vi.fn(),
    onPermissions: vi.fn(),
    touring: false,
    onTourClose: vi.fn(),
    ...extra,
  };
}

describe("Home", () => {
  it("opens the stored playground mode, keeps a new one, and the chip and banners lead to Settings", async () => {
    localStorage.setItem("kelvor.home.mode", "styles");
    bridge.answers.set("get_recent_dictations", async () => []);
    const p = homeProps({ permissions: { microphone: "denied", accessibility: "granted" } });
    const { el } = await render(
      <ToastProvider>
        <HomeScreen {...p} />
      </ToastProvider>,
    );
    expect(el.querySelector(".pg-mode--on")?.textContent).toBe("Tone & Polish");
    await click(el.querySelector('input[aria-label="Features"]'));
    expect(localStorage.getItem("kelvor.home.mode")).toBe("features");
    // Digits choose a mode, but not while typing.
    await key("1");
    expect(localStorage.getItem("kelvor.home.mode")).toBe("dictate");
    await key("3", {}, el.querySelector("textarea")!);
    expect(localStorage.getItem("kelvor.home.mode")).toBe("dictate");

    expect(el.querySelector(".ui-banner")?.textContent).toBe("Tovira can’t hear you. Turn on Microphone for Tovira.Fix");
    await click(button(el, "Fix"));
    expect(p.onPermissions).toHaveBeenCalled();
    await click(el.querySelector(".home-account"));
    expect(p.onSettings).toHaveBeenCalledWith("account");
  });

  it("a failed dictation shows its banner until the next status; a download shows its strip and can be cancelled", async () => {
    bridge.answers.set("get_recent_dictations", async () => []);
    bridge.answers.set("cancel_download", async () => Promise.reject("cancel_download is not available yet"));
    const { el } = await render(
      <ToastProvider>
        <HomeScreen {...homeProps()} />
      </ToastProvider>,
    );
    await bridge.emit("status-changed", "error");
    expect(el.querySelector(".ui-banner--danger")?.textContent).toBe(
      "That dictation couldn’t finish. Press the shortcut to try again.",
    );
    await bridge.emit("status-changed", "listening");
    expect(el.querySelector(".ui-banner--danger")).toBeNull();

    await bridge.emit("model-download-start", null);
    expect(el.querySelector(".home-download")?.textContent).toBe("Downloading the speech model. This happens onceCancel");
    expect(el.querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow")).toBeNull();
    await bridge.emit("model-download-progress", { downloaded: 50, total: 200 });
    expect(el.querySelector(".home-download .ui-help")?.textContent).toBe("Downloading the speech model. This happens once · 25%");
    await click(button(el, "Cancel"));
    expect(toasts()).toEqual(["cancel_download is not available yet"]);
    await bridge.emit("model-download-cancelled", null);
    expect(el.querySelector(".home-download")).toBeNull();
  });

  it("a failed download says why until it is dismissed or the next one starts; a preparation's end clears the strip", async () => {
    bridge.answers.set("get_recent_dictations", async () => []);
    const { el } = await render(
      <ToastProvider>
        <HomeScreen {...homeProps()} />
      </ToastProvider>,
    );
    const warning = () => el.querySelector(".ui-banner--warning")?.textContent ?? null;
    await bridge.emit("model-download-start", "ggml-base.bin");
    await bridge.emit("model-download-failed", "Download failed: No space left on device (os error 28)");
    expect(el.querySelector(".home-download")).toBeNull();
    expect(warning()).toBe("The speech model couldn’t be downloaded: No space left on device (os error 28).Dismiss");
    await click(button(el, "Dismiss"));
    expect(warning()).toBeNull();

    // A preparation's download ends with its status alone, the reason in "detail".
    await bridge.emit("model-download-start", "ggml-base.bin");
    await bridge.emit("model-download-progress", { downloaded: 50, total: 200 });
    await bridge.emit("model-prepare-status", { id: "ggml-base.bin", role: "final", stage: "failed", detail: "disk full" });
    expect(el.querySelector(".home-download")).toBeNull();
    expect(warning()).toBe("The speech model couldn’t be downloaded: disk full.Dismiss");
    await bridge.emit("model-download-start", "ggml-base.bin");
    expect(warning()).toBeNull();
    await bridge.emit("model-prepare-status", { id: "ggml-base.bin", role: "final", stage: "ready" });
    expect(el.querySelector(".home-download")).toBeNull();
    expect(warning()).toBeNull();
  });
});

function tour(permissions: PermissionsStatus, store = makeStore(), onStep = vi.fn(), onClose = vi.fn()) {
  return {
    store,
    onStep,
    onClose,
    node: (
      <ToastProvider>
        <button data-tour="settings">Settings</button>
        <GuidedTour store={store} permissions={permissions} onClose={onClose} onStep={onStep} />
      </ToastProvider>
    ),
  };
}

describe("the guided tour", () => {
  const dots = (el: HTMLElement) => el.querySelector(".tour-dots")?.getAttribute("aria-label");

  it("moves with the arrow keys, not with auto-repeat, modifiers or keys typed inside its control", async () => {
    const t = tour({ microphone: "granted", accessibility: "denied" });
    const { el } = await render(t.node);
    expect(dots(el)).toBe("Step 1 of 13");
    expect(t.onStep.mock.calls.map((c) => c[0])).toEqual(["shortcut"]);
    await key("ArrowRight", {}, el.querySelector(".tour-control button")!);
    await key("ArrowRight", { repeat: true });
    await key("ArrowRight", { ctrlKey: true });
    await key("ArrowRight", { altKey: true });
    expect(dots(el)).toBe("Step 1 of 13");
    await key("ArrowRight");
    expect(dots(el)).toBe("Step 2 of 13");
    expect(el.querySelector("#tour-heading")?.textContent).toBe("Finish turning Tovira on");
    expect(el.querySelector("#tour-line")?.textContent).toMatch(/^Accessibility is still off/);
    expect(document.activeElement).toBe(button(el, "Next"));
    await key("ArrowLeft");
    await key("ArrowLeft");
    expect(dots(el)).toBe("Step 1 of 13");
    expect(t.onStep.mock.calls.map((c) => c[0])).toEqual(["shortcut", "access", "shortcut"]);
  });

  it("reads Keep ⌃⌃ until the shortcut changes, and Escape closes it with the focus on Settings", async () => {
    const t = tour({ microphone: "granted", accessibility: "granted" });
    const { el, root } = await render(t.node);
    expect(dots(el)).toBe("Step 1 of 15");
    expect(el.querySelector(".tour-next")?.textContent).toBe("Keep ⌃⌃");
    t.store.set("hotkey", "combo:Control+Space");
    await act(async () =>
      root.render(
        <ToastProvider>
          <button data-tour="settings">Settings</button>
          <GuidedTour store={{ ...t.store }} permissions={{ microphone: "granted", accessibility: "granted" }} onClose={t.onClose} onStep={t.onStep} />
        </ToastProvider>,
      ),
    );
    expect(el.querySelector(".tour-next")?.textContent).toBe("Next");
    await act(async () => {
      el.querySelector("dialog")!.dispatchEvent(new Event("cancel", { cancelable: true }));
    });
    expect(t.onClose).toHaveBeenCalledTimes(1);
    expect(document.activeElement?.textContent).toBe("Settings");
  });

  it("walks to the last step, which says Got it, has no Skip and closes the tour", async () => {
    const t = tour({ microphone: "undetermined", accessibility: "granted" });
    const { el } = await render(t.node);
    for (let i = 1; i < 16; i++) await click(el.querySelector(".tour-next"));
    expect(dots(el)).toBe("Step 16 of 16");
    expect(el.querySelector("#tour-heading")?.textContent).toBe("Dictate anywhere, without stopping");
    expect(button(el, "Skip")).toBeNull();
    expect(el.querySelector(".tour-note")?.textContent).toBe("Replay this tour any time from Settings.");
    expect(t.onStep.mock.calls.map((c) => c[0])).toContain("styles");
    await click(button(el, "Got it"));
    expect(t.onClose).toHaveBeenCalledTimes(1);
  });

  it("a step whose element is not drawn yet is centred, and placed with its arrow once the element appears", async () => {
    const t = tour({ microphone: "granted", accessibility: "granted" });
    const { el } = await render(t.node);
    await click(el.querySelector(".tour-next"));
    expect(el.querySelector("dialog")?.dataset.step).toBe("try");
    expect(el.querySelector(".tour-panel--center")).not.toBeNull();
    expect(el.querySelector(".tour-arrow")).toBeNull();
    const anchor = document.createElement("div");
    anchor.dataset.tour = "try";
    anchor.getBoundingClientRect = () => ({ left: 100, top: 80, width: 200, height: 40, right: 300, bottom: 120 }) as DOMRect;
    anchor.scrollIntoView = vi.fn();
    await act(async () => {
      document.body.appendChild(anchor);
      await new Promise((r) => setTimeout(r, 50));
    });
    const panel = el.querySelector<HTMLElement>(".tour-panel")!;
    expect(panel.className).toContain("tour-panel--below");
    // 120 + 6 of padding + 100 of gap.
    expect(panel.style.top).toBe("226px");
    expect(el.querySelector(".tour-arrow")).not.toBeNull();
    expect(anchor.scrollIntoView).toHaveBeenCalledWith({ block: "nearest" });
  });

  it("its controls change the settings through the store", async () => {
    const store = makeStore({ silenceAutoStop: true, continuationEnabled: true });
    const t = tour({ microphone: "granted", accessibility: "granted" }, store);
    const { el } = await render(t.node);
    const goTo = async (heading: string) => {
      for (let i = 0; i < 16 && el.querySelector("#tour-heading")?.textContent !== heading; i++)
        await click(el.querySelector(".tour-next"));
    };
    await goTo("Talk while you work");
    await click(el.querySelector('.tour-control input[type="radio"]:not(:checked)'));
    await goTo("Take your time");
    await click(el.querySelector('.tour-control input[type="radio"]:not(:checked)'));
    await goTo("Pick up where you left off");
    await click(el.querySelector('.tour-control input[role="switch"]'));
    expect(store.set.mock.calls).toEqual([
      ["writeTarget", "here"],
      ["silenceAutoStop", false],
      ["continuationEnabled", false],
    ]);
  });
});

describe("the demo clock", () => {
  it("with reduced motion draws the still frame and asks for no animation frames", async () => {
    const media = { matches: true, addEventListener: vi.fn(), removeEventListener: vi.fn() };
    vi.stubGlobal("matchMedia", vi.fn(() => media));
    const raf = vi.spyOn(window, "requestAnimationFrame");
    const { el, unmount } = await mount(<WorkAnimation hotkey="hold-option" />);
    const root = el.querySelector<HTMLElement>(".kelvor-work-animation")!;
    expect(root.dataset).toMatchObject({ still: "true", phase: "4", listening: "false", speaking: "false" });
    expect(root.querySelector(".ma-main-text")?.textContent).toBe("Let’s move the launch to Tuesday");
    expect(root.style.getPropertyValue("--ma-key1")).toBe('"⌥"');
    expect(root.style.getPropertyValue("--ma-key2")).toBe('"⌥"');
    expect(raf).not.toHaveBeenCalled();
    await unmount();
    expect(media.removeEventListener).toHaveBeenCalled();
    vi.unstubAllGlobals();
  });

  it("counts only visible time: a frame after a pause does not jump", async () => {
    vi.stubGlobal("matchMedia", vi.fn(() => ({ matches: false, addEventListener() {}, removeEventListener() {} })));
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => frames.push(cb));
    vi.spyOn(window, "cancelAnimationFrame").mockImplementation(() => {});
    const { el } = await render(<WorkAnimation hotkey="double-control" />);
    const root = el.querySelector<HTMLElement>(".kelvor-work-animation")!;
    const step = async (now: number) => act(async () => frames.shift()!(now));
    await step(1000); // the first frame only remembers its time
    await step(3000); // 2 s in: phase 1
    expect(root.dataset.phase).toBe("1");
    // Hidden for a minute: the time between does not count.
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    await act(async () => document.dispatchEvent(new Event("visibilitychange")));
    await step(30000);
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    await act(async () => document.dispatchEvent(new Event("visibilitychange")));
    await step(63000);
    await step(63900); // 2.9 s in
    expect(root.dataset.phase).toBe("2");
    expect(root.querySelector(".ma-bubble-text")?.textContent).toBe("Let’s move the l");
    delete (document as { visibilityState?: unknown }).visibilityState;
    vi.unstubAllGlobals();
  });
});

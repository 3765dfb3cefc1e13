// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setDesktopPlatform } from "./desktopWords";
import {
  authErrorText,
  formatBytes,
  formatCount,
  formatDataUsage,
  relativeDay,
  ToastProvider,
  toastKind,
  useEvent,
  useToast,
  withTimeout,
} from "./runtime";

describe("formatting", () => {
  it.each([
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [1073741824, "1.00 GB"],
  ])("formatBytes(%i)", (n, text) => expect(formatBytes(n)).toBe(text));

  it("counts, data usage and days", () => {
    expect(formatCount(1, "dictation", "dictations")).toBe("1 dictation");
    expect(formatCount(0, "dictation", "dictations")).toBe("0 dictations");
    expect(formatCount(12345, "dictation", "dictations")).toBe("12,345 dictations");
    expect(formatDataUsage({ dictations: 0, audioFiles: 0, audioBytes: 0, dictationLogBytes: 900 })).toBe("Nothing yet.");
    expect(formatDataUsage({ dictations: 2, audioFiles: 1, audioBytes: 1000, dictationLogBytes: 48 })).toBe(
      "2 dictations and 1 recording, 1 KB",
    );
    const now = Date.parse("2026-12-14T12:00:00Z");
    expect(relativeDay("2026-12-13T13:00:00Z", now)).toBe("today");
    expect(relativeDay("2026-12-13T11:00:00Z", now)).toBe("yesterday");
    expect(relativeDay("2026-12-10T11:00:00Z", now)).toBe("4 days ago");
    expect(relativeDay("not a time", now)).toBe("");
  });
});

describe("error texts", () => {
  it.each([
    [{ kind: "device_limit", message: "x" }, "You’re already signed in on 3 devices."],
    [{ kind: "not_logged_in", message: "x" }, "You’re signed out. Sign in again."],
    [{ kind: "server", message: "The platform is down." }, "The platform is down."],
    ["plain sentence", "plain sentence"],
    [new Error("the model check did not answer"), "the model check did not answer"],
    [42, "Something went wrong. Try again."],
    [null, "Something went wrong. Try again."],
  ])("authErrorText(%j)", (value, text) => expect(authErrorText(value)).toBe(text));

  it.each([
    ["✓ Copied", "success"],
    ["⚠ Microphone busy", "warning"],
    ["Paste ERROR in Notes", "error"],
    ["Dictionary synced", "info"],
  ])("native toast %j is %s", (text, kind) => expect(toastKind(text)).toBe(kind));
});

describe("withTimeout", () => {
  afterEach(() => vi.useRealTimers());
  it("rejects with the description after the time and drops the late answer", async () => {
    vi.useFakeTimers();
    let answer!: (v: number) => void;
    const raced = withTimeout(new Promise<number>((r) => (answer = r)), 10000, "the model check");
    const seen = raced.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(10000);
    answer(1);
    expect(await seen).toBe("the model check did not answer");
    await expect(withTimeout(Promise.resolve(7), 10000, "x")).resolves.toBe(7);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("useEvent", () => {
  it("unsubscribes a listener whose registration arrives after the component is gone", async () => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    let registered!: (id: number) => void;
    const calls: string[] = [];
    window.__KELVOR_INTERNALS__ = {
      transformCallback: () => 1,
      invoke: (cmd: string) => {
        calls.push(cmd);
        if (cmd === "plugin:event|listen") return new Promise((r) => (registered = r));
        return Promise.resolve(null);
      },
    };
    function Probe() {
      useEvent("config-changed", () => {});
      return null;
    }
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<Probe />));
    await act(async () => root.unmount());
    registered(5);
    await act(async () => {});
    expect(calls).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
    delete window.__KELVOR_INTERNALS__;
  });
});

describe("toasts", () => {
  afterEach(() => setDesktopPlatform("macos"));

  it("a toast, a page's or the program's, names this desktop", async () => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    setDesktopPlatform("linux");
    let show!: ReturnType<typeof useToast>;
    function Probe() {
      show = useToast();
      return null;
    }
    const el = document.createElement("div");
    const root = createRoot(el);
    await act(async () =>
      root.render(
        <ToastProvider>
          <Probe />
        </ToastProvider>,
      ),
    );
    await act(async () => show("⚠ Couldn’t type it here. It’s on your clipboard: press ⌘V.", "warning"));
    expect(el.querySelector(".ui-toast span")?.textContent).toBe("⚠ Couldn’t type it here. It’s on your clipboard: press Ctrl+V.");
    await act(async () => root.unmount());
  });
});

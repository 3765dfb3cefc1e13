// @vitest-environment jsdom
import { act, useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setDesktopPlatform } from "./desktopWords";
import { formatClock, levelFill, RecorderPanel, usePracticeRecorder, type PracticeRecorder } from "./practiceRecorder";
import { click, deferred, FakeBridge, render } from "./testing";

const button = (el: ParentNode, text: string) =>
  [...el.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text) ?? null;
const buttons = (el: ParentNode) => [...el.querySelectorAll("button")].map((b) => b.textContent?.trim());
const settle = () => act(async () => {});

let bridge: FakeBridge;
let unmount: (() => Promise<void>) | null = null;
beforeEach(() => {
  bridge = new FakeBridge().install();
  bridge.answers.set("get_permissions_status", async () => ({ microphone: "granted", accessibility: "granted" }));
  bridge.answers.set("practice_record_start", async () => null);
  bridge.answers.set("practice_record_pause", async () => null);
  bridge.answers.set("practice_record_stop", async () => 3.5);
  bridge.answers.set("practice_record_discard", async () => null);
});
afterEach(async () => {
  await unmount?.();
  unmount = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

let rec: PracticeRecorder;
function Host({ stopped }: { stopped?: string }) {
  const r = usePracticeRecorder();
  useEffect(() => {
    rec = r;
  });
  return <RecorderPanel recorder={r} stopped={stopped ? <button type="button">{stopped}</button> : undefined} />;
}

async function mount(stopped?: string) {
  const r = await render(<Host stopped={stopped} />);
  unmount = r.unmount;
  await settle();
  return r.el;
}

describe("formatClock and levelFill", () => {
  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [61, "1:01"],
    [600, "10:00"],
    [-3, "0:00"],
    [Number.NaN, "0:00"],
  ])("formatClock(%s) is %s", (s, text) => expect(formatClock(s)).toBe(text));

  it.each([
    [0, 0],
    [0.1, 0.4],
    [0.25, 1],
    [0.3, 1],
    [-1, 0],
  ])("levelFill(%s) is %s", (level, fill) => expect(levelFill(level)).toBeCloseTo(fill));
});

describe("RecorderPanel", () => {
  it("walks idle → recording ⇄ paused → stopped, showing the caller's content once stopped", async () => {
    const el = await mount("Get my scores");
    expect(buttons(el)).toEqual(["Start recording"]);
    await click(button(el, "Start recording"));
    expect(el.querySelector("[role=status]")?.textContent).toBe("Recording");
    expect(el.querySelector(".pr-rec-dot")).not.toBeNull();
    expect(buttons(el)).toEqual(["Pause", "Stop"]);
    await click(button(el, "Pause"));
    expect(bridge.calls.find((c) => c.cmd === "practice_record_pause")?.args).toEqual({ paused: true });
    expect(el.querySelector("[role=status]")?.textContent).toBe("Paused");
    expect(buttons(el)).toEqual(["Resume", "Stop"]);
    await click(button(el, "Resume"));
    expect(bridge.calls.filter((c) => c.cmd === "practice_record_pause").at(-1)?.args).toEqual({ paused: false });
    await click(button(el, "Stop"));
    expect(rec.state).toBe("stopped");
    expect(rec.durationS).toBe(3.5);
    expect(el.querySelector("[role=status]")?.textContent).toBe("");
    expect(buttons(el)).toEqual(["Get my scores"]);
  });

  it("draws the level event on the bar, capped at full width, and the stop sets it back to 0", async () => {
    const el = await mount();
    await click(button(el, "Start recording"));
    await bridge.emit("practice-level", 0.3);
    const fill = () => (el.querySelector(".pr-rec-level-fill") as HTMLElement).style.width;
    expect(fill()).toBe("100%");
    await bridge.emit("practice-level", 0.05);
    expect(fill()).toBe("20%");
    await click(button(el, "Stop"));
    expect(fill()).toBe("0%");
  });

  it("advances the clock while recording and holds it while paused", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.spyOn(performance, "now").mockImplementation(() => Date.now());
    const el = await mount();
    await click(button(el, "Start recording"));
    await act(async () => vi.advanceTimersByTime(2100));
    expect(el.querySelector(".pr-rec-clock")?.textContent).toBe("0:02");
    await click(button(el, "Pause"));
    await act(async () => vi.advanceTimersByTime(5000));
    expect(el.querySelector(".pr-rec-clock")?.textContent).toBe("0:02");
  });

  it("a failed start shows its sentence and keeps Start; a failed stop keeps recording", async () => {
    bridge.answers.set("practice_record_start", () => Promise.reject("A recording is already running."));
    const el = await mount();
    await click(button(el, "Start recording"));
    expect(el.querySelector(".ui-banner--danger")?.textContent).toBe("A recording is already running.");
    expect(buttons(el)).toEqual(["Start recording"]);

    bridge.answers.set("practice_record_start", async () => null);
    await click(button(el, "Start recording"));
    expect(el.querySelector(".ui-banner--danger")).toBeNull();
    bridge.answers.set("practice_record_stop", () => Promise.reject("Nothing recorded yet."));
    await click(button(el, "Stop"));
    expect(rec.state).toBe("recording");
    expect(el.querySelector(".ui-banner--danger")?.textContent).toBe("Nothing recorded yet.");
  });

  it("a failed upload sets the sentence and rejects so the caller stays put", async () => {
    bridge.answers.set("practice_record_upload", () => Promise.reject("That recording is too short. Speak for at least a second."));
    const el = await mount();
    await click(button(el, "Start recording"));
    await click(button(el, "Stop"));
    let caught: unknown = null;
    await act(async () => {
      await rec.upload(["speech"], { "X-Language": "en" }).catch((e) => (caught = e));
    });
    expect(caught).toBe("That recording is too short. Speak for at least a second.");
    expect(bridge.calls.find((c) => c.cmd === "practice_record_upload")?.args).toEqual({
      path: ["speech"],
      headers: [["X-Language", "en"]],
    });
    expect(el.querySelector(".ui-banner--danger")?.textContent).toContain("too short");
    expect(rec.state).toBe("stopped");
  });

  it("closing the screen with a recording held discards it; closing while idle does not", async () => {
    let el = await mount();
    await unmount!();
    unmount = null;
    expect(bridge.count("practice_record_discard")).toBe(0);
    el = await mount();
    await click(button(el, "Start recording"));
    await unmount!();
    unmount = null;
    expect(bridge.count("practice_record_discard")).toBe(1);
  });

  it("a start that answers after the screen closed is discarded at once", async () => {
    const started = deferred<null>();
    bridge.answers.set("practice_record_start", () => started.promise);
    const el = await mount();
    await click(button(el, "Start recording"));
    await unmount!();
    unmount = null;
    expect(bridge.count("practice_record_discard")).toBe(0);
    await act(async () => started.resolve(null));
    expect(bridge.count("practice_record_discard")).toBe(1);
  });

  it.each([
    ["denied", "Open System Settings", "open_system_settings", "Tovira needs the microphone to record you."],
    ["notDetermined", "Allow", "request_microphone_access", "Tovira needs the microphone to record you."],
    // Asking again cannot open a microphone that fails for another reason than a refusal.
    ["unsupported", "Open System Settings", "open_system_settings",
      "Tovira can’t open your microphone. Check that one is connected and chosen as the input in System Settings."],
  ])("a microphone %s shows the permission banner with %s", async (state, label, cmd, line) => {
    bridge.answers.set("get_permissions_status", async () => ({ microphone: state, accessibility: "granted" }));
    bridge.answers.set("open_system_settings", async () => null);
    bridge.answers.set("request_microphone_access", async () => null);
    const el = await mount();
    expect(el.textContent).toContain(line);
    expect(button(el, "Start recording")).toBeNull();
    await click(button(el, label));
    await settle();
    expect(bridge.count(cmd)).toBe(1);
    if (cmd === "open_system_settings") {
      expect(bridge.calls.find((c) => c.cmd === cmd)?.args).toEqual({ pane: "microphone" });
      expect(bridge.count("get_permissions_status")).toBe(1);
    } else {
      expect(bridge.count("get_permissions_status")).toBe(2);
    }
  });

  it("says the desktop's own words for the settings off the Mac", async () => {
    setDesktopPlatform("linux");
    try {
      bridge.answers.set("get_permissions_status", async () => ({ microphone: "denied", accessibility: "granted" }));
      let el = await mount();
      expect(button(el, "Open your desktop’s settings")).not.toBeNull();
      await unmount!();
      bridge.answers.set("get_permissions_status", async () => ({ microphone: "granted", accessibility: "granted" }));
      bridge.answers.set("practice_record_start", () =>
        Promise.reject("Tovira can’t hear your microphone. Check Microphone in System Settings › Privacy & Security."),
      );
      el = await mount();
      await click(button(el, "Start recording"));
      expect(el.querySelector(".ui-banner--danger")?.textContent).toBe(
        "Tovira can’t hear your microphone. Check Microphone in your desktop’s settings.",
      );
    } finally {
      setDesktopPlatform("macos");
    }
  });

  it("shows the checking line until the permission answers", async () => {
    const perm = deferred<unknown>();
    bridge.answers.set("get_permissions_status", () => perm.promise);
    const el = await mount();
    expect(el.textContent).toContain("Checking the microphone…");
    await act(async () => perm.resolve({ microphone: "granted", accessibility: "granted" }));
    expect(button(el, "Start recording")).not.toBeNull();
  });
});

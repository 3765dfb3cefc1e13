// @vitest-environment jsdom
/// <reference types="vite/client" />
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setDesktopPlatform } from "./desktopWords";
import { formatElapsed, hoverIntent, startOverlay, type OverlayBridge } from "./overlayPage";

import page from "../overlay.html?raw";
const bodyMarkup = page
  .slice(page.indexOf("<body>") + "<body>".length, page.indexOf("</body>"))
  .replace(/<script[\s\S]*?<\/script>/g, "");

type Answer = unknown | ((args: Record<string, unknown>) => Promise<unknown>);

// A bridge that records calls and lets the test play the native side.
function fakeBridge(answers: Record<string, Answer> = {}) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const emitted: string[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const bridge: OverlayBridge = {
    invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (typeof a === "function") return (a as (x: Record<string, unknown>) => Promise<T>)(args);
      return Promise.resolve((a ?? null) as T);
    },
    listen(event, handler) {
      handlers.set(event, handler);
      return Promise.resolve(() => {});
    },
    emit(event) {
      emitted.push(event);
      return Promise.resolve();
    },
  };
  const send = (event: string, payload?: unknown) => {
    const h = handlers.get(event);
    if (!h) throw new Error(`no listener for ${event}`);
    h(payload);
  };
  const called = (cmd: string) => calls.filter((c) => c.cmd === cmd);
  return { bridge, calls, emitted, send, called };
}

const $ = (id: string) => document.getElementById(id) as HTMLElement;
const pill = () => $("pill");
const title = () => $("status").textContent;
const sub = () => $("text-line").textContent;

async function start(answers: Record<string, Answer> = {}) {
  const fake = fakeBridge({ get_live_preview: true, ...answers });
  const overlay = startOverlay(document, fake.bridge);
  await overlay.started;
  return { ...fake, overlay };
}

function click(target: Element) {
  target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
}

function pointer(type: string, x: number, y: number) {
  const e = new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, screenX: x, screenY: y });
  Object.defineProperty(e, "pointerId", { value: 1 });
  pill().dispatchEvent(e);
}

beforeEach(() => {
  vi.useFakeTimers();
  document.body.className = "";
  document.body.innerHTML = bodyMarkup;
});
afterEach(() => {
  vi.useRealTimers();
});

describe("start-up", () => {
  it("fills the menu groups from the vocabulary, stays hidden and says it is ready once both listeners stand", async () => {
    const { calls } = await start();
    const labels = (option: string) =>
      [...document.querySelectorAll(`.seg[data-option="${option}"] button`)].map((b) => b.textContent);
    expect(labels("polish")).toEqual(["Off", "Light", "Medium", "Heavy"]);
    expect(labels("tone")).toEqual(["Polished", "Professional", "Casual"]);
    expect(pill().dataset.state).toBe("hidden");
    expect(calls.map((c) => c.cmd)).toContain("overlay_ready");
    expect(calls.filter((c) => c.cmd === "overlay_ready")).toHaveLength(1);
  });

  it("stops with the id of a missing element", () => {
    $("status").remove();
    expect(() => startOverlay(document, fakeBridge().bridge)).toThrow("overlay: missing #status");
  });
});

describe("dictation displays", () => {
  it("runs from listening through live text and transcribing to a pasted result and then asks to rest", async () => {
    const { send, emitted } = await start();
    send("recording-changed", true);
    expect(pill().dataset.state).toBe("waiting");
    expect(pill().dataset.logo).toBe("live");
    expect(title()).toBe("Listening…");
    expect(sub()).toBe("Start speaking, or press your shortcut to finish");
    expect(($("mic") as HTMLButtonElement).disabled).toBe(false);

    send("audio-level", 2);
    expect($("mic").style.getPropertyValue("--lvl")).toBe("1");
    send("audio-level", undefined);
    expect($("mic").style.getPropertyValue("--lvl")).toBe("0");

    send("provisional-transcript", "   ");
    expect(pill().dataset.state).toBe("waiting");
    send("provisional-transcript", " hello there ");
    expect(pill().dataset.state).toBe("speaking");
    expect(sub()).toBe("hello there");

    vi.advanceTimersByTime(7400);
    expect($("duration").textContent).toBe("0:07");
    send("status-changed", "transcribing");
    expect(pill().dataset.logo).toBe("calm");
    expect(title()).toBe("Transcribing…");
    expect(sub()).toBe("0:07 of speech");
    send("transcribing-notice", "The local speech server is slow — restarting it…");
    expect(title()).toBe("Transcribing…");
    expect(sub()).toBe("The local speech server is slow — restarting it…");
    send("status-changed", "beautifying");
    expect(pill().dataset.state).toBe("cleanup");
    expect(title()).toBe("Tidying up…");

    // Only while transcribing: a late notice leaves the next display alone.
    send("transcribing-notice", "The local speech server is slow — restarting it…");
    expect(sub()).toBe("Removing filler words, fixing punctuation");

    send("transcript", "Hello there.");
    send("status-changed", "idle");
    expect(pill().dataset.state).toBe("done");
    expect(pill().dataset.logo).toBeUndefined();
    expect(title()).toBe("Pasted at cursor");
    expect(sub()).toBe("Hello there.");
    expect(($("mic") as HTMLButtonElement).disabled).toBe(true);
    vi.advanceTimersByTime(3999);
    expect(emitted).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(emitted).toEqual(["overlay-done"]);
  });

  it.each([
    [false, true, "Pasted at cursor"],
    [true, true, "Selection replaced"],
    [false, false, "Done"],
    [true, false, "Done"],
  ])("ends a dictation with selection %s and text landed %s as %s", async (selection, landed, want) => {
    const { send } = await start();
    send("recording-changed", true);
    send("selection-active", selection);
    expect(title()).toBe(selection ? "Editing selection" : "Listening…");
    if (landed) send("transcript", "x");
    send("status-changed", "idle");
    expect(title()).toBe(want);
  });

  it("says where an unwritten text was kept, whatever came before", async () => {
    const { send } = await start();
    send("recording-changed", true);
    send("transcript", "words");
    send("dictation-unwritten", "history");
    send("status-changed", "idle");
    expect(pill().dataset.state).toBe("kept");
    expect(title()).toBe("Not typed. It’s under Recent in the menu bar.");

    send("recording-changed", true);
    send("dictation-unwritten", "somewhere");
    send("status-changed", "idle");
    expect(title()).toBe("Not typed. It’s on your clipboard: press ⌘V.");

    // A paste that went out but was never seen to arrive is not shown as
    // pasted, even though its transcript came first.
    send("recording-changed", true);
    send("transcript", "words");
    send("dictation-unwritten", "unverified");
    send("status-changed", "idle");
    expect(pill().dataset.state).toBe("kept");
    expect(title()).toBe("Not confirmed. It’s under Recent too.");
    expect(sub()).toBe("words");

    send("recording-changed", true);
    send("status-changed", "idle");
    expect(pill().dataset.state).toBe("done");
  });

  it("on Linux names the panel and Ctrl+V where it kept the text, and the shortcut's keys in words", async () => {
    setDesktopPlatform("linux");
    try {
      const { send } = await start();
      for (const [kind, want] of [
        ["history", "Not typed. It’s under Recent in the panel."],
        ["clipboard", "Not typed. It’s on your clipboard: press Ctrl+V."],
      ]) {
        send("recording-changed", true);
        send("dictation-unwritten", kind);
        send("status-changed", "idle");
        expect(title()).toBe(want);
      }
      send("overlay-idle", { hotkey: "double-control" });
      expect(document.getElementById("bar-text")?.textContent).toBe("Click or press Ctrl Ctrl to dictate");
    } finally {
      setDesktopPlatform("macos");
    }
  });

  it("cancels the old countdown when a new dictation starts, and keeps errors up without one", async () => {
    const { send, emitted } = await start();
    send("recording-changed", true);
    send("status-changed", "idle");
    vi.advanceTimersByTime(3000);
    send("recording-changed", true);
    vi.advanceTimersByTime(60000);
    expect(emitted).toEqual([]);
    send("status-changed", "error");
    expect(pill().dataset.state).toBe("error");
    expect(title()).toBe("Couldn’t finish that dictation");
    expect(sub()).toBe("Press your shortcut to try again.");
    vi.advanceTimersByTime(60000);
    expect(emitted).toEqual([]);
  });

  it("re-arms the answer's 12 s on a second idle without replacing the answer", async () => {
    const { send, emitted } = await start();
    send("assistant-answer", "Rewritten text");
    expect(pill().dataset.state).toBe("answer");
    expect(pill().classList.contains("expanded")).toBe(true);
    vi.advanceTimersByTime(10000);
    send("status-changed", "idle");
    vi.advanceTimersByTime(10000);
    send("status-changed", "idle");
    expect(title()).toBe("Tovira");
    expect(sub()).toBe("Rewritten text");
    vi.advanceTimersByTime(11999);
    expect(emitted).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(emitted).toEqual(["overlay-done"]);
  });

  it("keeps a command question without a timeout and makes it the next recording's hint", async () => {
    const { send, emitted } = await start();
    send("command-question", "Who should it go to?");
    expect(title()).toBe("Tovira asks");
    vi.advanceTimersByTime(120000);
    expect(emitted).toEqual([]);
    send("recording-changed", true);
    expect(sub()).toBe("Who should it go to?");
    send("command-recording", true);
    expect(pill().classList.contains("command")).toBe(true);
    expect($("cmdbadge").getAttribute("aria-hidden")).toBe("false");
    send("command-recording", false);
    send("recording-changed", true);
    expect(sub()).toBe("Start speaking, or press your shortcut to finish");
    send("command-status", "");
    expect(title()).toBe("Working on it…");
  });

  it("writes elapsed minutes unpadded and seconds as two digits", () => {
    expect([0, 7400, 59999, 599999, 600000, 3725000].map(formatElapsed)).toEqual([
      "0:00",
      "0:07",
      "0:59",
      "9:59",
      "10:00",
      "62:05",
    ]);
  });
});

describe("live preview", () => {
  it("turned on mid-dictation waits for the next one; turned off hides the text at once", async () => {
    const { send, called } = await start({ get_live_preview: false });
    send("recording-changed", true);
    await vi.runOnlyPendingTimersAsync();
    expect($("preview").getAttribute("aria-pressed")).toBe("false");
    click($("preview"));
    expect(called("set_live_preview").at(-1)?.args).toEqual({ enabled: true });
    expect(sub()).toBe("Live preview starts with your next dictation");
    expect($("text").classList.contains("preview-hint")).toBe(true);
    send("provisional-transcript", "secret words");
    expect(sub()).toBe("Live preview starts with your next dictation");
    expect(called("bar_toggle")).toHaveLength(0);
  });

  it("keeps the newest words of a growing live text in view and lets a blank one change nothing", async () => {
    const { send } = await start();
    send("recording-changed", true);
    await vi.runOnlyPendingTimersAsync();
    // The sub-line is 200 px wide and each character takes 8 px.
    const line = $("text");
    Object.defineProperty(line, "clientWidth", { configurable: true, value: 200 });
    Object.defineProperty(line, "scrollWidth", {
      configurable: true,
      get: () => (sub() ?? "").length * 8,
    });
    send("provisional-transcript", "Hello world");
    expect(sub()).toBe("Hello world");
    expect(line.classList.contains("tail")).toBe(false);
    const long = "Hello world and a great many more words than the pill can show";
    send("provisional-transcript", ` ${long} `);
    expect(sub()).toBe(long);
    expect(line.classList.contains("tail")).toBe(true);
    send("provisional-transcript", "");
    expect(sub()).toBe(long);
    expect(line.classList.contains("tail")).toBe(true);
    send("transcript", "Hello world.");
    expect(sub()).toBe("Hello world.");
    expect(line.classList.contains("tail")).toBe(false);
  });

  it("hides live text at once when switched off", async () => {
    const { send } = await start();
    send("recording-changed", true);
    await vi.runOnlyPendingTimersAsync();
    send("provisional-transcript", "secret words");
    expect(sub()).toBe("secret words");
    click($("preview"));
    expect(sub()).toBe("Live preview off");
    expect($("preview").title).toBe("Show the live preview");
  });

  it("puts a failed switch back only when no newer click came", async () => {
    let fail: (() => void) | undefined;
    const { send } = await start({
      set_live_preview: () =>
        new Promise((_, reject) => {
          fail = () => reject("no");
        }),
    });
    send("recording-changed", true);
    await vi.runOnlyPendingTimersAsync();
    click($("preview")); // off
    const firstFail = fail!;
    firstFail();
    await vi.runOnlyPendingTimersAsync();
    expect($("preview").getAttribute("aria-pressed")).toBe("true");

    click($("preview")); // off again
    const second = fail!;
    click($("preview")); // on: newer click
    second();
    await vi.runOnlyPendingTimersAsync();
    expect($("preview").getAttribute("aria-pressed")).toBe("true");
  });
});

describe("idle bar", () => {
  it.each([null, "", "   \n "])("shows the shortcut hint for last %j and cannot copy", async (last) => {
    const { send } = await start();
    send("overlay-idle", { last, hotkey: "hold-command", polish: "light", style: "casual" });
    expect(pill().dataset.state).toBe("idle");
    expect($("bar-text").textContent).toBe("Click or hold ⌘ to dictate");
    expect($("bar-text").classList.contains("hint")).toBe(true);
    expect($("bar-quote").classList.contains("copyable")).toBe(false);
    const pressed = [...document.querySelectorAll('.seg button[aria-pressed="true"]')].map((b) => b.textContent);
    expect(pressed).toEqual(["Light", "Casual"]);
  });

  it("copies the previous dictation and shows Copied for 1.2 s; other clicks toggle a dictation", async () => {
    const { send, called } = await start();
    send("overlay-idle", { last: " said before ", hotkey: "double-control" });
    expect($("bar-text").textContent).toBe("said before");
    click($("bar-text"));
    await vi.advanceTimersByTimeAsync(0);
    expect(called("bar_copy_last")).toHaveLength(1);
    expect(called("bar_toggle")).toHaveLength(0);
    expect($("bar-quote").classList.contains("copied")).toBe(true);
    await vi.advanceTimersByTimeAsync(1200);
    expect($("bar-quote").classList.contains("copied")).toBe(false);
    click($("bar-mic"));
    expect(called("bar_toggle")).toHaveLength(1);
  });

  it("shows nothing when the copy fails", async () => {
    const { send } = await start({ bar_copy_last: () => Promise.reject("There is no dictation to copy.") });
    send("overlay-idle", { last: "x" });
    click($("bar-text"));
    await vi.advanceTimersByTimeAsync(0);
    expect($("bar-quote").classList.contains("copied")).toBe(false);
  });

  it("grows only after 350 ms of hover, shrinks only after 300 ms away, and ignores hover outside the bar", async () => {
    const { send } = await start();
    send("overlay-hover", true);
    vi.advanceTimersByTime(1000);
    expect(pill().classList.contains("hover")).toBe(false); // still hidden: not idle
    send("overlay-idle", {});
    send("overlay-hover", true);
    vi.advanceTimersByTime(349);
    send("overlay-hover", false);
    vi.advanceTimersByTime(1000);
    expect(pill().classList.contains("hover")).toBe(false);
    send("overlay-hover", true);
    vi.advanceTimersByTime(350);
    expect(pill().classList.contains("hover")).toBe(true);
    send("overlay-hover", false);
    vi.advanceTimersByTime(299);
    send("overlay-hover", true);
    vi.advanceTimersByTime(1000);
    expect(pill().classList.contains("hover")).toBe(true);
    click($("bar-app"));
    expect($("bar-menu").hidden).toBe(false);
    send("overlay-hover", false);
    vi.advanceTimersByTime(300);
    expect(pill().classList.contains("hover")).toBe(false);
    expect($("bar-menu").hidden).toBe(true);
    expect($("bar-app").getAttribute("aria-expanded")).toBe("false");
  });

  it("sends menu choices: options stay open and get pressed on success, rows close the menu first", async () => {
    const { send, called } = await start({
      bar_menu: (args: Record<string, unknown>) =>
        args.value === "heavy" ? Promise.reject("That option isn’t on the bar.") : Promise.resolve(null),
    });
    send("overlay-idle", { polish: "medium", style: "polished" });
    click($("bar-app"));
    expect($("bar-app").getAttribute("aria-expanded")).toBe("true");
    const option = (v: string) => document.querySelector(`.seg button[data-value="${v}"]`) as HTMLElement;
    click(option("professional"));
    await vi.advanceTimersByTimeAsync(0);
    expect(called("bar_menu").at(-1)?.args).toEqual({ action: "tone", value: "professional" });
    expect(option("professional").getAttribute("aria-pressed")).toBe("true");
    expect(option("polished").getAttribute("aria-pressed")).toBe("false");
    click(option("heavy"));
    await vi.advanceTimersByTimeAsync(0);
    expect(option("heavy").getAttribute("aria-pressed")).toBe("false");
    expect(option("medium").getAttribute("aria-pressed")).toBe("true");
    expect($("bar-menu").hidden).toBe(false);
    expect(called("bar_toggle")).toHaveLength(0);

    click(document.querySelector('[data-action="hide-hour"]')!);
    expect($("bar-menu").hidden).toBe(true);
    expect(called("bar_menu").at(-1)?.args).toEqual({ action: "hide-hour" });
    click($("bar-app"));
    click(document.querySelector('[data-action="settings"]')!);
    expect(called("bar_open_settings")).toHaveLength(1);
  });

  it("treats a move of 4 px as a click and a longer one as a drag whose click is swallowed", async () => {
    const { send, called } = await start();
    send("overlay-idle", {});
    pointer("pointerdown", 100, 100);
    pointer("pointermove", 103, 102);
    pointer("pointerup", 103, 102);
    click(pill());
    expect(called("bar_drag")).toHaveLength(0);
    expect(called("bar_toggle")).toHaveLength(1);

    pointer("pointerdown", 100, 100);
    pointer("pointermove", 104, 104);
    pointer("pointermove", 150, 90);
    pointer("pointerup", 150, 90);
    click(pill());
    expect(called("bar_drag").map((c) => c.args)).toEqual([
      { phase: "start", x: 100, y: 100 },
      { phase: "move", x: 104, y: 104 },
      { phase: "move", x: 150, y: 90 },
      { phase: "end", x: 150, y: 90 },
    ]);
    expect(called("bar_toggle")).toHaveLength(1);
    click(pill());
    expect(called("bar_toggle")).toHaveLength(2);
  });

  it("docks by direction and clicks on the recording pill stop or toggle", async () => {
    const { send, called } = await start();
    send("overlay-direction", { down: true, side: "left" });
    expect(document.body.className).toBe("down left");
    send("overlay-direction", { down: false, side: null });
    expect(document.body.className).toBe("");
    send("recording-changed", true);
    click($("mic"));
    expect(called("stop_recording")).toHaveLength(1);
    expect(called("bar_toggle")).toHaveLength(0);
    click($("status"));
    expect(called("bar_toggle")).toHaveLength(1);
  });
});

describe("size report", () => {
  it("is sent only when it changes, and again after a failure", async () => {
    let fail = false;
    const { send, called, overlay } = await start({
      fit_overlay: () => (fail ? Promise.reject("no") : Promise.resolve(null)),
    });
    send("overlay-idle", {});
    overlay.reportSize();
    overlay.reportSize();
    expect(called("fit_overlay")).toHaveLength(1);
    expect(called("fit_overlay")[0].args).toMatchObject({ idle: true, hover: false, width: null });
    send("recording-changed", true);
    fail = true;
    overlay.reportSize();
    await vi.advanceTimersByTimeAsync(0);
    fail = false;
    overlay.reportSize();
    expect(called("fit_overlay")).toHaveLength(3);
    expect(called("fit_overlay")[2].args).toMatchObject({ idle: false, hover: false, width: null });
  });
});

describe("hover intent", () => {
  it("reports only real changes and reset forgets silently", () => {
    const seen: boolean[] = [];
    const h = hoverIntent((s) => seen.push(s));
    h.enter();
    h.enter();
    vi.advanceTimersByTime(350);
    h.enter();
    vi.advanceTimersByTime(1000);
    h.reset();
    h.leave();
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual([true]);
  });
});

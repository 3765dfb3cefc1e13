// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { commandDemos, DEMO_TYPE_MS } from "./commandLogic";
import { DEMO_FADE_MS } from "./commandPlayground";
import { setDesktopPlatform } from "./desktopWords";
import { Playground, type PlaygroundLive } from "./playground";
import { ToastProvider } from "./runtime";
import type { SettingsStoreApi } from "./settingsStore";
import { deferred, FakeBridge, render } from "./testing";

const idle: PlaygroundLive = { recording: false, transcribing: false, provisional: "" };

function store(config: Record<string, unknown> = {}): SettingsStoreApi {
  return {
    config: { mode: "cloud", hotkey: "double-control", commandModeHotkey: "combo:Control+Option+C", ...config },
    persisted: null,
    loaded: true,
    saveState: "idle",
    set: vi.fn(),
    reload: async () => ({}),
    saveOnboarding: async () => {},
    engineDirty: false,
  } as unknown as SettingsStoreApi;
}

let bridge: FakeBridge;
const mounted: Array<() => Promise<void>> = [];
beforeEach(() => {
  bridge = new FakeBridge().install();
});
afterEach(async () => {
  for (const u of mounted.splice(0)) await u();
  delete window.__KELVOR_INTERNALS__;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  setDesktopPlatform("macos");
  document.body.innerHTML = "";
});

async function commandPage(config: Record<string, unknown> = {}) {
  const r = await render(
    <ToastProvider>
      <Playground mode="command" setMode={() => {}} store={store(config)} hotkey="double-control" live={idle} openSettings={() => {}} />
    </ToastProvider>,
  );
  mounted.push(r.unmount);
  // Let the listeners stand and the first answers arrive.
  await act(async () => {});
  return r.el;
}

const toggle = (el: ParentNode) => el.querySelector<HTMLButtonElement>(".pg-primary")!;
const switchSeen = (el: ParentNode) => [
  toggle(el).querySelector(".pg-primary-label")?.textContent,
  toggle(el).getAttribute("aria-pressed"),
];
const field = (el: ParentNode) => el.querySelector<HTMLTextAreaElement>('textarea[aria-label="Command bar"]')!;
const bar = (el: ParentNode) => el.querySelector(".pg-cmd-bar")!;
const title = (el: ParentNode) => el.querySelector(".pg-cmd-title")?.firstChild?.textContent ?? null;
const toasts = () => [...document.querySelectorAll(".ui-toast span")].map((s) => s.textContent);
const live = (el: ParentNode) => el.querySelector(".pg-cmd-frame--live");
const focusBar = (el: ParentNode) => act(async () => field(el).focus());

describe("Command page's switch", () => {
  it("shows the state command mode reports, asks for the opposite, and waits for the report before it changes", async () => {
    bridge.answers.set("command_mode_status", async () => true);
    bridge.answers.set("command_mode_set", async () => null);
    const el = await commandPage();
    expect(bridge.count("command_mode_status")).toBe(1);
    expect(switchSeen(el)).toEqual(["Command mode is on", "true"]);

    await act(async () => toggle(el).click());
    expect(bridge.calls.at(-1)).toEqual({ cmd: "command_mode_set", args: { on: false } });
    expect(switchSeen(el)).toEqual(["Command mode is on", "true"]);
    await bridge.emit("command-mode-changed", false);
    expect(switchSeen(el)).toEqual(["Turn on Command mode", "false"]);

    // Switched elsewhere (the shortcut, the menu): the page follows.
    await bridge.emit("command-mode-changed", true);
    expect(switchSeen(el)).toEqual(["Command mode is on", "true"]);
    expect(toasts()).toEqual([]);
  });

  it("a switch reported before the first answer is not undone by that older answer", async () => {
    const status = deferred<boolean>();
    bridge.answers.set("command_mode_status", () => status.promise);
    const el = await commandPage();
    await bridge.emit("command-mode-changed", true);
    await act(async () => status.resolve(false));
    expect(switchSeen(el)).toEqual(["Command mode is on", "true"]);
  });

  it("failures are error toasts: the state unknown shows off; a refused switch names what was asked and keeps the state", async () => {
    bridge.answers.set("command_mode_status", () => Promise.reject("Command mode is not available yet"));
    bridge.answers.set("command_mode_set", () => Promise.reject({ message: "The program is shutting down." }));
    const el = await commandPage();
    expect(switchSeen(el)).toEqual(["Turn on Command mode", "false"]);
    expect(toasts()).toEqual(["Command mode is not available yet"]);

    await act(async () => toggle(el).click());
    expect(bridge.calls.at(-1)?.args).toEqual({ on: true });
    expect(toasts().at(-1)).toBe("Couldn’t turn Command mode on. The program is shutting down.");
    expect(document.querySelector(".ui-toast--error")).not.toBeNull();
    expect(switchSeen(el)).toEqual(["Turn on Command mode", "false"]);

    await bridge.emit("command-mode-changed", true);
    await act(async () => toggle(el).click());
    expect(toasts().at(-1)).toBe("Couldn’t turn Command mode off. The program is shutting down.");
    expect(switchSeen(el)).toEqual(["Command mode is on", "true"]);
  });
});

describe("Command page's bar", () => {
  it("plays the demo until the bar is focused; then the demo fades out for good and the placeholder follows the switch", async () => {
    vi.useFakeTimers();
    bridge.answers.set("command_mode_status", async () => false);
    const el = await commandPage();
    expect(field(el).value).toBe("");
    expect(field(el).placeholder).toBe("");
    expect(bar(el).className).toBe("pg-cmd-bar");
    expect(live(el)?.querySelector(".pg-cmd-said")?.textContent).toBe("");
    // One timer at a time: each character schedules the next.
    for (let i = 0; i < 3; i++) await act(async () => vi.advanceTimersByTime(DEMO_TYPE_MS));
    expect(live(el)?.querySelector(".pg-cmd-said")?.textContent).toBe(commandDemos[0].said.slice(0, 3));

    await focusBar(el);
    expect(bar(el).className).toBe("pg-cmd-bar pg-cmd-bar--yours");
    expect(el.querySelector(".pg-cmd-demo--out")).not.toBeNull();
    // Faded out, the demo no longer moves, and is gone once the fade is over.
    await act(async () => vi.advanceTimersByTime(DEMO_FADE_MS - 1));
    expect(live(el)?.querySelector(".pg-cmd-said")?.textContent).toBe(commandDemos[0].said.slice(0, 3));
    await act(async () => vi.advanceTimersByTime(1));
    expect(el.querySelector(".pg-cmd-demo")).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
    // Blurred and focused again, it stays gone.
    await act(async () => field(el).blur());
    await focusBar(el);
    expect(el.querySelector(".pg-cmd-demo")).toBeNull();

    expect(field(el).placeholder).toBe("Turn on Command mode, then press your shortcut.");
    await bridge.emit("command-mode-changed", true);
    expect(field(el).placeholder).toBe("Press your shortcut and say what to write.");
    expect(field(el).readOnly).toBe(true);
  });

  it("shows the latest progress line, question, message or written text, each under its title", async () => {
    bridge.answers.set("command_mode_status", async () => true);
    const el = await commandPage();
    await focusBar(el);
    expect(title(el)).toBeNull();
    const seen = () => [title(el), field(el).value, el.querySelector(".pg-cmd-title")?.getAttribute("role")];
    const cases: Array<[string, unknown, Array<string | null | undefined>]> = [
      ["command-status", "Reading the window…", ["Command mode", "Reading the window…", "status"]],
      ["command-status", "", ["Command mode", "Working on it…", "status"]],
      ["command-question", "Who should the email go to?", ["Tovira asks", "Who should the email go to?", "status"]],
      ["command-message", "Subject: Launch moves to Tuesday", ["Command mode", "Subject: Launch moves to Tuesday", "status"]],
      ["command-message", null, ["Command mode", "", "status"]],
      ["transcript", "Hi Mira, the launch moves to Tuesday.", ["Command mode", "Hi Mira, the launch moves to Tuesday.", "status"]],
      ["command-question", undefined, ["Tovira asks", "", "status"]],
    ];
    for (const [event, payload, want] of cases) {
      await bridge.emit(event, payload);
      expect(seen(), `${event} ${JSON.stringify(payload)}`).toEqual(want);
    }
    // The title carries the words for a screen reader too.
    await bridge.emit("command-question", "Which thread?");
    expect(el.querySelector(".pg-cmd-title")?.textContent).toBe("Tovira asks: Which thread?");
    expect(field(el).getAttribute("aria-describedby")).toBe("pg-cmd-title");
  });

  it("what command mode says ends the demo as focusing does: its words are never hidden behind it", async () => {
    vi.useFakeTimers();
    bridge.answers.set("command_mode_status", async () => true);
    const el = await commandPage();
    expect(el.querySelector(".pg-cmd-demo")).not.toBeNull();
    await bridge.emit("command-message", "I didn’t hear anything. Press your shortcut and say what the email should say.");
    expect(bar(el).className).toContain("pg-cmd-bar--yours");
    expect(field(el).value).toBe("I didn’t hear anything. Press your shortcut and say what the email should say.");
    await act(async () => vi.advanceTimersByTime(DEMO_FADE_MS));
    expect(el.querySelector(".pg-cmd-demo")).toBeNull();
  });

  it("under reduced motion the demo is the first one finished and does not move", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("matchMedia", vi.fn(() => ({ matches: true, addEventListener() {}, removeEventListener() {} })));
    bridge.answers.set("command_mode_status", async () => false);
    const el = await commandPage();
    const frame = live(el)!;
    expect(frame.querySelector(".pg-cmd-said")?.textContent).toBe(commandDemos[0].said);
    expect([...frame.querySelectorAll(".pg-cmd-step--done")].map((s) => s.textContent)).toEqual(commandDemos[0].steps);
    expect(frame.querySelector(".pg-cmd-draft-body")?.textContent).toBe(commandDemos[0].body);
    expect(vi.getTimerCount()).toBe(0);
    // Taken, it goes at once: there is no fade to wait for.
    await focusBar(el);
    expect(el.querySelector(".pg-cmd-demo")).toBeNull();
  });

  it("stops listening when the page goes", async () => {
    bridge.answers.set("command_mode_status", async () => false);
    const r = await render(
      <ToastProvider>
        <Playground mode="command" setMode={() => {}} store={store()} hotkey="double-control" live={idle} openSettings={() => {}} />
      </ToastProvider>,
    );
    await act(async () => {});
    const listened = bridge.calls.filter((c) => c.cmd === "plugin:event|listen").map((c) => c.args.event);
    expect(listened).toEqual(
      expect.arrayContaining(["command-mode-changed", "command-status", "command-question", "command-message", "transcript"]),
    );
    await r.unmount();
    expect(bridge.count("plugin:event|unlisten")).toBe(listened.length);
  });
});

describe("Command page's words", () => {
  it("names both shortcuts as key caps, or the menu bar as this desktop calls it when command mode has none", async () => {
    bridge.answers.set("command_mode_status", async () => false);
    const how = (el: ParentNode) => el.querySelector(".pg-cmd-how")!;
    let el = await commandPage();
    expect(how(el).textContent).toBe(
      "Turn it on, press ⌃⌃, and say what to write. Switch it any time: ⌃⌥C. The draft is written where your cursor is. Nothing is sent.",
    );
    expect([...how(el).querySelectorAll(".pg-keys")].map((k) => k.getAttribute("aria-label"))).toEqual(["⌃ ⌃", "⌃ ⌥ C"]);

    el = await commandPage({ commandModeHotkey: "" });
    expect(how(el).textContent).toContain("Switch it any time: the menu bar.");
    setDesktopPlatform("linux");
    el = await commandPage({ commandModeHotkey: "" });
    expect(how(el).textContent).toBe(
      "Turn it on, press CtrlCtrl, and say what to write. Switch it any time: the panel. The draft is written where your cursor is. Nothing is sent.",
    );
    expect(how(el).querySelector(".pg-keys")?.getAttribute("aria-label")).toBe("Ctrl Ctrl");
  });

  it("the page: its heading, the two kinds with an example each, the switch with the mail icon", async () => {
    bridge.answers.set("command_mode_status", async () => false);
    const el = await commandPage();
    expect(el.querySelector("h2.pg-intro")?.textContent).toBe("Draft an email or a message by voice");
    expect([...el.querySelectorAll(".pg-cmd-kind")].map((k) => k.textContent)).toEqual([
      "Draft an email“Email Mira that the launch moves to Tuesday.”",
      "Draft a message“Tell Theo on WhatsApp I’m running ten minutes late.”",
    ]);
    expect(toggle(el).className).toBe("pg-primary pg-primary--compact");
  });
});

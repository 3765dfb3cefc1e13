// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { featureCards, SEQ_STEP_MS } from "./featuresLogic";
import { Playground, type PlaygroundLive } from "./playground";
import { ToastProvider } from "./runtime";
import type { SettingsStoreApi } from "./settingsStore";
import { click, FakeBridge, render } from "./testing";

const idle: PlaygroundLive = { recording: false, transcribing: false, provisional: "" };
const storeWith = (config: Record<string, unknown> = {}) =>
  ({
    config: { mode: "cloud", hotkey: "double-control", ...config },
    persisted: null,
    loaded: true,
    saveState: "idle",
    set: () => {},
  }) as unknown as SettingsStoreApi;

const unmounts: Array<() => Promise<void>> = [];
beforeEach(() => {
  new FakeBridge().install();
});
afterEach(async () => {
  for (const u of unmounts.splice(0)) await u();
  delete window.__KELVOR_INTERNALS__;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function renderFeatures(config: Record<string, unknown> = {}) {
  const setMode = vi.fn();
  const openSettings = vi.fn();
  const page = (mode: string) => (
    <ToastProvider>
      <Playground
        mode={mode}
        setMode={setMode}
        store={storeWith(config)}
        hotkey="double-control"
        live={idle}
        openSettings={openSettings}
      />
    </ToastProvider>
  );
  const r = await render(page("features"));
  unmounts.push(r.unmount);
  const redraw = async (mode: string) => act(async () => (r.root as Root).render(page(mode)));
  return { el: r.el, setMode, openSettings, redraw };
}

const rows = (el: ParentNode) => [...el.querySelectorAll('section[aria-label="Features"] .card-row')];
const titles = (el: ParentNode) => rows(el).map((r) => r.querySelector(".card-title")?.textContent);
const subtitle = (el: ParentNode, title: string) =>
  rows(el)
    .find((r) => r.querySelector(".card-title")?.textContent === title)!
    .querySelector(".st-help")!;
const steps = (el: ParentNode) =>
  [...el.querySelectorAll('ol[aria-label="How it works"] > li')].map((li) => ({
    cls: li.className,
    text: li.querySelector(".pg-seq-text")?.textContent,
  }));
const playAgain = (el: ParentNode) => [...el.querySelectorAll("button")].find((b) => b.textContent === "Play again");

describe("the features page", () => {
  it("lists the features in order, each try link opening its setting or its page", async () => {
    const { el, setMode, openSettings } = await renderFeatures();
    expect(el.querySelector("h2.pg-intro")?.textContent).toBe("Everything Tovira can do");
    expect(titles(el)).toEqual([
      "Keep working while you talk",
      "Choose when dictation stops",
      "Pick up where you left off",
      "99 languages",
      "Mix languages as you talk",
      "See your words as you speak",
      "Correct it once",
      "Polish what you selected",
      "Summarize what you selected",
      "Write an email by voice",
      "On every device",
    ]);
    const expected: Array<[string, "settings" | "mode", string] | null> = [
      ["Choose where your words go →", "settings", "dictation"],
      ["Choose it in Dictate →", "mode", "dictate"],
      ["Turn it on or off in Settings →", "settings", "dictation"],
      ["Choose them in Settings →", "settings", "dictation"],
      ["Choose Auto-translate in Settings →", "settings", "dictation"],
      null,
      ["Open your dictionary →", "settings", "dictionary"],
      ["Change the shortcut →", "settings", "advanced"],
      ["Change the shortcut →", "settings", "advanced"],
      ["Try it in Command →", "mode", "command"],
      null,
    ];
    for (const [i, row] of rows(el).entries()) {
      const links = [...row.querySelectorAll(".st-text-btn--accent")];
      const want = expected[i];
      if (!want) {
        expect(links, titles(el)[i]).toHaveLength(0);
        continue;
      }
      expect(links.map((b) => b.textContent)).toEqual([want[0]]);
      setMode.mockClear();
      openSettings.mockClear();
      await click(links[0]);
      const [called, other] = want[1] === "mode" ? [setMode, openSettings] : [openSettings, setMode];
      expect(called).toHaveBeenCalledExactlyOnceWith(want[2]);
      expect(other).not.toHaveBeenCalled();
    }
    // The sequence lives on the first card only.
    expect(rows(el)[0].querySelector('ol[aria-label="How it works"]')).not.toBeNull();
    expect(el.querySelectorAll('ol[aria-label="How it works"]')).toHaveLength(1);
  });

  it("shows the shortcuts the user has as key caps, and the sparkle or Summarize button without one", async () => {
    const { el } = await renderFeatures({ polishHotkey: "ctrl+shift+p" });
    expect(subtitle(el, "Choose when dictation stops").querySelector(".pg-keys")?.getAttribute("aria-label")).toBe("⌃ ⌃");
    const polish = subtitle(el, "Polish what you selected");
    expect(polish.querySelector(".pg-keys")).not.toBeNull();
    expect(polish.textContent).toMatch(
      /^Select text in any app and press .+, or click the sparkle beside it\. Tovira fixes the grammar and flow without changing what it says\.$/,
    );
    const summarize = subtitle(el, "Summarize what you selected");
    expect(summarize.querySelector(".pg-keys")).toBeNull();
    expect(summarize.textContent).toBe(
      "Select text in any app and click Summarize beside it. Tovira shows a short summary to copy, or to put in place of the selection.",
    );
    expect(featureCards.map((c) => c.icon)).toEqual([
      "laptop", "stop", "clock", "globe", "chat", "eye", "book", "sparkle", "lines", "mail", "device",
    ]);
  });

  it("plays the sequence one step every 1400 ms, again on Play again, and leaves no timer when the page goes", async () => {
    vi.useFakeTimers();
    const { el, redraw } = await renderFeatures();
    const later = "pg-seq-step pg-seq--later";
    expect(steps(el)).toEqual([
      { cls: "pg-seq-step pg-seq--now", text: "Listening…" },
      { cls: later, text: "You keep dictating." },
      { cls: later, text: "Your cursor is still here." },
    ]);
    expect([...el.querySelectorAll(".pg-seq-caption")].map((c) => c.textContent)).toEqual([
      "1. Start dictating",
      "2. Click anywhere. Keep reading.",
      "3. Tovira returns here to type",
    ]);
    await act(async () => vi.advanceTimersByTime(SEQ_STEP_MS - 1));
    expect(steps(el)[0].cls).toBe("pg-seq-step pg-seq--now");
    await act(async () => vi.advanceTimersByTime(1));
    expect(steps(el).map((s) => s.cls)).toEqual(["pg-seq-step", "pg-seq-step pg-seq--now", later]);
    await act(async () => vi.advanceTimersByTime(SEQ_STEP_MS));
    expect(steps(el)).toEqual([
      { cls: "pg-seq-step", text: "Listening…" },
      { cls: "pg-seq-step", text: "You keep dictating." },
      { cls: "pg-seq-step pg-seq--now", text: "Let’s move the launch to Tuesday." },
    ]);
    // It stops at the third step.
    expect(vi.getTimerCount()).toBe(0);

    await click(playAgain(el)!);
    expect(steps(el).map((s) => s.cls)).toEqual(["pg-seq-step pg-seq--now", later, later]);
    expect(vi.getTimerCount()).toBe(1);
    await redraw("dictate");
    expect(el.querySelector(".pg-seq")).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("under reduced motion shows the third step at once, with no timer and no Play again", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("matchMedia", vi.fn(() => ({ matches: true, addEventListener() {}, removeEventListener() {} })));
    const { el } = await renderFeatures();
    expect(steps(el)[2]).toEqual({ cls: "pg-seq-step pg-seq--now", text: "Let’s move the launch to Tuesday." });
    expect(playAgain(el)).toBeUndefined();
    expect(vi.getTimerCount()).toBe(0);
  });
});

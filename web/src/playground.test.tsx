// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setDesktopPlatform } from "./desktopWords";
import { Playground, SAVED_NOTE_MS, type PlaygroundLive } from "./playground";
import { ToastProvider } from "./runtime";
import { SAVE_DELAY_MS, useSettingsStore, type SettingsStoreApi } from "./settingsStore";
import { click, deferred, FakeBridge, render as mount } from "./testing";

function makeStore(config: Record<string, unknown> = {}) {
  const store = {
    config: { mode: "cloud", hotkey: "double-control", style: "polished", polish: "medium", ...config },
    persisted: null,
    loaded: true,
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

const idle: PlaygroundLive = { recording: false, transcribing: false, provisional: "" };

const mounted: Array<() => Promise<void>> = [];
let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge().install();
});
afterEach(async () => {
  for (const u of mounted.splice(0)) await u();
  delete window.__KELVOR_INTERNALS__;
  vi.useRealTimers();
  setDesktopPlatform("macos");
  document.body.innerHTML = "";
});

interface PageProps {
  mode?: string;
  store: SettingsStoreApi;
  live?: PlaygroundLive;
  setMode?: (m: string) => void;
  openSettings?: (s?: string) => void;
}

function page(p: PageProps) {
  return (
    <ToastProvider>
      <Playground
        mode={p.mode ?? "dictate"}
        setMode={p.setMode ?? (() => {})}
        store={p.store}
        hotkey="double-control"
        live={p.live ?? idle}
        openSettings={p.openSettings ?? (() => {})}
      />
    </ToastProvider>
  );
}

/** The page, redrawn with new props by `update` (a store changed in place needs a redraw too). */
async function renderPage(p: PageProps) {
  const r = await mount(page(p));
  mounted.push(r.unmount);
  let props = p;
  const update = async (next: Partial<PageProps> = {}) => {
    props = { ...props, ...next };
    await act(async () => (r.root as Root).render(page(props)));
  };
  return { el: r.el, update };
}

const button = (el: ParentNode, text: string) =>
  [...el.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;
const byLabel = <T extends Element = HTMLElement>(el: ParentNode, label: string) =>
  el.querySelector<T & Element>(`[aria-label="${label}"]`);
const toasts = () => [...document.querySelectorAll(".ui-toast span")].map((s) => s.textContent);

async function typeInto(field: HTMLInputElement | HTMLTextAreaElement, text: string) {
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const paper = (el: ParentNode) => el.querySelector<HTMLTextAreaElement>('textarea[aria-label="Practice page"]')!;
const action = (el: ParentNode) => el.querySelector<HTMLButtonElement>(".pg-primary")!;

describe("the dictate page", () => {
  it("its action follows the live state: start, listening with the help of the write target, writing up, done", async () => {
    const store = makeStore({ writeTarget: "start" });
    const { el, update } = await renderPage({ store });
    const seen = () => ({
      label: action(el).querySelector(".pg-primary-label")?.textContent,
      help: action(el).querySelector(".pg-primary-help")?.textContent ?? null,
      on: action(el).getAttribute("aria-pressed"),
      area: el.querySelector(".pg-writing")!.className,
      heading: el.querySelector(".pg-writing-label")?.textContent,
      live: el.querySelector('.pg-live[role="status"]')?.textContent ?? null,
    });
    expect(seen()).toEqual({
      label: "Start dictating",
      help: "Click, or press ⌃⌃",
      on: "false",
      area: "pg-writing pg-composer",
      heading: "Your practice page",
      live: null,
    });
    expect(byLabel(action(el), "⌃ ⌃")?.querySelectorAll("kbd")).toHaveLength(2);

    // Listening: no preview yet, then the preview in the live line.
    await update({ live: { recording: true, transcribing: false, provisional: "" } });
    expect(seen()).toMatchObject({
      label: "Listening… click to stop",
      help: "Click anywhere. Tovira comes back here to type.",
      on: "true",
      area: "pg-writing pg-composer pg-writing--listening",
      live: null,
    });
    await update({ live: { recording: true, transcribing: false, provisional: "hello there" } });
    expect(seen().live).toBe("hello there");
    store.config = { ...store.config, writeTarget: "here" };
    await update();
    expect(seen().help).toBe("Click anywhere. Tovira types where you are when you stop.");

    // Writing up: the preview goes with the recording; text in the page is not "done" yet.
    await typeInto(paper(el), "Hello there.");
    await update({ live: { recording: false, transcribing: true, provisional: "hello there" } });
    expect(seen()).toMatchObject({ label: "Writing it up…", help: null, on: "true", live: null, heading: "Your practice page" });
    expect(button(el, "Copy")).toBeNull();

    await update({ live: idle });
    expect(seen()).toMatchObject({ label: "Done. It’s on the page.", help: null, on: "false", heading: "Your dictation" });
    expect(button(el, "Copy")).not.toBeNull();
    // Blanks alone are not a dictation.
    await typeInto(paper(el), "  \n ");
    expect(seen().label).toBe("Start dictating");
  });

  it("a click puts the focus in the page before it starts, stops while active, and a refusal is an error toast", async () => {
    const focusAtCall: Array<[string, boolean]> = [];
    let refuse = false;
    const answer = (cmd: string) => async () => {
      focusAtCall.push([cmd, document.activeElement === paper(document)]);
      return refuse ? Promise.reject("The microphone is busy.") : null;
    };
    bridge.answers.set("start_recording", answer("start_recording"));
    bridge.answers.set("stop_recording", answer("stop_recording"));
    const { el, update } = await renderPage({ store: makeStore() });
    expect(el.querySelector(".pg-writing--focused")).toBeNull();
    await click(action(el));
    expect(focusAtCall).toEqual([["start_recording", true]]);
    expect(el.querySelector(".pg-writing--focused")).not.toBeNull();

    await act(async () => (document.activeElement as HTMLElement).blur());
    await update({ live: { recording: true, transcribing: false, provisional: "" } });
    await click(action(el));
    await update({ live: { recording: false, transcribing: true, provisional: "" } });
    await click(action(el));
    expect(focusAtCall.slice(1)).toEqual([
      ["stop_recording", true],
      ["stop_recording", true],
    ]);
    expect(toasts()).toEqual([]);

    refuse = true;
    await update({ live: idle });
    await click(action(el));
    expect(toasts()).toEqual(["The microphone is busy."]);
    expect(document.querySelector(".ui-toast--error")).not.toBeNull();
  });

  it("when done: Copy puts the text on the clipboard or says why not; Clear empties; Try another empties and focuses", async () => {
    const writeText = vi.fn(async (_t: string) => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    try {
      const { el } = await renderPage({ store: makeStore() });
      await typeInto(paper(el), "Let’s move the launch to Tuesday.");
      expect(el.querySelector(".pg-done")?.textContent).toBe(
        "CopyClearTry anotherThat’s it. Now try it in any app. Press ⌃⌃ wherever you type.Misheard a name? Add it to your words",
      );
      expect(el.querySelector(".pg-done strong")?.textContent).toBe("Now try it in any app.");
      await click(button(el, "Copy"));
      expect(writeText).toHaveBeenCalledWith("Let’s move the launch to Tuesday.");
      expect(toasts()).toEqual(["Copied"]);

      writeText.mockRejectedValueOnce(new DOMException("Write permission denied.", "NotAllowedError"));
      await click(button(el, "Copy"));
      expect(toasts()).toEqual(["Copied", "Write permission denied."]);

      await click(button(el, "Clear"));
      expect(paper(el).value).toBe("");
      expect(el.querySelector(".pg-done")).toBeNull();
      expect(document.activeElement).not.toBe(paper(el));

      await typeInto(paper(el), "Another one.");
      await click(button(el, "Try another"));
      expect(paper(el).value).toBe("");
      expect(document.activeElement).toBe(paper(el));
      expect(action(el).textContent).toContain("Start dictating");
    } finally {
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });

  it("a misheard name leads to the words list in Settings", async () => {
    const openSettings = vi.fn();
    const { el } = await renderPage({ store: makeStore(), openSettings });
    await typeInto(paper(el), "Hello Mira.");
    const line = () => el.querySelectorAll(".pg-done-line")[1];
    expect(line().textContent).toBe("Misheard a name? Add it to your words");
    await click(button(line(), "Add it to your words"));
    expect(openSettings).toHaveBeenCalledWith("dictionary");
  });

  it("a window without the clipboard says so when Copy is pressed", async () => {
    Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
    try {
      const { el } = await renderPage({ store: makeStore() });
      await typeInto(paper(el), "Words.");
      await click(button(el, "Copy"));
      expect(toasts()).toEqual(["This window can’t reach the clipboard."]);
    } finally {
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });

  it("the Tone & Polish card sets polish and tone, and leads to the styles and groups pages", async () => {
    const store = makeStore({ customStyles: [{ id: "custom-a", name: "Pirate", prompt: "Talk like a pirate." }] });
    const setMode = vi.fn();
    const openSettings = vi.fn();
    const { el } = await renderPage({ store, setMode, openSettings });
    const card = el.querySelector(".tp-card")!;
    expect(card.querySelector('[role="radiogroup"][aria-label="Polish"] [aria-checked="true"]')?.textContent).toBe("Medium");
    await click(button(card, "Heavy"));
    expect(store.set).toHaveBeenLastCalledWith("polish", "heavy");
    await click(byLabel(card, "Tone: Polished"));
    const options = [...card.querySelectorAll('[role="option"]')];
    expect(options.map((o) => o.textContent)).toEqual(["Polished", "Professional", "Casual", "Pirate"]);
    await click(options[3]);
    expect(store.set).toHaveBeenLastCalledWith("style", "custom-a");
    expect(card.textContent).toContain(
      "App groups can set their own Tone and Polish. When a group applies to the app in front, it overrides this default.",
    );
    await click(button(card, "App groups"));
    expect(setMode).toHaveBeenLastCalledWith("groups");
    await click(button(card, "More"));
    expect(setMode).toHaveBeenLastCalledWith("styles");
    expect(openSettings).not.toHaveBeenCalled();
  });

  it("in local mode the card only says polish is off, in this desktop's words, and Use Cloud opens the mode setting", async () => {
    setDesktopPlatform("linux");
    const openSettings = vi.fn();
    const { el } = await renderPage({ store: makeStore({ mode: "local" }), openSettings });
    const card = el.querySelector(".tp-card")!;
    expect(card.querySelector(".tp-local")?.textContent).toBe("Polish is off on this computer · Use Cloud");
    expect(card.querySelector('[role="radiogroup"]')).toBeNull();
    expect(byLabel(card, "Tone: Polished")).toBeNull();
    expect(button(card, "App groups")).toBeNull();
    await click(button(card, "Use Cloud"));
    expect(openSettings).toHaveBeenCalledWith("mode");
  });
});

// The save note runs against the real settings store over the fake bridge.
function StoreHarness({ mode = "dictate" }: { mode?: string }) {
  const store = useSettingsStore(() => {});
  if (!store.loaded) return null;
  return (
    <Playground
      mode={mode}
      setMode={() => {}}
      store={store}
      hotkey="double-control"
      live={idle}
      openSettings={() => {}}
    />
  );
}

describe("the stop setting's note", () => {
  it("says Saving… after a change, Saved… once stored, for 2000 ms; a failed save says Couldn’t save", async () => {
    vi.useFakeTimers();
    let saved = { mode: "cloud", hotkey: "double-control", style: "polished", polish: "medium", silenceAutoStop: true };
    let pending = deferred<unknown>();
    bridge.answers.set("get_config", async () => saved);
    bridge.answers.set("save_config", (a) =>
      pending.promise.then(() => {
        saved = a.config as typeof saved;
        return saved;
      }),
    );
    const r = await mount(
      <ToastProvider>
        <StoreHarness />
      </ToastProvider>,
    );
    mounted.push(r.unmount);
    const el = r.el;
    const note = () => el.querySelector('.pg-try-note[role="status"]')?.textContent;
    expect(note()).toBe("");

    await click(byLabel(el, "Stop listening: Stop when I pause"));
    await click([...el.querySelectorAll('[role="option"]')].find((o) => o.textContent === "Stop when I press ⌃⌃ again")!);
    expect(note()).toBe("Saving…");
    await act(async () => vi.advanceTimersByTime(SAVE_DELAY_MS));
    expect(bridge.count("save_config")).toBe(1);
    expect(note()).toBe("Saving…");
    await act(async () => pending.resolve(null));
    expect(saved.silenceAutoStop).toBe(false);
    expect(note()).toBe("Saved. This is your setting everywhere.");
    await act(async () => vi.advanceTimersByTime(SAVED_NOTE_MS - 10));
    expect(note()).toBe("Saved. This is your setting everywhere.");
    await act(async () => vi.advanceTimersByTime(10));
    expect(note()).toBe("");

    // A tone change from the card watches the same note; a refused save says so.
    pending = deferred<unknown>();
    await click(button(el.querySelector(".tp-card")!, "Light"));
    expect(note()).toBe("Saving…");
    await act(async () => vi.advanceTimersByTime(SAVE_DELAY_MS));
    await act(async () => pending.reject("The settings file is read-only."));
    expect(note()).toBe("Couldn’t save");
  });

  it("an earlier save's Saved does not count for a change not yet saved", async () => {
    vi.useFakeTimers();
    const saved = { mode: "cloud", hotkey: "double-control", style: "polished", polish: "medium", silenceAutoStop: true };
    bridge.answers.set("get_config", async () => saved);
    bridge.answers.set("save_config", async (a) => a.config);
    const r = await mount(
      <ToastProvider>
        <StoreHarness />
      </ToastProvider>,
    );
    mounted.push(r.unmount);
    const el = r.el;
    const note = () => el.querySelector(".pg-try-note")?.textContent;
    const card = el.querySelector(".tp-card")!;
    await click(button(card, "Light"));
    await act(async () => vi.advanceTimersByTime(SAVE_DELAY_MS));
    expect(note()).toBe("Saved. This is your setting everywhere.");
    // The store still shows "saved" when the next change is made.
    await click(button(card, "Heavy"));
    expect(note()).toBe("Saving…");
    await act(async () => vi.advanceTimersByTime(SAVE_DELAY_MS));
    expect(note()).toBe("Saved. This is your setting everywhere.");
  });
});

describe("the Tone & Polish page", () => {
  const tonesShown = (el: ParentNode) =>
    [...el.querySelectorAll(".tp-custom")].map((r) => [r.querySelector(".card-title")?.textContent, r.querySelector(".st-help")?.textContent]);

  it("adds a tone once both fields have text, trimmed, with a fresh id, not chosen; names may repeat", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1_700_000_000_000);
    const store = makeStore();
    const { el, update } = await renderPage({ mode: "styles", store });
    const name = byLabel<HTMLInputElement>(el, "Tone name")!;
    const prompt = byLabel<HTMLInputElement>(el, "How to write")!;
    const add = byLabel<HTMLButtonElement>(el, "Add tone")!;
    expect([name.maxLength, prompt.maxLength, name.placeholder, prompt.placeholder]).toEqual([40, 400, "Name", "How to write"]);
    expect(add.disabled).toBe(true);
    await typeInto(name, "  Pirate ");
    expect(add.disabled).toBe(true);
    await typeInto(prompt, "   ");
    expect(add.disabled).toBe(true);
    await typeInto(prompt, " Talk like a pirate. ");
    expect(add.disabled).toBe(false);
    await click(add);
    const first = { id: `custom-${(1_700_000_000_000).toString(36)}`, name: "Pirate", prompt: "Talk like a pirate." };
    expect(store.config.customStyles).toEqual([first]);
    expect(store.config.style).toBe("polished");
    expect([name.value, prompt.value, add.disabled]).toEqual(["", "", true]);
    await update();
    expect(tonesShown(el)).toEqual([["Pirate", "Talk like a pirate."]]);

    // The same name again, in the same millisecond: both stay, with different ids.
    await typeInto(name, "Pirate");
    await typeInto(prompt, "Shorter, with more arr.");
    await act(async () => add.closest("form")!.requestSubmit());
    await update();
    const ids = (store.config.customStyles as Array<{ id: string }>).map((t) => t.id);
    expect(ids).toHaveLength(2);
    expect(new Set(ids).size).toBe(2);
    expect(tonesShown(el)).toEqual([
      ["Pirate", "Talk like a pirate."],
      ["Pirate", "Shorter, with more arr."],
    ]);
    expect(byLabel(el, "Remove Pirate")).not.toBeNull();
  });

  it("removing the chosen tone falls back to Polished; Undo appends it to the list of now, without choosing it", async () => {
    const pirate = { id: "custom-p", name: "Pirate", prompt: "Arr." };
    const haiku = { id: "custom-h", name: "Haiku", prompt: "Five, seven, five." };
    const store = makeStore({ style: "custom-p", customStyles: [pirate, haiku] });
    const { el, update } = await renderPage({ mode: "styles", store });
    const chosen = () =>
      [...el.querySelectorAll('[role="radio"][aria-checked="true"]')].map((r) => r.querySelector(".card-title")?.textContent);
    expect(chosen()).toEqual(["Medium", "Pirate"]);
    await click(byLabel(el, "Remove Pirate"));
    await update();
    expect(store.config.customStyles).toEqual([haiku]);
    expect(store.config.style).toBe("polished");
    expect(chosen()).toEqual(["Medium", "Polished"]);
    expect(toasts()).toEqual(["Removed “Pirate”"]);

    // A tone added before Undo stays (a newer snapshot of the store holds it);
    // the removed one comes back after it.
    const shanty = { id: "custom-s", name: "Shanty", prompt: "Sing it." };
    await update({ store: { ...store, config: { ...store.config, customStyles: [haiku, shanty] } } });
    await click(button(document.body, "Undo"));
    expect(store.config.customStyles).toEqual([haiku, shanty, pirate]);
    store.config = { ...store.config };
    await update({ store });
    expect(store.config.style).toBe("polished");
    expect(toasts()).toEqual([]);

    // Removing one that is not chosen leaves the choice alone.
    store.config = { ...store.config, style: "custom-h" };
    await update();
    await click(byLabel(el, "Remove Shanty"));
    expect(store.config.style).toBe("custom-h");
  });

  it("keeps at most five tones of the user's own: the form says so instead of adding a sixth", async () => {
    const five = [1, 2, 3, 4, 5].map((i) => ({ id: `custom-${i}`, name: `T${i}`, prompt: "p" }));
    const store = makeStore({ customStyles: five });
    const { el } = await renderPage({ mode: "styles", store });
    expect(byLabel<HTMLInputElement>(el, "Tone name")!.disabled).toBe(true);
    expect(byLabel<HTMLButtonElement>(el, "Add tone")!.disabled).toBe(true);
    expect(el.querySelector(".tp-add-full")?.textContent).toBe("You can keep 5 tones of your own. Remove one to add another.");
  });

  it("in local mode every polish and tone row is disabled and the note says why, in this desktop's words", async () => {
    setDesktopPlatform("linux");
    const store = makeStore({ mode: "local", customStyles: [{ id: "custom-p", name: "Pirate", prompt: "Arr." }] });
    const { el } = await renderPage({ mode: "styles", store });
    const rows = [...el.querySelectorAll<HTMLButtonElement>('[role="radio"]')];
    expect(rows).toHaveLength(8);
    expect(rows.every((r) => r.disabled)).toBe(true);
    expect(el.textContent).toContain("On this computer, Tovira types exactly what you say. Tone and Polish need Cloud.");
  });
});

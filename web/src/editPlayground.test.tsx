// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setDesktopPlatform } from "./desktopWords";
import { EDIT_SAMPLE, EDIT_TARGET, editTargetRange } from "./editPlaygroundLogic";
import { Playground, type PlaygroundLive } from "./playground";
import { ToastProvider } from "./runtime";
import type { SettingsStoreApi } from "./settingsStore";
import { click, FakeBridge, render } from "./testing";

const store = {
  config: { mode: "cloud", hotkey: "double-control", style: "polished", polish: "medium" },
  persisted: null,
  loaded: true,
  saveState: "idle",
  set: () => {},
} as unknown as SettingsStoreApi;

const idle: PlaygroundLive = { recording: false, transcribing: false, provisional: "" };

const unmounts: Array<() => Promise<void>> = [];
beforeEach(() => {
  new FakeBridge().install();
});
afterEach(async () => {
  for (const u of unmounts.splice(0)) await u();
  delete window.__KELVOR_INTERNALS__;
  setDesktopPlatform("macos");
});

async function renderEdit(live: PlaygroundLive = idle) {
  const page = (mode: string, l: PlaygroundLive) => (
    <ToastProvider>
      <Playground mode={mode} setMode={() => {}} store={store} hotkey="double-control" live={l} openSettings={() => {}} />
    </ToastProvider>
  );
  const r = await render(page("edit", live));
  unmounts.push(r.unmount);
  const redraw = async (mode: string, l: PlaygroundLive = idle) =>
    act(async () => (r.root as Root).render(page(mode, l)));
  return { el: r.el, redraw };
}

const field = (el: ParentNode) => el.querySelector<HTMLTextAreaElement>('textarea[aria-label="Text to edit"]')!;
const action = (el: ParentNode) => el.querySelector<HTMLButtonElement>(".pg-primary")!;
const shown = (el: ParentNode) => ({
  label: action(el).querySelector(".pg-primary-label")?.textContent,
  help: action(el).querySelector(".pg-primary-help")?.textContent,
  reset: [...el.querySelectorAll("button")].some((b) => b.textContent === "Reset the sample"),
});

/** What a paste over the field's selection does: the selection replaced, an input event. */
async function replaceSelection(el: HTMLTextAreaElement, text: string) {
  await act(async () => {
    el.setRangeText(text, el.selectionStart, el.selectionEnd, "end");
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("the edit page", () => {
  it("selects the sentence to change, follows the change, and puts the sample back", async () => {
    setDesktopPlatform("linux");
    const { el } = await renderEdit();
    expect(el.querySelector("h2.pg-intro")?.textContent).toBe("Change text by saying what you want");
    expect(el.querySelector(".pg-writing-label")?.textContent).toBe("Sample text");
    expect(field(el).className).toBe("pg-paper pg-paper--small");
    expect(field(el).value).toBe(EDIT_SAMPLE);
    expect(shown(el)).toEqual({ label: "Select the text", help: "Press CtrlCtrl and say the change.", reset: false });

    await click(action(el));
    expect(document.activeElement).toBe(field(el));
    const sel = field(el).value.slice(field(el).selectionStart, field(el).selectionEnd);
    expect(sel).toBe(EDIT_TARGET);

    // The dictation replaces the selection where the focus is.
    await replaceSelection(field(el), "Let’s move the date to Tuesday so QA gets one more day for testing.");
    expect(field(el).value).toBe(
      "Thanks for the update on the launch. Let’s move the date to Tuesday so QA gets one more day for testing. Let me know what you think.",
    );
    expect(shown(el)).toEqual({ label: "Done. It’s rewritten.", help: "Undo with Ctrl+Z, or try another change.", reset: true });

    // With the sentence gone the action only puts the caret back in the field.
    await act(async () => {
      field(el).blur();
      field(el).setSelectionRange(3, 3);
    });
    await click(action(el));
    expect(document.activeElement).toBe(field(el));
    expect([field(el).selectionStart, field(el).selectionEnd]).toEqual([3, 3]);

    await click([...el.querySelectorAll("button")].find((b) => b.textContent === "Reset the sample")!);
    expect(field(el).value).toBe(EDIT_SAMPLE);
    expect(shown(el).label).toBe("Select the text");
    expect(shown(el).reset).toBe(false);
  });

  it("the writing area pulses while listening and the sample starts over on every visit", async () => {
    const { el, redraw } = await renderEdit();
    expect(el.querySelector(".pg-writing")!.className).toBe("pg-writing pg-edit");
    await redraw("edit", { recording: true, transcribing: false, provisional: "" });
    expect(el.querySelector(".pg-writing")!.className).toBe("pg-writing pg-edit pg-writing--listening");
    expect(action(el).getAttribute("aria-pressed")).toBe("true");
    await redraw("edit");
    await replaceSelection(field(el), "x");
    expect(shown(el).reset).toBe(true);
    await redraw("features");
    expect(field(el)).toBeNull();
    await redraw("edit");
    expect(field(el).value).toBe(EDIT_SAMPLE);
  });

  it("finds the sentence in UTF-16 units, wherever it moved, and nothing once it changed", () => {
    expect(editTargetRange(EDIT_SAMPLE)).toEqual([37, 37 + EDIT_TARGET.length]);
    expect(editTargetRange("😀 " + EDIT_TARGET)).toEqual([3, 3 + EDIT_TARGET.length]);
    expect(editTargetRange(EDIT_SAMPLE.replace("Tuesday", "Monday"))).toBeNull();
  });
});

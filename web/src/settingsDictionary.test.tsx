// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { ToastProvider } from "./runtime";
import { DictionarySection } from "./settingsDictionary";
import { MainApp } from "./shell";
import type { SettingsStoreApi } from "./settingsStore";
import { click, deferred, FakeBridge, render } from "./testing";

const dictButton = (el: ParentNode, label: string) =>
  [...el.querySelectorAll("button")].find((b) => b.getAttribute("aria-label") === label || b.textContent?.trim() === label) ??
  null;
const dictInput = (el: ParentNode, label: string) => el.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`);
const dictToasts = () => [...document.querySelectorAll(".ui-toast span")].map((s) => s.textContent);
const dictSettle = () => act(async () => {});
const rowTitles = (el: ParentNode) => [...el.querySelectorAll(".card-row .card-title")].map((t) => t.textContent);

async function type(input: HTMLInputElement | null, value: string) {
  if (!input) throw new Error("no field");
  await act(async () => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
async function submit(form: Element | null) {
  if (!form) throw new Error("no form");
  await act(async () => {
    form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  });
}

let bridge: FakeBridge;
let unmount: (() => Promise<void>) | null = null;
let words: Array<Record<string, unknown>>;

async function showSection(config: Record<string, unknown> = {}) {
  const set = vi.fn();
  const store = { config, set } as unknown as SettingsStoreApi;
  const r = await render(
    <ToastProvider>
      <DictionarySection store={store} />
    </ToastProvider>,
  );
  unmount = r.unmount;
  await dictSettle();
  return { el: r.el, set };
}

beforeEach(() => {
  bridge = new FakeBridge().install();
  words = [{ word: "Kubernetes", misheard_as: "cooper net ease", source: "manual" }];
  bridge.answers.set("get_dictionary", async () => words.slice());
  bridge.answers.set("get_learned_dictionary", async () => [
    { id: "l1", word: "Tallinn", misheard_as: null, count: 1 },
    { id: "l2", word: "Tartu", misheard_as: "tar to", count: 3 },
  ]);
  bridge.answers.set("list_instructions", async () => ({ instructions: [{ id: "i1", text: "Use British spelling." }], max: 20 }));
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

describe("Dictionary words", () => {
  it("lists the user's words, then the learned ones with their chips", async () => {
    const { el } = await showSection();
    expect(rowTitles(el)).toEqual(expect.arrayContaining(["Kubernetes", "Tallinn", "Tartu"]));
    const rowOf = (w: string) => [...el.querySelectorAll(".card-row")].find((r) => r.querySelector(".card-title")?.textContent === w)!;
    const chips = (w: string) => [...rowOf(w).querySelectorAll(".ui-chip")].map((c) => c.textContent);
    expect(chips("Kubernetes")).toEqual(["Heard as “cooper net ease”"]);
    expect(chips("Tallinn")).toEqual(["Learned"]);
    expect(chips("Tartu")).toEqual(["Heard as “tar to”", "Learned", "Fixed 3 times"]);
  });

  it("adds a trimmed word, shows the answered list, and lists the word when the card has saved it", async () => {
    bridge.answers.set("add_dictionary_entry", async () => words.slice());
    const { el } = await showSection();
    expect(dictInput(el, "Heard as")).toBeNull();
    expect(dictButton(el, "Add word")?.hasAttribute("disabled")).toBe(true);
    await type(dictInput(el, "Add a word"), "   ");
    expect(dictInput(el, "Heard as")).toBeNull();
    await type(dictInput(el, "Add a word"), "  Tovira ");
    await type(dictInput(el, "Heard as"), "   ");
    await submit(el.querySelector(".st-word-form"));
    await dictSettle();
    expect(bridge.calls.find((c) => c.cmd === "add_dictionary_entry")?.args).toEqual({ word: "Tovira", misheardAs: null });
    expect(dictInput(el, "Add a word")?.value).toBe("");
    expect(rowTitles(el)).not.toContain("Tovira");

    words.push({ word: "Tovira", source: "manual" });
    await bridge.emit("dictionary-changed", null);
    await dictSettle();
    expect(rowTitles(el)).toContain("Tovira");
  });

  it("keeps the form and says why when adding fails", async () => {
    bridge.answers.set("add_dictionary_entry", async () => Promise.reject("disk full"));
    const { el } = await showSection();
    await type(dictInput(el, "Add a word"), "Tovira");
    await submit(el.querySelector(".st-word-form"));
    await dictSettle();
    expect(dictToasts()).toEqual(["disk full"]);
    expect(dictInput(el, "Add a word")?.value).toBe("Tovira");
  });

  it("a reload that answers after an add's list does not bring the older list back", async () => {
    const slow = deferred<unknown>();
    const { el } = await showSection();
    bridge.answers.set("get_dictionary", () => slow.promise);
    await bridge.emit("dictionary-changed", null);
    bridge.answers.set("add_dictionary_entry", async () => [...words, { word: "Tovira", source: "manual" }]);
    await type(dictInput(el, "Add a word"), "Tovira");
    await submit(el.querySelector(".st-word-form"));
    await dictSettle();
    expect(rowTitles(el)).toContain("Tovira");
    await act(async () => slow.resolve(words.slice()));
    expect(rowTitles(el)).toContain("Tovira");
  });

  it("removes a word and brings it back with its misheard form through the toast's Undo", async () => {
    bridge.answers.set("remove_dictionary_entry", async () => []);
    bridge.answers.set("restore_dictionary_entry", async () => words.slice());
    const { el } = await showSection();
    await click(dictButton(el, "Remove Kubernetes"));
    await dictSettle();
    expect(rowTitles(el)).not.toContain("Kubernetes");
    expect(dictToasts()).toEqual(["Removed “Kubernetes”"]);
    await click(document.querySelector(".ui-toast-action"));
    await dictSettle();
    expect(bridge.calls.find((c) => c.cmd === "restore_dictionary_entry")?.args).toEqual({
      word: "Kubernetes",
      misheardAs: "cooper net ease",
    });
    expect(rowTitles(el)).toContain("Kubernetes");
  });

  it("removes a learned word by its id, without Undo", async () => {
    bridge.answers.set("remove_learned_entry", async () => null);
    const { el } = await showSection();
    await click(dictButton(el, "Remove Tartu"));
    await dictSettle();
    expect(bridge.calls.find((c) => c.cmd === "remove_learned_entry")?.args).toEqual({ id: "l2" });
    expect(rowTitles(el)).not.toContain("Tartu");
    expect(rowTitles(el)).toContain("Tallinn");
    expect(dictToasts()).toEqual(["Removed “Tartu”"]);
    expect(document.querySelector(".ui-toast-action")).toBeNull();
  });

  it("says when either list cannot load, and loads the user's words again on Try again", async () => {
    bridge.answers.set("get_dictionary", async () => Promise.reject("unreadable"));
    bridge.answers.set("get_learned_dictionary", async () => Promise.reject("Sign in to see the words Tovira learned."));
    const { el } = await showSection();
    expect(el.textContent).toContain("Couldn’t load your words. unreadable");
    expect(el.textContent).toContain("Couldn’t load the words Tovira learned. Sign in to see the words Tovira learned.");
    bridge.answers.set("get_dictionary", async () => []);
    await click(dictButton(el, "Try again"));
    await dictSettle();
    expect(el.textContent).toContain("No words yet. Add names or terms Tovira gets wrong.");
  });

  it("names a typed word whose save failed after its card, and Try again sends it once more", async () => {
    bridge.answers.set("add_dictionary_entry", async () => words.slice());
    await showSection();
    await bridge.emit("dictionary-save-failed", { word: "Tovira", misheardAs: "to vera", error: "No space left on device" });
    await dictSettle();
    expect(dictToasts()).toEqual(["Couldn’t save “Tovira” to your dictionary. No space left on device"]);
    await click(document.querySelector(".ui-toast-action"));
    await dictSettle();
    expect(bridge.calls.filter((c) => c.cmd === "add_dictionary_entry").map((c) => c.args)).toEqual([
      { word: "Tovira", misheardAs: "to vera" },
    ]);
  });

  it("says the dictionary file could not be read, then where it was kept", async () => {
    const cases: Array<{ notice: unknown; says: string | null }> = [
      { notice: { unreadable: false, keptAs: null }, says: null },
      { notice: { unreadable: true, keptAs: null }, says: "Your dictionary file couldn’t be read, so its words aren’t shown." },
      {
        notice: { unreadable: false, keptAs: "dictionary.json.unreadable-20261216-140000" },
        says: "it was kept as dictionary.json.unreadable-20261216-140000 in the data folder",
      },
    ];
    for (const c of cases) {
      bridge.answers.set("get_dictionary_notice", async () => c.notice);
      const { el } = await showSection();
      const note = el.querySelector(".st-words-warning");
      if (c.says === null) expect(note).toBeNull();
      else expect(note?.textContent).toContain(c.says);
      await unmount?.();
      unmount = null;
    }
    // Told while the section is open: the add that set the file aside.
    bridge.answers.set("get_dictionary_notice", async () => ({ unreadable: true, keptAs: null }));
    const { el } = await showSection();
    await bridge.emit("dictionary-unreadable", { keptAs: "dictionary.json.unreadable-20261216-140001" });
    await dictSettle();
    expect(el.querySelector(".st-words-warning")?.textContent).toContain("kept as dictionary.json.unreadable-20261216-140001");
  });

  it("a long misheard form's chip carries its whole text as its tooltip", async () => {
    const long = "the down out damp shift far its gazelle shafts cap it tense and more of the same";
    words = [{ word: "Donaudampfschifffahrt", misheard_as: long, source: "manual" }];
    const { el } = await showSection();
    const chip = el.querySelector(".ui-chip");
    expect(chip?.getAttribute("title")).toBe(`Heard as “${long}”`);
  });

  it("writes the learning switch", async () => {
    const { el, set } = await showSection({ autoLearnEnabled: true });
    await click(el.querySelector('input[type="checkbox"]'));
    expect(set).toHaveBeenCalledWith("autoLearnEnabled", false);
  });
});

describe("Instructions", () => {
  it("adds, edits and deletes an instruction", async () => {
    bridge.answers.set("add_instruction", async (a) => ({ id: "i2", text: a.text }));
    bridge.answers.set("edit_instruction", async (a) => ({ id: a.id, text: a.text }));
    bridge.answers.set("delete_instruction", async () => null);
    const { el } = await showSection();
    expect(rowTitles(el)).toContain("Use British spelling.");

    await type(dictInput(el, "Add an instruction"), "  Keep it short. ");
    await submit(dictInput(el, "Add an instruction")!.closest("form"));
    await dictSettle();
    expect(bridge.calls.find((c) => c.cmd === "add_instruction")?.args).toEqual({ text: "Keep it short." });
    expect(rowTitles(el)).toContain("Keep it short.");

    await click(dictButton(el, "Edit Keep it short."));
    await type(dictInput(el, "Edit instruction"), "Keep it very short.");
    await submit(dictInput(el, "Edit instruction")!.closest("form"));
    await dictSettle();
    expect(bridge.calls.find((c) => c.cmd === "edit_instruction")?.args).toEqual({ id: "i2", text: "Keep it very short." });
    expect(rowTitles(el)).toContain("Keep it very short.");

    await click(dictButton(el, "Delete Use British spelling."));
    await dictSettle();
    expect(bridge.calls.find((c) => c.cmd === "delete_instruction")?.args).toEqual({ id: "i1" });
    expect(rowTitles(el)).not.toContain("Use British spelling.");
  });

  it("shows the platform's refusal and keeps the text", async () => {
    bridge.answers.set("add_instruction", async () => Promise.reject("Keep it to 300 characters."));
    const { el } = await showSection();
    await type(dictInput(el, "Add an instruction"), "x");
    await submit(dictInput(el, "Add an instruction")!.closest("form"));
    await dictSettle();
    expect(dictToasts()).toEqual(["Keep it to 300 characters."]);
    expect(dictInput(el, "Add an instruction")?.value).toBe("x");
  });
});

describe("the way in from Home", () => {
  it("Home's 'Add it to your words' after a practice dictation opens Settings at Dictionary", async () => {
    bridge.answers.set("auth_status", async () => ({ state: "active", email: "mira@example.com" }));
    bridge.answers.set("get_config", async () => ({
      mode: "cloud",
      hotkey: "double-control",
      onboarding: { version: 6, completed: true, lastStep: "done", skipped: [], toured: true },
    }));
    bridge.answers.set("get_permissions_status", async () => ({ microphone: "granted", accessibility: "granted" }));
    bridge.answers.set("get_app_info", async () => ({ isProd: true }));
    bridge.answers.set("get_recent_dictations", async () => []);
    const scrolled: string[] = [];
    const before = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id);
    };
    onTestFinished(() => {
      Element.prototype.scrollIntoView = before;
    });
    const r = await render(<MainApp />);
    unmount = r.unmount;
    await dictSettle();
    const paper = r.el.querySelector<HTMLTextAreaElement>('textarea[aria-label="Practice page"]');
    expect(paper).not.toBeNull();
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(paper, "Hello Mira.");
      paper!.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(dictButton(r.el, "Add it to your words"));
    await dictSettle();
    expect(r.el.querySelector("#settings-dictionary")).not.toBeNull();
    expect(scrolled).toContain("settings-dictionary");
  });
});

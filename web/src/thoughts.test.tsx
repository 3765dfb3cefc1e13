// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setDesktopPlatform } from "./desktopWords";
import { ToastProvider } from "./runtime";
import { ThoughtsPage } from "./thoughts";
import { click, deferred, FakeBridge, render } from "./testing";

let bridge: FakeBridge;
const mounted: Array<() => Promise<void>> = [];
beforeEach(() => {
  bridge = new FakeBridge().install();
});
afterEach(async () => {
  for (const u of mounted.splice(0)) await u();
  delete window.__KELVOR_INTERNALS__;
  vi.unstubAllGlobals();
  setDesktopPlatform("macos");
  document.body.innerHTML = "";
});

const trip = {
  id: "t1",
  title: "Trip",
  content: "# Plan\n- tickets\n- passport\nThen relax.",
  target_language: null,
  original_inputs: [{ text: "need tickets\nand passport", at: "2026-03-01T10:05:00Z" }],
  inputs: 3,
};

type Handler = (args: Record<string, unknown>) => Promise<unknown>;
/** Routes writing calls by "METHOD path/joined"; an unknown route rejects. */
function routes(table: Record<string, Handler>) {
  bridge.answers.set("writing_call", (a) => {
    const key = `${a.method} ${(a.path as string[]).join("/")}`;
    const h = table[key];
    return h ? h(a) : Promise.reject(`no route ${key}`);
  });
}
const calls = () =>
  bridge.calls
    .filter((c) => c.cmd === "writing_call")
    .map((c) => `${c.args.method} ${(c.args.path as string[]).join("/")}`);

async function page(hotkey = "double-control") {
  const r = await render(
    <ToastProvider>
      <ThoughtsPage hotkey={hotkey} />
    </ToastProvider>,
  );
  mounted.push(r.unmount);
  await act(async () => {});
  return r.el;
}

const byText = (el: ParentNode, sel: string, text: string) =>
  [...el.querySelectorAll<HTMLElement>(sel)].find((b) => b.textContent?.trim() === text) ?? null;
const button = (el: ParentNode, text: string) => byText(el, "button", text) as HTMLButtonElement | null;
const area = (el: ParentNode, label: string) => el.querySelector<HTMLTextAreaElement>(`textarea[aria-label="${label}"]`)!;
const toasts = () => [...document.querySelectorAll(".ui-toast span")].map((s) => s.textContent);
const settle = () => act(async () => {});
async function type(input: HTMLTextAreaElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
async function chooseMenu(el: ParentNode, label: string, option: string) {
  await click(el.querySelector(`.st-menu-trigger[aria-label^="${label}"]`));
  await click(byText(document, '[role="option"]', option));
}
const list = (el: ParentNode) =>
  [...el.querySelectorAll(".pg-thought-row")].map((r) => [
    r.querySelector(".card-title")?.textContent,
    r.querySelector(".pg-preview")?.textContent,
  ]);

describe("Thoughts list", () => {
  it("loads, shows each thought without Markdown marks, and opens one", async () => {
    const d = deferred<unknown>();
    routes({
      "GET thoughts": () => d.promise,
      "GET thoughts/t1": async () => trip,
    });
    const el = await page();
    expect(el.textContent).toContain("Loading your thoughts…");
    expect(area(el, "New thought").placeholder).toBe("Type, or press ⌃⌃ and speak.");
    await act(async () => d.resolve({ thoughts: [{ id: "t1", title: "Trip", preview: "# Plan - tickets" }] }));
    expect(list(el)).toEqual([["Trip", " Plan  tickets"]]);
    await click(el.querySelector(".pg-thought-row button, button.pg-thought-row"));
    expect(el.querySelector(".pg-thought-title")?.textContent).toBe("Trip");
    expect(calls()).toEqual(["GET thoughts", "GET thoughts/t1", "GET thoughts"]);
  });

  it.each([
    [{ thoughts: [] }, "Nothing yet. Your organised thoughts will appear here."],
    ["Couldn’t reach Tovira (500 Internal Server Error). Try again.", "Couldn’t reach Tovira (500 Internal Server Error). Try again."],
    // An empty body reaches the page as null: a failure, not an empty list.
    [null, "Tovira answered without your thoughts. Try again."],
    [{ thoughts: "none" }, "Tovira answered without your thoughts. Try again."],
  ])("answer %j shows %j", async (answer, text) => {
    let first = true;
    const fails = typeof answer === "string" || answer === null || !Array.isArray(answer.thoughts);
    routes({
      "GET thoughts": async () => {
        if (first && fails) {
          first = false;
          if (typeof answer === "string") throw answer;
          return answer;
        }
        return { thoughts: [] };
      },
    });
    const el = await page();
    expect(el.textContent).toContain(text);
    if (fails) {
      expect(el.textContent).not.toContain("Nothing yet.");
      await click(button(el, "Try again"));
      expect(el.textContent).toContain("Nothing yet. Your organised thoughts will appear here.");
    }
  });

  it("Organise sends the text with the chosen language, shows its label, blocks the rest, then opens the thought", async () => {
    const created = deferred<unknown>();
    routes({
      "GET thoughts": async () => ({ thoughts: [{ id: "t0", title: "Old", preview: "" }] }),
      "POST thoughts": () => created.promise,
    });
    const el = await page();
    const organise = button(el, "Organise")!;
    expect(organise.disabled).toBe(true);
    await type(area(el, "New thought"), "   ");
    expect(organise.disabled).toBe(true);
    await type(area(el, "New thought"), " need tickets ");
    await chooseMenu(el, "Write in", "German");
    await click(organise);
    expect(bridge.calls.at(-1)?.args).toEqual({
      method: "POST",
      path: ["thoughts"],
      body: { text: " need tickets ", target_language: "de" },
    });
    expect(button(el, "Organising…")?.disabled).toBe(true);
    expect(area(el, "New thought").disabled).toBe(true);
    expect((el.querySelector(".pg-thought-row button, button.pg-thought-row") as HTMLButtonElement).disabled).toBe(true);
    expect((el.querySelector('.st-menu-trigger[aria-label^="Write in"]') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => created.resolve({ ...trip, target_language: "de" }));
    expect(el.querySelector(".pg-thought-title")?.textContent).toBe("Trip");
    expect(calls().at(-1)).toBe("GET thoughts");

    // Back to the list: the typed text was cleared, the language stays chosen.
    await click(button(el, "← All thoughts"));
    expect(area(el, "New thought").value).toBe("");
    expect(el.querySelector('.st-menu-trigger[aria-label^="Write in"]')?.getAttribute("aria-label")).toBe(
      "Write in: German",
    );
  });

  it.each([
    ["refused", () => Promise.reject("You have 200 thoughts, the most Tovira keeps. Delete one to start another."),
      "You have 200 thoughts, the most Tovira keeps. Delete one to start another."],
    // An empty body reaches the page as null; the typed text must not go with it.
    ["answered with no body", async () => null, "Tovira answered without the thought. Try again."],
    ["answered without an id", async () => ({ title: "Trip" }), "Tovira answered without the thought. Try again."],
  ])("an Organise %s keeps the text and the page, and says why", async (_, answer, sentence) => {
    routes({
      "GET thoughts": async () => ({ thoughts: [] }),
      "POST thoughts": answer,
    });
    const el = await page();
    await type(area(el, "New thought"), "more");
    await click(button(el, "Organise"));
    await settle();
    expect(toasts()).toEqual([sentence]);
    expect(el.querySelector(".pg-thought-title")).toBeNull();
    expect(area(el, "New thought").value).toBe("more");
    expect(button(el, "Organise")?.disabled).toBe(false);
    expect(calls()).toEqual(["GET thoughts", "POST thoughts"]);
  });
});

describe("A thought", () => {
  async function opened(extra: Record<string, Handler> = {}, thought: unknown = trip) {
    routes({
      "GET thoughts": async () => ({ thoughts: [{ id: "t1", title: "Trip", preview: "" }] }),
      "GET thoughts/t1": async () => thought,
      ...extra,
    });
    const el = await page();
    await click(el.querySelector(".pg-thought-row button, button.pg-thought-row"));
    return el;
  }

  it("shows the organised text as headings, lists and paragraphs, and the originals with the lost-inputs note", async () => {
    const el = await opened();
    const text = el.querySelector(".pg-thought-text")!;
    expect([...text.children].map((c) => `${c.tagName}:${c.textContent}`)).toEqual([
      "H4:Plan",
      "UL:ticketspassport",
      "P:Then relax.",
    ]);
    await click(el.querySelector('[role="radio"][aria-checked="false"]'));
    expect(el.textContent).toContain("Earlier inputs weren't saved.");
    expect(el.querySelector(".pg-original-text")?.textContent).toBe("need tickets\nand passport");
    expect(el.querySelector(".pg-original-at")?.textContent).toMatch(/5/);
  });

  it("Copy writes the content or the originals; without saved originals it is disabled there", async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    const el = await opened({}, { ...trip, original_inputs: [{ text: "a" }, { text: "b", at: "bad" }] });
    await click(button(el, "Copy"));
    await settle();
    expect(writeText).toHaveBeenLastCalledWith(trip.content);
    expect(toasts()).toEqual(["Copied"]);
    await click(byText(el, '[role="radio"]', "Original"));
    expect(el.querySelector(".pg-original-at")).toBeNull();
    await click(button(el, "Copy"));
    expect(writeText).toHaveBeenLastCalledWith("a\n\nb");

    await click(button(el, "← All thoughts"));
    routes({
      "GET thoughts": async () => ({ thoughts: [{ id: "t1", title: "Trip", preview: "" }] }),
      "GET thoughts/t1": async () => ({ ...trip, original_inputs: [], inputs: 2 }),
    });
    await click(el.querySelector(".pg-thought-row button, button.pg-thought-row"));
    expect(el.textContent).toContain("The original wasn't saved for this thought.");
    expect(button(el, "Copy")?.disabled).toBe(true);
  });

  it("a clipboard failure is an error toast", async () => {
    vi.stubGlobal("navigator", { clipboard: { writeText: async () => Promise.reject(new Error("Denied")) } });
    const el = await opened();
    await click(button(el, "Copy"));
    await settle();
    expect(toasts()).toEqual(["Denied"]);
  });

  it("editing saves the content with PATCH; the language menu and the append area wait meanwhile", async () => {
    const saved = deferred<unknown>();
    const el = await opened({ "PATCH thoughts/t1": () => saved.promise });
    await click(byText(el, '[role="radio"]', "Original"));
    await click(button(el, "Edit"));
    const edit = area(el, "Edit thought");
    expect(edit.value).toBe(trip.content);
    expect(el.querySelector('[role="radiogroup"][aria-label="Show"]')).toBeNull();
    expect((el.querySelector('.st-menu-trigger[aria-label^="Write it all in"]') as HTMLButtonElement).disabled).toBe(true);
    expect(area(el, "Add to this thought").disabled).toBe(true);
    await type(edit, "# Plan\n- tickets");
    await click(button(el, "Save"));
    expect(bridge.calls.at(-1)?.args).toEqual({ method: "PATCH", path: ["thoughts", "t1"], body: { content: "# Plan\n- tickets" } });
    expect(button(el, "Saving…")?.disabled).toBe(true);
    expect(button(el, "Cancel")?.disabled).toBe(true);
    await act(async () => saved.resolve({ ...trip, content: "# Plan\n- tickets" }));
    expect(el.querySelector('textarea[aria-label="Edit thought"]')).toBeNull();
    expect(el.querySelector(".pg-thought-text")?.textContent).toBe("Plantickets");
    // Polished view after an edit.
    expect(byText(el, '[role="radio"]', "Polished")?.getAttribute("aria-checked")).toBe("true");
  });

  it("rewrites in a chosen language and appends text as typed, one operation at a time", async () => {
    const rewrite = deferred<unknown>();
    const el = await opened({
      "POST thoughts/t1/translate": () => rewrite.promise,
      "POST thoughts/t1/append": async (a) => ({ ...trip, content: `${trip.content}\n${(a.body as { text: string }).text}` }),
    });
    await type(area(el, "Add to this thought"), "and snacks ");
    await chooseMenu(el, "Write it all in", "French");
    expect(bridge.calls.at(-1)?.args).toEqual({
      method: "POST",
      path: ["thoughts", "t1", "translate"],
      body: { target_language: "fr" },
    });
    expect(el.querySelector(".pg-thought-tools .st-menu-trigger")?.textContent).toContain("Rewriting…");
    expect(button(el, "Add to this thought")?.disabled).toBe(true);
    expect(button(el, "Edit")?.disabled).toBe(true);
    expect(button(el, "Delete")?.disabled).toBe(true);
    await act(async () => rewrite.resolve({ ...trip, title: "Voyage", target_language: "fr" }));
    expect(el.querySelector(".pg-thought-title")?.textContent).toBe("Voyage");
    expect(el.querySelector('.st-menu-trigger[aria-label^="Write it all in"]')?.getAttribute("aria-label")).toBe(
      "Write it all in: French",
    );
    // The operation cleared the typed addition.
    expect(area(el, "Add to this thought").value).toBe("");
    await type(area(el, "Add to this thought"), "and snacks ");
    await click(button(el, "Add to this thought"));
    await settle();
    expect(bridge.calls.filter((c) => c.args.method === "POST").at(-1)?.args.body).toEqual({ text: "and snacks " });
    expect(el.querySelector(".pg-thought-text")?.textContent).toContain("and snacks");
  });

  it("an addition or an edit answered with no body keeps what was typed and the thought shown", async () => {
    const el = await opened({
      "POST thoughts/t1/append": async () => null,
      "PATCH thoughts/t1": async () => null,
    });
    await type(area(el, "Add to this thought"), "and snacks");
    await click(button(el, "Add to this thought"));
    await settle();
    expect(toasts()).toEqual(["Tovira answered without the thought. Try again."]);
    expect(area(el, "Add to this thought").value).toBe("and snacks");
    expect(el.querySelector(".pg-thought-title")?.textContent).toBe("Trip");

    await click(button(el, "Edit"));
    await type(area(el, "Edit thought"), "# Plan\n- tickets");
    await click(button(el, "Save"));
    await settle();
    expect(area(el, "Edit thought").value).toBe("# Plan\n- tickets");
    expect(button(el, "Save")?.disabled).toBe(false);
  });

  it("Delete asks first, then returns to the list in the polished view; a failure stays", async () => {
    let fail = true;
    const el = await opened({
      "DELETE thoughts/t1": async () => {
        if (fail) throw "That thought was already deleted.";
        return null;
      },
    });
    await click(byText(el, '[role="radio"]', "Original"));
    await click(button(el, "Delete"));
    const dialog = el.querySelector("dialog")!;
    expect(dialog.textContent).toContain("Delete this thought?");
    expect(dialog.textContent).toContain("“Trip” will be deleted.");
    await click(byText(dialog, "button", "Delete"));
    await settle();
    expect(toasts()).toEqual(["That thought was already deleted."]);
    expect(el.querySelector(".pg-thought-title")?.textContent).toBe("Trip");

    fail = false;
    await click(button(el, "Delete"));
    await click(byText(el.querySelector("dialog")!, "button", "Delete"));
    await settle();
    expect(el.querySelector(".pg-intro")?.textContent).toBe("Thoughts");
    expect(bridge.calls.filter((c) => c.args.method === "DELETE").at(-1)?.args).toEqual({
      method: "DELETE",
      path: ["thoughts", "t1"],
    });
    expect(calls().at(-1)).toBe("GET thoughts");
    await click(el.querySelector(".pg-thought-row button, button.pg-thought-row"));
    expect(byText(el, '[role="radio"]', "Polished")?.getAttribute("aria-checked")).toBe("true");
  });
});

// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppGroupsPage } from "./groups";
import type { AppGroup } from "./groupsLogic";
import { ToastProvider } from "./runtime";
import type { SettingsStoreApi } from "./settingsStore";
import { click, deferred, FakeBridge, render } from "./testing";

const pirate = { id: "custom-a", name: "Pirate", prompt: "Talk like a pirate." };

function store(config: Record<string, unknown> = {}): SettingsStoreApi {
  return { config: { mode: "cloud", customStyles: [pirate], ...config } } as unknown as SettingsStoreApi;
}

const group = (id: string, over: Partial<AppGroup> = {}): AppGroup => ({
  id,
  name: id,
  prompt: "",
  tone: null,
  tone_prompt: "",
  polish: null,
  apps: [],
  ...over,
});

let bridge: FakeBridge;
const mounted: Array<() => Promise<void>> = [];
beforeEach(() => {
  bridge = new FakeBridge().install();
});
afterEach(async () => {
  vi.restoreAllMocks();
  for (const u of mounted.splice(0)) await u();
  delete window.__KELVOR_INTERNALS__;
  vi.useRealTimers();
  document.body.innerHTML = "";
});

/** The platform as the page sees it: a stored list; PUT stores and echoes it. */
function platform(initial: AppGroup[]) {
  const state = { groups: initial, puts: [] as AppGroup[][] };
  bridge.answers.set("writing_call", async (a) => {
    if (a.method === "GET") return { groups: state.groups };
    if (a.method === "PUT") {
      const body = a.body as { groups: AppGroup[]; updated_at: number };
      state.puts.push(body.groups);
      state.groups = body.groups;
      return { groups: state.groups };
    }
    throw new Error(`unexpected ${String(a.method)}`);
  });
  return state;
}

async function page(config: Record<string, unknown> = {}) {
  const r = await render(
    <ToastProvider>
      <AppGroupsPage store={store(config)} />
    </ToastProvider>,
  );
  mounted.push(r.unmount);
  await act(async () => {});
  return r.el;
}

const rows = (el: ParentNode) =>
  [...el.querySelectorAll(".pg-group-row")].map((r) => [
    r.querySelector(".card-title")?.textContent,
    ...[...r.querySelectorAll(".ui-chip")].map((c) => c.textContent),
  ]);
const byText = (el: ParentNode, sel: string, text: string) =>
  [...el.querySelectorAll<HTMLElement>(sel)].find((b) => b.textContent?.trim() === text) ?? null;
const labelled = <T extends HTMLElement>(el: ParentNode, label: string) =>
  el.querySelector<T>(`[aria-label="${label}"]`);
const toasts = () => [...document.querySelectorAll(".ui-toast span")].map((s) => s.textContent);
const settle = () => act(async () => {});
const addRow = (el: ParentNode) => byText(el, ".st-help", "Its own Tone, Polish and apps.")!.closest("button")!;

async function type(input: HTMLInputElement | HTMLTextAreaElement, value: string) {
  await act(async () => {
    const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
async function blur(input: HTMLElement) {
  await act(async () => {
    input.focus();
    input.blur();
  });
}
async function chooseMenu(el: ParentNode, label: string, option: string) {
  await click(el.querySelector(`.st-menu-trigger[aria-label^="${label}:"]`));
  await click(byText(document, '[role="option"]', option));
}

describe("App groups list", () => {
  it("shows each group's tone, polish and app count, and the local-mode note", async () => {
    platform([
      group("g1", { name: "Work", tone: "professional", polish: "heavy", apps: [{ name: "Mail", ids: [] }] }),
      group("g2", { name: "Chat", tone_prompt: "Talk like a pirate.", apps: [] }),
      group("g3", { name: "Old", tone_prompt: "A tone since deleted.", apps: [{ name: "A", ids: [] }, { name: "B", ids: [] }] }),
    ]);
    const el = await page({ mode: "local" });
    expect(el.querySelector(".pg-intro")?.textContent).toBe("App groups");
    expect(el.textContent).toContain("App groups apply when dictation runs in Cloud.");
    expect(rows(el)).toEqual([
      ["Work", "Professional", "Heavy", "1 app"],
      ["Chat", "Pirate", "Your Polish", "No apps"],
      ["Old", "One of your tones", "Your Polish", "2 apps"],
    ]);
    expect(bridge.calls.find((c) => c.cmd === "writing_call")?.args).toEqual({ method: "GET", path: ["app-groups"] });
  });

  it("a failed load shows the sentence and Try again, which loads again", async () => {
    let fail = true;
    bridge.answers.set("writing_call", async () => {
      if (fail) throw "Sign in to Tovira first.";
      return { groups: [group("g1", { name: "Work" })] };
    });
    const el = await page();
    expect(el.textContent).toContain("Sign in to Tovira first.");
    expect(el.querySelector(".card-section")).toBeNull();
    fail = false;
    await click(byText(el, "button", "Try again"));
    expect(rows(el).map((r) => r[0])).toEqual(["Work"]);
  });

  // An empty body reaches the page as null. Read as no groups, the next edit
  // would have saved a list without the user's groups.
  it.each([
    ["an empty body", null],
    ["an object without groups", {}],
    ["groups that are not a list", { groups: "no" }],
  ])("a load answered with %s is a failure with Try again, never an empty list", async (_, answer) => {
    const state = platform([group("g1", { name: "Work" })]);
    const good = bridge.answers.get("writing_call")!;
    let reply: unknown = answer;
    bridge.answers.set("writing_call", async (a) => (a.method === "GET" && reply !== undefined ? reply : good(a)));
    const el = await page();
    expect(el.textContent).toContain("Tovira answered without your app groups. Try again.");
    expect(el.querySelector(".card-section")).toBeNull();
    reply = undefined;
    await click(byText(el, "button", "Try again"));
    await click(addRow(el));
    expect(state.puts.map((l) => l.map((g) => g.name))).toEqual([["Work", "New group"]]);
  });

  it("a save answered without groups toasts and loads the platform's list again; a failed load then hides the list", async () => {
    let stored = [group("g1", { name: "Work" })];
    let getFails = false;
    bridge.answers.set("writing_call", async (a) => {
      if (a.method === "PUT") return null;
      if (getFails) throw "Couldn’t reach Tovira. Check your internet connection. (refused)";
      return { groups: stored };
    });
    const el = await page();
    stored = [group("g1", { name: "Work" }), group("g2", { name: "Home" })];
    await click(addRow(el));
    await settle();
    expect(toasts()).toEqual(["Tovira answered without your app groups. Try again."]);
    // The new group never reached the platform: its editor closes and the platform's list shows.
    expect(labelled(el, "Group name")).toBeNull();
    expect(rows(el).map((r) => r[0])).toEqual(["Work", "Home"]);

    getFails = true;
    await click(addRow(el));
    await settle();
    expect(el.textContent).toContain("Couldn’t reach Tovira. Check your internet connection. (refused)");
    expect(el.querySelector(".card-section")).toBeNull();
  });

  it("shows the loading line until the first answer", async () => {
    const d = deferred<unknown>();
    bridge.answers.set("writing_call", () => d.promise);
    const el = await page();
    expect(el.textContent).toContain("Loading your app groups…");
    await act(async () => d.resolve({ groups: [] }));
    expect(el.textContent).not.toContain("Loading your app groups…");
    expect(byText(el, ".card-title", "New group")).not.toBeNull();
  });

  it("New group saves the whole list with the new group and opens it; from 20 groups it is disabled", async () => {
    vi.spyOn(Date, "now").mockReturnValue(1_700_000_000_000);
    const state = platform([group("g1")]);
    const el = await page();
    await click(addRow(el));
    expect(state.puts).toHaveLength(1);
    expect(state.puts[0]).toEqual([
      group("g1"),
      { id: "g_" + (1_700_000_000_000).toString(36), name: "New group", prompt: "", tone: null, tone_prompt: "", polish: null, apps: [] },
    ]);
    const put = bridge.calls.find((c) => c.args.method === "PUT")!.args;
    expect(put.path).toEqual(["app-groups"]);
    expect((put.body as { updated_at: number }).updated_at).toBe(1_700_000_000);
    expect(labelled<HTMLInputElement>(el, "Group name")?.value).toBe("New group");
    vi.restoreAllMocks();
  });

  it("the 21st group cannot be created", async () => {
    platform(Array.from({ length: 20 }, (_, i) => group(`g${i}`)));
    const el = await page();
    expect(addRow(el).disabled).toBe(true);
  });

  it("one save at a time, the newest edits last; only the newest request's answer sets the list; a failed save toasts and loads again", async () => {
    const first = deferred<unknown>();
    let gets = 0;
    const saves: Array<ReturnType<typeof deferred<unknown>>> = [];
    bridge.answers.set("writing_call", (a) => {
      if (a.method === "GET") {
        gets++;
        return gets === 1 ? first.promise : Promise.resolve({ groups: [group("g1", { name: "Platform" })] });
      }
      const d = deferred<unknown>();
      saves.push(d);
      return d.promise;
    });
    const el = await page();
    vi.spyOn(Date, "now").mockReturnValue(1_700_000_000_000);
    await act(async () => first.resolve({ groups: [group("g1", { name: "Work" })] }));
    await click(addRow(el));
    await click(byText(el, "button", "← All groups"));
    await click(addRow(el));
    await click(byText(el, "button", "← All groups"));
    expect(rows(el).map((r) => r[0])).toEqual(["Work", "New group", "New group"]);
    // The second list waits until the first save is answered, which is
    // older than the page's list by then: not shown.
    const puts = () => bridge.calls.filter((c) => c.args.method === "PUT").map((c) => (c.args.body as { groups: AppGroup[] }).groups);
    expect(puts()).toHaveLength(1);
    await act(async () => saves[0].resolve({ groups: [group("g1", { name: "Stale" })] }));
    expect(rows(el).map((r) => r[0])).toEqual(["Work", "New group", "New group"]);
    expect(puts()).toHaveLength(2);
    // Both made within one millisecond, yet each has an id of its own.
    expect(new Set(puts()[1].map((g) => g.id)).size).toBe(3);
    await act(async () => saves[1].resolve({ groups: [group("g1", { name: "Work" }), group("n1"), group("n2")] }));
    expect(rows(el).map((r) => r[0])).toEqual(["Work", "n1", "n2"]);

    await click(addRow(el));
    await act(async () => saves[2].reject("Couldn’t save your app groups. Too many apps."));
    await settle();
    expect(toasts()).toEqual(["Couldn’t save your app groups. Too many apps."]);
    expect(rows(el).map((r) => r[0])).toEqual(["Platform"]);
  });
});

describe("App group editor", () => {
  async function openEditor(groups: AppGroup[], name: string) {
    const state = platform(groups);
    const el = await page();
    await click(byText(el, ".card-title", name)!.closest("button"));
    return { el, state };
  }

  it("adding an app typed in lower case moves it out of the group that holds it, in one save", async () => {
    const { el, state } = await openEditor(
      [group("g1", { name: "Chat", apps: [{ name: "Slack", ids: ["com.slack"] }] }), group("g2", { name: "Work" })],
      "Work",
    );
    const input = labelled<HTMLInputElement>(el, "Add an app to Work")!;
    const submit = labelled<HTMLButtonElement>(el, "Add app to Work")!;
    expect(submit.disabled).toBe(true);
    await type(input, "  slack ");
    expect(submit.disabled).toBe(false);
    await click(submit);
    expect(state.puts).toEqual([
      [group("g1", { name: "Chat", apps: [] }), group("g2", { name: "Work", apps: [{ name: "slack", ids: [] }] })],
    ]);
    expect(input.value).toBe("");
    expect([...el.querySelectorAll(".pg-app-name")].map((n) => n.textContent)).toEqual(["slack"]);
    await click(labelled(el, "Remove slack"));
    expect(state.puts.at(-1)![1].apps).toEqual([]);
    expect(el.textContent).toContain("No apps yet.");
  });

  it("from 300 apps the add form is disabled", async () => {
    const apps = Array.from({ length: 300 }, (_, i) => ({ name: `App ${i}`, ids: [] }));
    const { el } = await openEditor([group("g1", { name: "Full", apps })], "Full");
    expect(labelled<HTMLInputElement>(el, "Add an app to Full")!.disabled).toBe(true);
    expect(labelled<HTMLButtonElement>(el, "Add app to Full")!.disabled).toBe(true);
    expect(byText(el, "button", "Last app")!.hasAttribute("disabled")).toBe(true);
  });

  it.each([
    [null, "info", "Dictate into the app first, then click Last app.", null],
    [{ id: "com.example.editor", name: "" }, null, null, { name: "com.example.editor", ids: ["com.example.editor"] }],
    [{ id: "com.tinyspeck.slack", name: "Slack" }, null, null, { name: "Slack", ids: ["com.tinyspeck.slack"] }],
  ])("Last app answered %j", async (answer, _kind, toast, added) => {
    const { el, state } = await openEditor([group("g1", { name: "Work" })], "Work");
    bridge.answers.set("get_last_dictation_app", async () => answer);
    bridge.answers.set("app_icon", async () => null);
    await click(byText(el, "button", "Last app"));
    await settle();
    if (toast) {
      expect(toasts()).toEqual([toast]);
      expect(state.puts).toEqual([]);
    } else expect(state.puts.at(-1)![0].apps).toEqual([added]);
  });

  it("a failed Last app says so with the sentence", async () => {
    const { el } = await openEditor([group("g1", { name: "Work" })], "Work");
    bridge.answers.set("get_last_dictation_app", async () => Promise.reject("No window"));
    await click(byText(el, "button", "Last app"));
    await settle();
    expect(toasts()).toEqual(["Couldn’t find the last app. No window"]);
  });

  it("a name is saved trimmed when changed; an empty one returns to the saved name", async () => {
    const { el, state } = await openEditor([group("g1", { name: "Work" })], "Work");
    const name = labelled<HTMLInputElement>(el, "Group name")!;
    await type(name, "   ");
    await blur(name);
    expect(name.value).toBe("Work");
    await type(name, " Work ");
    await blur(name);
    expect(state.puts).toEqual([]);
    await type(name, "  Writing  ");
    await blur(name);
    expect(state.puts.at(-1)![0].name).toBe("Writing");
    expect(labelled(el, "Delete Writing")).not.toBeNull();
  });

  it("the instructions are saved as typed on leaving, and the platform's own are shown", async () => {
    const { el, state } = await openEditor([group("g1", { name: "Work", default_prompt: "Keep code blocks." })], "Work");
    expect(el.querySelector("details summary")?.textContent).toBe("Tovira’s own instructions for this group");
    const area = labelled<HTMLTextAreaElement>(el, "How Tovira writes in Work")!;
    await blur(area);
    expect(state.puts).toEqual([]);
    await type(area, " Short. ");
    await blur(area);
    expect(state.puts.at(-1)![0].prompt).toBe(" Short. ");
  });

  it("tone and polish menus save their choices; an unmatched custom text stays until another is chosen", async () => {
    const { el, state } = await openEditor([group("g1", { name: "Work", tone_prompt: "Gone." })], "Work");
    expect(el.querySelector('.st-menu-trigger[aria-label^="Tone for Work:"]')?.getAttribute("aria-label")).toBe(
      "Tone for Work: One of your tones",
    );
    await chooseMenu(el, "Tone for Work", "One of your tones");
    expect(state.puts).toEqual([]);
    await chooseMenu(el, "Tone for Work", "Pirate");
    expect(state.puts.at(-1)![0]).toMatchObject({ tone: null, tone_prompt: "Talk like a pirate." });
    await chooseMenu(el, "Tone for Work", "Casual");
    expect(state.puts.at(-1)![0]).toMatchObject({ tone: "casual", tone_prompt: "" });
    // The unmatched text is no longer offered.
    await click(el.querySelector('.st-menu-trigger[aria-label^="Tone for Work:"]'));
    expect(byText(document, '[role="option"]', "One of your tones")).toBeNull();
    await click(byText(document, '[role="option"]', "Your Tone"));
    expect(state.puts.at(-1)![0]).toMatchObject({ tone: null, tone_prompt: "" });
    await chooseMenu(el, "Polish for Work", "Light");
    expect(state.puts.at(-1)![0].polish).toBe("light");
    await chooseMenu(el, "Polish for Work", "Your Polish");
    expect(state.puts.at(-1)![0].polish).toBeNull();
  });

  it("Delete closes the editor and Undo puts the group back in place, or at the end of a shorter list", async () => {
    const { el, state } = await openEditor([group("a"), group("b"), group("c")], "c");
    await click(labelled(el, "Delete c"));
    expect(labelled(el, "Group name")).toBeNull();
    expect(state.puts.at(-1)!.map((g) => g.id)).toEqual(["a", "b"]);
    expect(toasts()).toEqual(["Deleted “c”"]);
    await click(document.querySelector(".ui-toast-action"));
    expect(state.puts.at(-1)!.map((g) => g.id)).toEqual(["a", "b", "c"]);
    expect(rows(el).map((r) => r[0])).toEqual(["a", "b", "c"]);

    // Delete c again, then b; undoing c's deletion puts it at the end.
    await click(byText(el, ".card-title", "c")!.closest("button"));
    await click(labelled(el, "Delete c"));
    await click(byText(el, ".card-title", "b")!.closest("button"));
    await click(labelled(el, "Delete b"));
    const undo = [...document.querySelectorAll(".ui-toast")].find((t) => t.textContent?.includes("“c”"));
    await click(undo!.querySelector(".ui-toast-action"));
    expect(state.puts.at(-1)!.map((g) => g.id)).toEqual(["a", "c"]);
  });

  it("closes by itself when the platform's list no longer holds the group", async () => {
    const state = platform([group("g1", { name: "Work" })]);
    const el = await page();
    await click(byText(el, ".card-title", "Work")!.closest("button"));
    bridge.answers.set("writing_call", async () => ({ groups: [group("g2", { name: "Other" })] }));
    await chooseMenu(el, "Polish for Work", "Light");
    await settle();
    expect(labelled(el, "Group name")).toBeNull();
    expect(rows(el).map((r) => r[0])).toEqual(["Other"]);
    expect(state.puts).toEqual([]);
  });
});

describe("App icons", () => {
  it("asks once per bundle id, tries the ids in order, and falls back to the letter", async () => {
    bridge.answers.set("app_icon", async (a) => {
      if (a.bundleId === "com.broken") throw "no icon";
      return a.bundleId === "com.two" ? "data:image/png;base64,AAAA" : null;
    });
    platform([
      group("g1", {
        name: "Work",
        apps: [
          { name: "one", ids: ["com.broken", "com.two"] },
          { name: "two", ids: ["com.two"] },
          { name: "mail", ids: ["com.broken"] },
          { name: "", ids: [] },
        ],
      }),
    ]);
    const el = await page();
    await click(byText(el, ".card-title", "Work")!.closest("button"));
    await settle();
    const chips = [...el.querySelectorAll(".pg-app")];
    expect(chips.map((c) => (c.querySelector("img") ? "img" : c.querySelector(".pg-app-letter")?.textContent))).toEqual([
      "img",
      "img",
      "M",
      "?",
    ]);
    expect(bridge.calls.filter((c) => c.cmd === "app_icon").map((c) => c.args.bundleId)).toEqual(["com.broken", "com.two"]);
    // An image that fails to draw shows the letter.
    await act(async () => chips[1].querySelector("img")!.dispatchEvent(new Event("error")));
    expect(chips[1].querySelector(".pg-app-letter")?.textContent).toBe("T");
  });
});

import { describe, expect, it } from "vitest";
import {
  addApp,
  appCount,
  appLetter,
  chooseTone,
  newGroup,
  OWN_TONE,
  polishLabel,
  readGroups,
  restoreGroup,
  sameApp,
  toneChoice,
  toneMenu,
  type AppGroup,
} from "./groupsLogic";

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
const pirate = { id: "custom-a", name: "Pirate", prompt: "Talk like a pirate." };

describe("app groups: applications", () => {
  it.each([
    [{ name: " Slack ", ids: [] }, { name: "slack", ids: [] }, true],
    [{ name: "Mail", ids: ["com.mail"] }, { name: "Post", ids: ["x", "com.mail"] }, true],
    [{ name: "Mail", ids: ["com.mail"] }, { name: "Mailer", ids: ["com.mailer"] }, false],
    [{ name: "", ids: [] }, { name: "Notes", ids: [] }, false],
  ])("sameApp(%j, %j) is %s", (a, b, same) => {
    expect(sameApp(a, b)).toBe(same);
    expect(sameApp(b, a)).toBe(same);
  });

  it("adding an application moves it out of every other group and appends it", () => {
    const groups = [
      group("a", { apps: [{ name: "Slack", ids: ["com.slack"] }, { name: "Notes", ids: [] }] }),
      group("b", { apps: [{ name: "Mail", ids: [] }] }),
      group("c", { apps: [{ name: "Code", ids: [] }] }),
    ];
    const next = addApp(groups, "b", { name: "slack", ids: [] });
    expect(next.map((g) => g.apps.map((a) => a.name))).toEqual([["Notes"], ["Mail", "slack"], ["Code"]]);
    // The input is left as it was, and an untouched group stays the same object.
    expect(groups[0].apps).toHaveLength(2);
    expect(next[2]).toBe(groups[2]);
    // Adding one the group already has keeps a single copy, now last.
    const again = addApp([group("a", { apps: [{ name: "Mail", ids: [] }, { name: "Code", ids: [] }] })], "a", {
      name: "MAIL",
      ids: [],
    });
    expect(again[0].apps.map((a) => a.name)).toEqual(["Code", "MAIL"]);
  });

  it("a new group has a base-36 time id and the defaults", () => {
    expect(newGroup(1700000000000)).toEqual({
      id: "g_" + (1700000000000).toString(36),
      name: "New group",
      prompt: "",
      tone: null,
      tone_prompt: "",
      polish: null,
      apps: [],
    });
  });

  it.each([
    [0, "No apps"],
    [1, "1 app"],
    [2, "2 apps"],
  ])("count %i reads %s", (n, text) => expect(appCount(n)).toBe(text));

  it.each([
    ["notion", "N"],
    ["  émail", "É"],
    ["   ", "?"],
    ["𝒳yz", "𝒳"],
  ])("the letter of %j is %s", (name, letter) => expect(appLetter(name)).toBe(letter));
});

describe("app groups: undo of a deletion", () => {
  const three = [group("a"), group("b"), group("c")];
  it("puts the group back at its old place, or at the end of a list that became shorter", () => {
    const c = three[2];
    const after = three.slice(0, 2);
    expect(restoreGroup(after, c, 2).map((g) => g.id)).toEqual(["a", "b", "c"]);
    expect(restoreGroup([group("a")], c, 2).map((g) => g.id)).toEqual(["a", "c"]);
    expect(restoreGroup([group("b"), group("c")], three[0], 0).map((g) => g.id)).toEqual(["a", "b", "c"]);
    // A second undo does not make a copy.
    expect(restoreGroup(three, c, 2)).toBe(three);
  });
});

describe("app groups: tone and polish", () => {
  it.each([
    [{ tone_prompt: "Talk like a pirate." }, { value: "custom-a", label: "Pirate" }],
    [{ tone_prompt: "Something else." }, { value: OWN_TONE, label: "One of your tones" }],
    [{ tone: "casual" }, { value: "casual", label: "Casual" }],
    [{ tone: "shouty" }, { value: "shouty", label: "shouty" }],
    [{}, { value: "", label: "Your Tone" }],
    // A custom text wins over a tone id.
    [{ tone: "casual", tone_prompt: "Talk like a pirate." }, { value: "custom-a", label: "Pirate" }],
  ])("toneChoice of %j", (over, want) => expect(toneChoice(group("g", over), [pirate])).toEqual(want));

  it.each([
    [null, "Your Polish"],
    ["heavy", "Heavy"],
    ["extreme", "extreme"],
  ])("polish %j reads %s", (polish, label) => expect(polishLabel(group("g", { polish }))).toBe(label));

  it("the menu offers the unmatched custom text only while the group has one", () => {
    const labels = (g: AppGroup) => toneMenu(g, [pirate]).map((o) => o.label);
    expect(labels(group("g"))).toEqual(["Your Tone", "Polished", "Professional", "Casual", "Pirate"]);
    expect(labels(group("g", { tone_prompt: "Old text." }))).toEqual([
      "Your Tone",
      "Polished",
      "Professional",
      "Casual",
      "Pirate",
      "One of your tones",
    ]);
  });

  it.each([
    ["custom-a", { tone: null, tone_prompt: "Talk like a pirate." }],
    ["professional", { tone: "professional", tone_prompt: "" }],
    ["", { tone: null, tone_prompt: "" }],
    [OWN_TONE, null],
    ["gone-tone", null],
  ])("choosing %j changes %j", (value, change) => expect(chooseTone(value, [pirate])).toEqual(change));
});

describe("app groups: the platform's reply", () => {
  it("reads groups with fields of the wrong type as their defaults and keeps unknown fields", () => {
    const reply = {
      groups: [
        { id: "g1", name: "Work", prompt: 3, tone: 7, polish: "light", apps: [{ name: "Mail", ids: ["m", 2] }, null], x: 1 },
        null,
        { id: "g2", name: "Chat", default_prompt: "Be brief." },
      ],
    };
    expect(readGroups(reply)).toEqual([
      {
        id: "g1",
        name: "Work",
        prompt: "",
        tone: null,
        tone_prompt: "",
        polish: "light",
        apps: [{ name: "Mail", ids: ["m"] }],
        x: 1,
      },
      { id: "g2", name: "Chat", prompt: "", tone: null, tone_prompt: "", polish: null, apps: [], default_prompt: "Be brief." },
    ]);
    expect(readGroups({ groups: [] })).toEqual([]);
    for (const unreadable of [null, {}, [], { groups: "no" }]) expect(readGroups(unreadable)).toBeNull();
  });
});

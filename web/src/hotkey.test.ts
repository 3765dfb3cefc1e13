import { describe, expect, it } from "vitest";
import { comboFromKeyEvent, hotkeyHelp, hotkeyHint, hotkeyKeycaps, hotkeyLabel, type KeyEventLike } from "./hotkey";

describe("shortcut ids in words and key caps", () => {
  it.each([
    ["combo:Alt+Space", ["⌥", "␣"]],
    ["combo:", []],
    ["combo:Ctrl+Cmd+Enter", ["⌃", "⌘", "↩"]],
    ["hold-command", ["⌘", "hold"]],
    ["hold-fn", ["fn", "hold"]],
    ["double-shift", ["⇧", "⇧"]],
    ["", ["⌃", "⌃"]],
    ["f5", ["⌃", "⌃"]],
  ])("key caps of %j", (id, caps) => {
    expect(hotkeyKeycaps(id)).toEqual(caps);
  });

  it.each([
    ["combo:Shift+Control+K", "Control-Shift-K"],
    ["combo:Alt+Tab", "Option-Tab"],
    ["combo:Command+Shift+V", "Shift-Command-V"],
    ["combo:Control+Option+C", "Control-Option-C"],
    ["double-shift", "Shift twice"],
    ["hold-option", "Option (hold)"],
    ["something", "Control twice"],
  ])("label of %j", (id, label) => {
    expect(hotkeyLabel(id)).toBe(label);
  });

  it("hints and help lines follow the kind of shortcut", () => {
    expect(hotkeyHint("hold-command")).toBe("Click or hold ⌘ to dictate");
    expect(hotkeyHint("combo:Command+Shift+V")).toBe("Click or press ⌘⇧V to dictate");
    expect(hotkeyHint("double-control")).toBe("Click or press ⌃⌃ to dictate");
    expect(hotkeyHelp("")).toBe("Tap it twice to start. Tap twice again, or press Esc, to stop.");
    expect(hotkeyHelp("hold-option")).toBe("Hold it while you talk. Let go to stop.");
    expect(hotkeyHelp("combo:Alt+Space")).toBe("Press it to start. Press it again, or Esc, to stop.");
  });
});

describe("comboFromKeyEvent", () => {
  const key = (k: string, mods: Partial<KeyEventLike> = {}): KeyEventLike => ({
    key: k,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...mods,
  });
  it.each([
    ["Control and Option with c", key("c", { ctrlKey: true, altKey: true }), "combo:Control+Alt+C"],
    ["the composed character, not the physical key", key("ç", { altKey: true, ctrlKey: true }), "combo:Control+Alt+Ç"],
    ["Command with Enter", key("Enter", { metaKey: true }), "combo:Command+Return"],
    ["Control with the space bar", key(" ", { ctrlKey: true }), "combo:Control+Space"],
    ["all four modifiers in their order", key("F5", { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), "combo:Control+Alt+Shift+Command+F5"],
    ["Shift alone", key("Shift", { shiftKey: true }), null],
    ["a letter without a modifier", key("a"), null],
  ])("%s", (_name, event, id) => {
    expect(comboFromKeyEvent(event)).toBe(id);
  });
});

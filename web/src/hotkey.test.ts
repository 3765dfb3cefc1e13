import { afterEach, describe, expect, it } from "vitest";
import { setDesktopPlatform } from "./desktopWords";
import {
  comboFromKeyEvent,
  hotkeyHelp,
  hotkeyHint,
  hotkeyInline,
  hotkeyKeycaps,
  hotkeyLabel,
  hotkeyPresets,
  modeChoices,
  openWindowCaps,
  openWindowInline,
  soundLabel,
  soundNames,
  type KeyEventLike,
} from "./hotkey";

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

describe("shortcut words on a Linux desktop", () => {
  const linux = () => setDesktopPlatform("linux");
  afterEach(() => setDesktopPlatform("macos"));

  it.each([
    ["double-control", ["Ctrl", "Ctrl"], "Ctrl twice", "Click or press Ctrl Ctrl to dictate"],
    ["double-command", ["Super", "Super"], "Super twice", "Click or press Super Super to dictate"],
    ["hold-option", ["Alt", "hold"], "Alt (hold)", "Click or hold Alt to dictate"],
    ["combo:Alt+Space", ["Alt", "Space"], "Alt+Space", "Click or press Alt+Space to dictate"],
    ["combo:Command+Shift+V", ["Super", "Shift", "V"], "Shift+Super+V", "Click or press Super+Shift+V to dictate"],
    ["combo:Ctrl+Cmd+Enter", ["Ctrl", "Super", "Enter"], "Ctrl+Super+Enter", "Click or press Ctrl+Super+Enter to dictate"],
    ["", ["Ctrl", "Ctrl"], "Ctrl twice", "Click or press Ctrl Ctrl to dictate"],
  ])("%j reads as key words, never glyphs", (id, caps, label, hint) => {
    linux();
    expect(hotkeyKeycaps(id)).toEqual(caps);
    expect(hotkeyLabel(id)).toBe(label);
    expect(hotkeyHint(id)).toBe(hint);
    if (!id.startsWith("hold-")) expect(hint).toContain(hotkeyInline(id));
    expect(`${caps.join("")}${label}${hint}`).not.toMatch(/[⌘⌃⌥⇧↩␣]|Command|Option|Control|Return/);
  });

  it("presets and the local mode are labelled when shown, and keep their stored ids", () => {
    const ids = hotkeyPresets.map((p) => p.id);
    expect(hotkeyPresets.map((p) => p.label)).toContain("Command (hold, or tap twice)");
    linux();
    expect(hotkeyPresets.map((p) => p.id)).toEqual(ids);
    expect(hotkeyPresets.map((p) => p.label)).toEqual([
      "Ctrl (hold, or tap twice)",
      "Super (hold, or tap twice)",
      "Alt (hold, or tap twice)",
      "Hold Super",
      "Hold Alt",
      "Alt+Space",
      "Shift+Super+V",
      "Ctrl+Space",
    ]);
    expect({ ...modeChoices.find((m) => m.id === "local")! }.label).toBe("On this computer");
  });

  it("sounds show what they play here and keep their stored names", () => {
    linux();
    expect(soundNames).toContain("Frog");
    expect(soundLabel("Frog")).toBe("Warning");
    expect(soundLabel("Tink")).toBe("Message");
    expect(soundLabel("Custom")).toBe("Custom");
    expect(new Set(soundNames.map(soundLabel)).size).toBe(soundNames.length);
    setDesktopPlatform("macos");
    expect(soundLabel("Frog")).toBe("Frog");
  });

  it("the window's shortcut falls back to key words, and registered keys win", () => {
    linux();
    expect(openWindowInline(null)).toBe("Shift+Super+M");
    expect(openWindowCaps({ keys: { openWindow: ["Ctrl", "Shift", "M"] } })).toBe("Ctrl+Shift+M");
  });
});

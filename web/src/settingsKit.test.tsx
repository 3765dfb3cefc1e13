// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { Combobox, filterOptions, isTextEntry } from "./settingsKit";
import { click, render } from "./testing";

const langs = [
  { value: "nl", label: "Dutch" },
  { value: "de", label: "German" },
  { value: "sw", label: "Swiss German" },
  { value: "en", label: "English" },
];

function typeInto(input: HTMLInputElement, text: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  set.call(input, text);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}
const key = (el: Element, k: string) => el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));

describe("Combobox", () => {
  it("search keeps matches, prefix matches first, hides empty groups and says when nothing matches", async () => {
    expect(filterOptions(langs, "  GERMAN ").map((o) => o.value)).toEqual(["de", "sw"]);
    const onChange = vi.fn();
    const r = await render(
      <Combobox
        label="Add a language"
        value=""
        searchable
        options={langs}
        groups={[{ label: "Recent", options: [{ value: "fr", label: "French" }] }]}
        onChange={onChange}
      />,
    );
    await click(r.el.querySelector(".st-menu-trigger"));
    const search = r.el.querySelector<HTMLInputElement>('input[aria-label="Search add a language"]')!;
    expect(document.activeElement).toBe(search);
    await act(async () => typeInto(search, "ger"));
    const labels = () => [...r.el.querySelectorAll('[role="option"]')].map((o) => o.textContent);
    expect(labels()).toEqual(["German", "Swiss German"]);
    expect(r.el.querySelector(".st-menu-group")).toBeNull();
    await act(async () => key(search, "ArrowDown"));
    await act(async () => key(search, "Enter"));
    expect(onChange).toHaveBeenCalledWith("sw");
    expect(r.el.querySelector('[role="listbox"]')).toBeNull();

    await click(r.el.querySelector(".st-menu-trigger"));
    const again = r.el.querySelector<HTMLInputElement>('input[aria-label="Search add a language"]')!;
    expect(again.value).toBe("");
    await act(async () => typeInto(again, "zz"));
    expect(r.el.querySelector(".st-menu-empty")?.textContent).toBe("No matches");
    await r.unmount();
  });

  it("Escape closes the list without reaching the screen, and gives the focus back", async () => {
    const screenEscape = vi.fn();
    window.addEventListener("keydown", screenEscape);
    const r = await render(<Combobox label="Clean-up" value="medium" options={[{ value: "medium", label: "Medium" }]} onChange={() => {}} />);
    await click(r.el.querySelector(".st-menu-trigger"));
    await act(async () => key(r.el.querySelector('[role="listbox"]')!, "Escape"));
    expect(r.el.querySelector('[role="listbox"]')).toBeNull();
    expect(document.activeElement).toBe(r.el.querySelector(".st-menu-trigger"));
    expect(screenEscape).not.toHaveBeenCalled();
    window.removeEventListener("keydown", screenEscape);
    await r.unmount();
  });

  it.each([
    ["<input>", true],
    ['<input type="search">', true],
    ['<input type="checkbox">', false],
    ['<input type="range">', false],
    ["<textarea></textarea>", true],
    ['<div contenteditable="true"></div>', true],
    ["<button></button>", false],
  ])("isTextEntry(%s)", (html, yes) => {
    const holder = document.createElement("div");
    holder.innerHTML = html;
    expect(isTextEntry(holder.firstElementChild)).toBe(yes);
  });
});

// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { Icon } from "./icons";
import { click, render } from "./testing";
import { CardRow, confirmEnabled, NumberField, ProgressBar, Segmented, Select } from "./ui";

describe("shared controls", () => {
  it("Segmented wraps with the arrow keys and moves the focus", async () => {
    let value = "b";
    const onChange = vi.fn((v: string) => (value = v));
    const opts = ["a", "b", "c"].map((v) => ({ value: v, label: v }));
    const r = await render(<Segmented value="c" options={opts} onChange={onChange} label="Pick" />);
    const buttons = r.el.querySelectorAll("button");
    await act(async () => buttons[2].dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true })));
    expect(onChange).toHaveBeenLastCalledWith("a");
    expect(document.activeElement).toBe(buttons[0]);
    await act(async () => buttons[0].dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", bubbles: true })));
    expect(onChange).toHaveBeenLastCalledWith("c");
    expect(value).toBe("c");
    expect([...buttons].map((b) => b.tabIndex)).toEqual([-1, -1, 0]);
    await r.unmount();
  });

  it("CardRow keeps trailing controls outside its button; a plain row is not focusable", async () => {
    const row = vi.fn();
    const trailing = vi.fn();
    const r = await render(
      <>
        <CardRow title="With trailing" onClick={row} trailing={<button className="t" onClick={trailing}>x</button>} />
        <CardRow title="Choice" selected={false} />
        <CardRow title="Plain" />
      </>,
    );
    await click(r.el.querySelector(".t"));
    expect(trailing).toHaveBeenCalledTimes(1);
    expect(row).not.toHaveBeenCalled();
    expect(r.el.querySelector(".card-row-main .t")).toBeNull();
    const radio = r.el.querySelector('[role="radio"]')!;
    expect(radio.getAttribute("aria-checked")).toBe("false");
    const plain = [...r.el.querySelectorAll(".card-row")].at(-1)!;
    expect(plain.tagName).toBe("DIV");
    expect(plain.querySelector("button")).toBeNull();
    await r.unmount();
  });

  it("Select hands back the option's own value; NumberField ignores an emptied field", async () => {
    const picked = vi.fn();
    const typed = vi.fn();
    const r = await render(
      <>
        <Select value={30} options={[{ value: 0, label: "Forever" }, { value: 30, label: "30 days" }]} onChange={picked} label="Keep" />
        <NumberField value={3} onChange={typed} label="Seconds" />
      </>,
    );
    const select = r.el.querySelector("select")!;
    await act(async () => {
      select.value = "0";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(picked).toHaveBeenCalledWith(0);
    const input = r.el.querySelector("input")!;
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    await act(async () => {
      setValue.call(input, "");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(typed).not.toHaveBeenCalled();
    await r.unmount();
  });

  it.each([
    [120, "100"],
    [-5, "0"],
    [42.6, "43"],
    [undefined, null],
  ])("ProgressBar(%s) reports %s", async (value, now) => {
    const r = await render(<ProgressBar value={value} label="Model" />);
    const bar = r.el.querySelector('[role="progressbar"]')!;
    expect(bar.getAttribute("aria-valuenow")).toBe(now);
    expect(!!r.el.querySelector(".ui-progress-bar--indeterminate")).toBe(now === null);
    await r.unmount();
  });

  it("ConfirmDialog's typed word ignores case and spaces around it, but not a longer word", () => {
    expect(confirmEnabled("  DELETE ", "delete")).toBe(true);
    expect(confirmEnabled("deleted", "delete")).toBe(false);
    expect(confirmEnabled("", undefined)).toBe(true);
  });

  it("an unknown icon draws an empty 24-unit picture", async () => {
    const r = await render(<Icon name="no-such-icon" />);
    const svg = r.el.querySelector("svg")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
    expect(svg.childElementCount).toBe(0);
    await r.unmount();
  });
});

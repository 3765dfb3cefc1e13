import { describe, expect, it } from "vitest";
import {
  commandDemoFrame,
  commandDemoNextChange,
  commandDemos,
  commandDemoStill,
  commandLine,
  commandLineText,
  commandLineTitle,
  commandSwitchError,
  DEMO_HOLD_MS,
  DEMO_LOOP_MS,
  DEMO_STEP_MS,
  DEMO_TYPE_MS,
} from "./commandLogic";

describe("what the command bar shows for command mode's events", () => {
  it.each([
    ["status", "Reading the window…", "Command mode", "Reading the window…"],
    ["status", "", "Command mode", "Working on it…"],
    ["status", null, "Command mode", "Working on it…"],
    ["question", "Who should it go to?", "Tovira asks", "Who should it go to?"],
    ["question", 42, "Tovira asks", ""],
    ["message", "Subject: Launch moves", "Command mode", "Subject: Launch moves"],
    ["message", undefined, "Command mode", ""],
  ] as const)("%s %j → %s / %j", (kind, payload, title, text) => {
    const line = commandLine(kind, payload);
    expect(commandLineTitle(line)).toBe(title);
    expect(commandLineText(line)).toBe(text);
  });

  it("a refused switch names the state that was asked for and the error's sentence", () => {
    expect(commandSwitchError(true, "Command mode is not available yet")).toBe(
      "Couldn’t turn Command mode on. Command mode is not available yet",
    );
    expect(commandSwitchError(false, new Error("The program is busy."))).toBe(
      "Couldn’t turn Command mode off. The program is busy.",
    );
  });
});

describe("the command demos' clock", () => {
  const [email, chat] = commandDemos;
  const typed = [...email.said].length * DEMO_TYPE_MS;
  const emailEnd = typed + email.steps.length * DEMO_STEP_MS + DEMO_HOLD_MS;
  const shape = (t: number) => {
    const f = commandDemoFrame(t);
    return {
      demo: f.demo,
      typed: f.typed,
      steps: f.steps.map((s) => `${s.label}${s.done ? " ✓" : " …"}`),
      draft: f.draft,
    };
  };

  it("types one character every 45 ms, then shows the steps 700 ms apart, then the draft, then the other demo", () => {
    expect(shape(0)).toEqual({ demo: 0, typed: "", steps: [], draft: false });
    expect(shape(DEMO_TYPE_MS - 1).typed).toBe("");
    expect(shape(DEMO_TYPE_MS).typed).toBe("E");
    expect(shape(3 * DEMO_TYPE_MS + 10).typed).toBe("Ema");
    expect(shape(typed - 1)).toEqual({ demo: 0, typed: email.said.slice(0, -1), steps: [], draft: false });
    expect(shape(typed)).toEqual({ demo: 0, typed: email.said, steps: ["Listening …"], draft: false });
    expect(shape(typed + DEMO_STEP_MS).steps).toEqual(["Listening ✓", "Writing the email …"]);
    expect(shape(typed + 2 * DEMO_STEP_MS).steps).toEqual([
      "Listening ✓",
      "Writing the email ✓",
      "Pasting it at your cursor …",
    ]);
    expect(shape(typed + 3 * DEMO_STEP_MS - 1).draft).toBe(false);
    expect(shape(typed + 3 * DEMO_STEP_MS)).toEqual({
      demo: 0,
      typed: email.said,
      steps: ["Listening ✓", "Writing the email ✓", "Pasting it at your cursor ✓"],
      draft: true,
    });
    expect(shape(emailEnd - 1).draft).toBe(true);
    // The other demo starts from nothing; after both, the first again.
    expect(shape(emailEnd)).toEqual({ demo: 1, typed: "", steps: [], draft: false });
    expect(shape(emailEnd + [...chat.said].length * DEMO_TYPE_MS).steps).toEqual(["Listening …"]);
    expect(shape(DEMO_LOOP_MS)).toEqual(shape(0));
    expect(shape(DEMO_LOOP_MS + emailEnd + 2 * DEMO_TYPE_MS).typed).toBe("Te");
  });

  it("waits exactly until the next change: a character, a step, the draft, the next demo", () => {
    expect(commandDemoNextChange(0)).toBe(DEMO_TYPE_MS);
    expect(commandDemoNextChange(DEMO_TYPE_MS + 5)).toBe(DEMO_TYPE_MS - 5);
    expect(commandDemoNextChange(typed - DEMO_TYPE_MS)).toBe(DEMO_TYPE_MS);
    expect(commandDemoNextChange(typed)).toBe(DEMO_STEP_MS);
    expect(commandDemoNextChange(typed + 2 * DEMO_STEP_MS)).toBe(DEMO_STEP_MS);
    expect(commandDemoNextChange(typed + 3 * DEMO_STEP_MS)).toBe(DEMO_HOLD_MS);
    expect(commandDemoNextChange(DEMO_LOOP_MS - 1)).toBe(1);
    // Walking change by change visits every frame: the frame just before each change is the one after the last.
    let t = 0;
    let changes = 0;
    while (t < DEMO_LOOP_MS) {
      const next = t + commandDemoNextChange(t);
      expect(shape(next - 1)).toEqual(shape(t));
      if (next < DEMO_LOOP_MS) expect(shape(next)).not.toEqual(shape(t));
      t = next;
      changes++;
    }
    expect(t).toBe(DEMO_LOOP_MS);
    const chars = commandDemos.reduce((n, d) => n + [...d.said].length, 0);
    expect(changes).toBe(chars + 2 * (3 + 1 + 1) - 2); // the first step shows with the last character
  });

  it("the still picture is the e-mail demo finished: its command, every step done, its draft", () => {
    const f = commandDemoStill();
    expect(f).toMatchObject({ demo: 0, typed: email.said, typedAll: true, draft: true });
    expect(f.steps.every((s) => s.done)).toBe(true);
    expect(f.steps).toHaveLength(3);
  });
});

import { describe, expect, it } from "vitest";
import { finalSkipped, initialStep, modelRoleName, modelRowProblem, nextStep, previousStep, skippedText, visibleSteps, type StepContext } from "./onboardingLogic";

const nothing: StepContext = {
  signedIn: true,
  permissions: { microphone: "undetermined", accessibility: "denied" },
  modelsReady: false,
  onDevice: false,
  dictationSeen: false,
  mode: "cloud",
};
const granted: StepContext = { ...nothing, permissions: { microphone: "granted", accessibility: "granted" } };

describe("setup steps", () => {
  it.each([
    ["version 3 opens on welcome whatever its place", { version: 3, lastStep: "tryit" }, nothing, "welcome"],
    ["version 4 too", { version: 4, lastStep: "microphone" }, nothing, "welcome"],
    ["an old record past the mode step opens on mode", { version: 1, lastStep: "tryit" }, nothing, "mode"],
    ["a record without version counts as 1", { lastStep: "models" }, nothing, "mode"],
    ["a stored place that is met moves on", { version: 6, lastStep: "microphone" }, granted, "tryit"],
    ["an unknown step starts at welcome", { version: 6, lastStep: "elsewhere" }, nothing, "welcome"],
    ["signed out starts at sign-in", { version: 6, lastStep: "mode" }, { ...nothing, signedIn: false }, "signin"],
  ])("%s", (_n, stored, ctx, step) => {
    expect(initialStep(stored as never, ctx)).toBe(step);
  });

  it("with both permissions granted and Cloud, the mode step leads straight to the first dictation", () => {
    expect(nextStep("mode", granted)).toBe("tryit");
    expect(visibleSteps("mode", ["welcome", "mode"], granted)).toEqual(["welcome", "mode", "tryit", "done"]);
    expect(previousStep("tryit", granted)).toBe("mode");
    expect(previousStep("welcome", granted)).toBe("welcome");
  });

  it("skipping the whole setup lists every open step once, in order", () => {
    expect(finalSkipped([], [], nothing)).toEqual(["microphone", "accessibility", "tryit"]);
    expect(finalSkipped([], [], { ...nothing, mode: "local", onDevice: true })).toEqual([
      "microphone",
      "accessibility",
      "models",
      "tryit",
    ]);
    expect(finalSkipped(["accessibility"], ["tryit"], nothing)).toEqual(["accessibility", "tryit", "microphone"]);
    expect(skippedText(["microphone", "models", "tryit"])).toBe(
      "Skipped: microphone, speech model, first dictation. You can finish these any time in Settings.",
    );
  });

  it("the last open step leads to done", () => {
    expect(nextStep("tryit", nothing)).toBe("done");
    expect(nextStep("accessibility", { ...nothing, dictationSeen: true })).toBe("done");
  });
});

describe("models step rows", () => {
  it.each([
    ["final", "Speech"],
    ["streaming", "Live preview"],
    ["cleanup", "Clean-up"],
    ["transcriber", "transcriber"],
  ])("role %s is shown as %s", (role, name) => expect(modelRoleName(role)).toBe(name));

  it.each([
    [{ stage: "downloading" }, null],
    [{ stage: "ready", detail: "x" }, null],
    [{ stage: "failed", detail: "disk full" }, "Failed: disk full"],
    [{ stage: "failed", detail: "  " }, "Failed for an unknown reason. Retry, or continue and try later."],
    [{ stage: "failed", detail: null }, "Failed for an unknown reason. Retry, or continue and try later."],
  ])("row %o says %s", (row, line) => expect(modelRowProblem(row)).toBe(line));
});

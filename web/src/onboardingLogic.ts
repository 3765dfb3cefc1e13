// The setup wizard's step rules.
import type { OnboardingState, PermissionsStatus } from "./runtime";

export const ONBOARDING_VERSION = 6;

export const onboardingSteps = ["signin", "welcome", "mode", "microphone", "accessibility", "models", "tryit", "done"] as const;
export type Step = (typeof onboardingSteps)[number];

export const skippableSteps: Step[] = ["microphone", "accessibility", "models", "tryit"];

export const skippedStepLabels: Record<string, string> = {
  signin: "sign-in",
  welcome: "welcome",
  mode: "where Tovira runs",
  microphone: "microphone",
  accessibility: "accessibility",
  models: "speech model",
  tryit: "first dictation",
  done: "done",
};

export interface StepContext {
  signedIn: boolean;
  permissions: PermissionsStatus | null;
  modelsReady: boolean;
  onDevice: boolean;
  dictationSeen: boolean;
  mode: string;
}

const okPermission = (v: string | undefined) => v === "granted" || v === "unsupported";

export function stepSatisfied(step: Step, c: StepContext): boolean {
  switch (step) {
    case "signin": return c.signedIn;
    case "microphone": return okPermission(c.permissions?.microphone);
    case "accessibility": return okPermission(c.permissions?.accessibility);
    case "models": return c.mode === "cloud" || !c.onDevice || c.modelsReady;
    case "tryit": return c.dictationSeen;
  }
  return false;
}

export function canContinue(step: Step, c: StepContext): boolean {
  if (!c.signedIn) return false;
  if (step === "welcome" || step === "mode" || step === "done") return true;
  if (step === "signin") return c.signedIn;
  return stepSatisfied(step, c);
}

export function nextStep(step: Step, c: StepContext): Step {
  const i = onboardingSteps.indexOf(step);
  for (const s of onboardingSteps.slice(i + 1)) {
    if (s === "done") break;
    if (!stepSatisfied(s, c)) return s;
  }
  return "done";
}

export function previousStep(step: Step, c: StepContext): Step {
  const i = onboardingSteps.indexOf(step);
  for (let j = i - 1; j >= 0; j--) {
    if (!stepSatisfied(onboardingSteps[j], c)) return onboardingSteps[j];
  }
  return step;
}

const isStep = (v: unknown): v is Step => typeof v === "string" && (onboardingSteps as readonly string[]).includes(v);

export function initialStep(stored: Partial<OnboardingState> | undefined, c: StepContext): Step {
  const version = stored?.version ?? 1;
  let start: Step = isStep(stored?.lastStep) && version !== 3 && version !== 4 ? stored!.lastStep as Step : "welcome";
  if (!c.signedIn) return "signin";
  if (version < 2 && onboardingSteps.indexOf(start) > onboardingSteps.indexOf("mode")) start = "mode";
  if (start !== "done" && stepSatisfied(start, c)) return nextStep(start, c);
  return start;
}

/** The skipped list when the setup ends now: current, extra, then every open skippable step, each once. */
export function finalSkipped(current: string[], extra: string[], c: StepContext): string[] {
  const out: string[] = [];
  const add = (s: string) => {
    if (!out.includes(s)) out.push(s);
  };
  current.forEach(add);
  extra.forEach(add);
  skippableSteps.filter((s) => !stepSatisfied(s, c)).forEach(add);
  return out;
}

/** The dots: steps that are current, visited or not yet satisfied, in wizard order. */
export function visibleSteps(current: Step, visited: Step[], c: StepContext): Step[] {
  return onboardingSteps.filter((s) => s === current || visited.includes(s) || !stepSatisfied(s, c));
}

export function skippedText(skipped: string[]): string {
  return `Skipped: ${skipped.map((s) => skippedStepLabels[s] ?? s).join(", ")}. You can finish these any time in Settings.`;
}

const modelRoleNames: Record<string, string> = {
  final: "Speech",
  streaming: "Live preview",
  cleanup: "Clean-up",
};

/** The name a models-step row shows for a model role; an unknown role is shown as it comes. */
export function modelRoleName(role: string): string {
  return modelRoleNames[role] ?? role;
}

/** The line under a models-step row: a failed model's reason, or nothing. */
export function modelRowProblem(row: { stage: string; detail?: string | null }): string | null {
  if (row.stage !== "failed") return null;
  const why = (row.detail ?? "").trim();
  return why ? `Failed: ${why}` : "Failed for an unknown reason. Retry, or continue and try later.";
}

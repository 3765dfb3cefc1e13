// Home's rules that need no React: the playground modes and the stored
// choice, the banners and their texts, the download strip's line.
import { say } from "./desktopWords";
import type { EngineStatus, PermissionsStatus } from "./runtime";
import { isCloudFallback } from "./shellRules";

export interface PlaygroundMode {
  id: string;
  label: string;
  icon: string;
  /** The `data-tour` anchor of the mode's tab. */
  tour?: string;
}

export const playgroundModes: PlaygroundMode[] = [
  { id: "dictate", label: "Dictate", icon: "mic" },
  { id: "styles", label: "Tone & Polish", icon: "sparkle" },
  { id: "groups", label: "App groups", icon: "sliders" },
  { id: "edit", label: "Edit", icon: "pencil", tour: "feature-edit" },
  { id: "command", label: "Command", icon: "keyboard", tour: "command" },
  { id: "thoughts", label: "Thoughts", icon: "book", tour: "thoughts" },
  { id: "practice", label: "Practice", icon: "chat", tour: "practice" },
  { id: "features", label: "Features", icon: "check", tour: "features" },
];

export const MODE_KEY = "kelvor.home.mode";

/** The playground mode kept in storage: one of ours, else "dictate". */
export function storedPlaygroundMode(read: () => string | null): string {
  let saved: string | null = null;
  try {
    saved = read();
  } catch {
    // storage refused: the first mode
  }
  return playgroundModes.some((m) => m.id === saved) ? saved! : "dictate";
}

/** The mode a tour step shows in the playground, or null to leave it. */
export function tourStepPlayground(step: string): string | null {
  if (step === "try" || step === "setting-stop") return "dictate";
  if (step === "styles") return "styles";
  return null;
}

export interface HomeBanner {
  kind: "permission" | "fallback" | "failure";
  tone: "warning" | "danger";
  text: string;
}

/** The banners Home shows, top to bottom. */
export function homeBanners(a: {
  permissions: PermissionsStatus | null;
  mode: string;
  engine: EngineStatus | null;
  status: string;
}): HomeBanner[] {
  const out: HomeBanner[] = [];
  const p = a.permissions;
  if (p && (p.accessibility === "denied" || p.microphone === "denied")) {
    out.push({
      kind: "permission",
      tone: "warning",
      text:
        p.accessibility === "denied"
          ? "Tovira can’t type for you. Turn on Accessibility for Tovira."
          : "Tovira can’t hear you. Turn on Microphone for Tovira.",
    });
  }
  if (a.mode === "cloud" && isCloudFallback(a.engine)) {
    const err = a.engine?.lastError;
    out.push({
      kind: "fallback",
      tone: "warning",
      text: say(`Can’t reach Cloud, so dictation is running on this Mac.${err ? ` (${err})` : ""}`),
    });
  }
  if (a.status === "error") {
    out.push({ kind: "failure", tone: "danger", text: "That dictation couldn’t finish. Press the shortcut to try again." });
  }
  return out;
}

/** The download strip's help line. */
export function downloadLine(pct: number | undefined): string {
  const base = "Downloading the speech model. This happens once";
  return pct === undefined ? base : `${base} · ${pct}%`;
}

/** The welcome block's line for the write target. */
export function welcomeLine(writeTarget: unknown): string {
  return `Click anywhere mid-dictation. ${
    writeTarget === "here" ? "Tovira types where you are when you stop." : "Tovira types where you started."
  }`;
}

/** The account chip's look for the account status. */
export function accountChip(status: { state: string; email?: unknown } | null): {
  title: string;
  initial: string | null;
  text: string;
} {
  const email = typeof status?.email === "string" ? status.email : "";
  if (!status || status.state === "loggedOut" || email === "") return { title: "Sign in", initial: null, text: "Sign in" };
  return { title: `Account: ${email}`, initial: [...email][0].toUpperCase(), text: email };
}

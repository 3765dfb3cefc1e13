// The main window's rules that need no React: which screen shows, and the
// status lines of Cloud and the on-device speech model.
import { say } from "./desktopWords";
import type { AuthStatus, CloudProbeResult, EngineStatus } from "./runtime";

export type ScreenName = "splash" | "signin" | "onboarding" | "latency" | "meetings" | "settings" | "home";

export interface Route {
  name: "home" | "settings" | "meetings" | "latency";
  section?: string;
  askClearData?: number;
}

/** Where the window keeps its route while its page may be released and loaded again. */
export const ROUTE_KEY = "kelvor.route";

const routeNames: Route["name"][] = ["home", "settings", "meetings", "latency"];

/** The route kept in session storage, or Home when none or not one of ours. */
export function restoredRoute(saved: string | null): Route {
  try {
    const r = JSON.parse(saved ?? "null") as Partial<Route> | null;
    if (r && routeNames.includes(r.name as Route["name"]))
      return typeof r.section === "string" ? { name: r.name!, section: r.section } : { name: r.name! };
  } catch {
    // not ours: start at Home
  }
  return { name: "home" };
}

/** The route as kept: a one-time request (asking to clear data) is not kept. */
export function routeToKeep(route: Route): string {
  return JSON.stringify(route.section === undefined ? { name: route.name } : { name: route.name, section: route.section });
}

/** The screen for the account status, the settings and the route. */
export function chooseScreen(
  auth: AuthStatus | null,
  loaded: boolean,
  onboardingCompleted: boolean,
  route: Route,
): ScreenName {
  if (!auth || !loaded) return "splash";
  if (auth.state === "loggedOut") return "signin";
  if (!onboardingCompleted) return "onboarding";
  switch (route.name) {
    case "latency": return "latency";
    case "meetings": return "meetings";
    case "settings": return "settings";
  }
  return "home";
}

export type CloudState = "checking" | "up" | "down";

export function cloudState(probe: CloudProbeResult | null): CloudState {
  if (!probe) return "checking";
  return probe.reachable ? "up" : "down";
}

export function cloudStatusText(state: CloudState): string {
  if (state === "checking") return "Checking Cloud…";
  if (state === "down") return "Can’t reach Cloud.";
  return "";
}

export type LocalModelState = "unknown" | "checking" | "failed" | "preparing" | "missing" | "ready";

export function localModelState(s: {
  ready: boolean | null;
  failed: boolean;
  known: boolean;
  preparing: boolean;
}): LocalModelState {
  if (!s.known) return "unknown";
  if (s.failed) return "failed";
  if (s.ready === true) return "ready";
  if (s.preparing) return "preparing";
  if (s.ready === null) return "checking";
  return "missing";
}

export const modelStatusText: Record<LocalModelState, string> = {
  get unknown() {
    return say("The speech model’s status shows once On this Mac is in use.");
  },
  checking: "Checking the speech model…",
  failed: "Couldn’t check the speech model.",
  preparing: "Downloading the speech model…",
  missing: "The speech model isn’t downloaded yet.",
  ready: "The speech model is ready.",
};

/**
 * What the user reads when a model download ended in failure: the native
 * side's reason ("disk full", "checksum mismatch", "not found", …), with
 * the prefix of its event text taken off.
 */
export function downloadFailureText(reason: string | null | undefined): string {
  const text = String(reason ?? "").trim();
  const engine = "Engine creation failed: ";
  if (text.startsWith(engine)) return `The speech engine couldn’t start: ${text.slice(engine.length)}.`;
  const detail = text.replace(/^(Streaming model download failed|Download failed):\s*/, "").trim();
  return detail ? `The speech model couldn’t be downloaded: ${detail}.` : "The speech model couldn’t be downloaded.";
}

export type StatusTone = "ok" | "busy" | "warn" | "blocked";

export function modeStatus(a: {
  mode: string;
  auth: AuthStatus | null;
  probe: CloudProbeResult | null;
  localReady: boolean | null;
  localFailed: boolean;
  localPreparing: boolean;
  localKnown: boolean;
}): { tone: StatusTone; text: string } {
  const signedOut = !a.auth || a.auth.state === "loggedOut";
  if (a.mode !== "local") {
    if (signedOut) return { tone: "blocked", text: "Sign in to use Cloud." };
    const s = cloudState(a.probe);
    if (s === "checking") return { tone: "busy", text: "Checking Cloud…" };
    if (s === "down") return { tone: "warn", text: say("Can’t reach Cloud. Until it’s back, Tovira types using this Mac.") };
    return { tone: "ok", text: "Your words are written up in Cloud." };
  }
  if (signedOut) return { tone: "blocked", text: "Sign in to use Tovira." };
  const s = localModelState({
    ready: a.localReady,
    failed: a.localFailed,
    known: a.localKnown,
    preparing: a.localPreparing,
  });
  if (s === "checking" || s === "preparing") return { tone: "busy", text: modelStatusText[s] };
  if (s === "ready") return { tone: "ok", text: say("Everything stays on this Mac. Tovira types exactly what you say.") };
  return { tone: "warn", text: modelStatusText[s] };
}

export function isCloudFallback(engine: EngineStatus | null): boolean {
  return !!engine && engine.backend === "OpenAiCompatible" && engine.activePath === "fallback";
}

/** The platform's own speech service: there is no on-device model behind it. */
export function isOnDeviceBackend(backend: string | null | undefined): boolean {
  return !!backend && backend !== "openai-compatible" && backend !== "OpenAiCompatible";
}

/** Whether Home shows the guided tour: never before the permissions are known. */
export function showTour(
  permissions: unknown,
  replayRequested: boolean,
  toured: boolean,
  closedThisPageLife: boolean,
): boolean {
  if (permissions === null || permissions === undefined) return false;
  return replayRequested || (!toured && !closedThisPageLife);
}

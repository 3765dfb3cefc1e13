import { describe, expect, it } from "vitest";
import { languageChange, shortcutConflict, stopChoices, translateOptions } from "./dictation";
import { applyAuthFailure, initialSignIn, passwordFormError, retryableAuthError, type SignInAttempt, type SignInState } from "./signinLogic";
import {
  chooseScreen,
  downloadFailureText,
  localModelState,
  modeStatus,
  restoredRoute,
  routeToKeep,
  showTour,
  type Route,
} from "./shellRules";

describe("which screen the main window shows", () => {
  const home: Route = { name: "home" };
  const active = { state: "active" };
  it.each([
    ["status unknown", null, true, true, home, "splash"],
    ["settings not loaded", active, false, true, home, "splash"],
    ["signed out, even with the setup done and a route", { state: "loggedOut" }, true, true, { name: "settings" }, "signin"],
    ["signed in, setup not finished, a route waiting", active, true, false, { name: "settings" }, "onboarding"],
    ["settings route", active, true, true, { name: "settings", section: "account" }, "settings"],
    ["meetings route", active, true, true, { name: "meetings" }, "meetings"],
    ["latency route", active, true, true, { name: "latency" }, "latency"],
    ["otherwise Home", active, true, true, home, "home"],
  ] as const)("%s", (_n, auth, loaded, completed, route, screen) => {
    expect(chooseScreen(auth, loaded, completed, route as Route)).toBe(screen);
  });
});

describe("why a model download failed", () => {
  it.each([
    ["a preparation's reason", "disk full", "The speech model couldn’t be downloaded: disk full."],
    ["the install thread's text", "Download failed: checksum mismatch for m (…)", "The speech model couldn’t be downloaded: checksum mismatch for m (…)."],
    ["the preview model's text", "Streaming model download failed: not found", "The speech model couldn’t be downloaded: not found."],
    ["the engine after the download", "Engine creation failed: no server", "The speech engine couldn’t start: no server."],
    ["no reason given", null, "The speech model couldn’t be downloaded."],
    ["an empty reason", "Download failed: ", "The speech model couldn’t be downloaded."],
  ] as const)("%s", (_n, reason, text) => {
    expect(downloadFailureText(reason)).toBe(text);
  });
});

describe("mode status lines", () => {
  const base = { localReady: null, localFailed: false, localPreparing: false, localKnown: false };
  const signedIn = { state: "active" };
  it.each([
    ["cloud signed out", { mode: "cloud", auth: { state: "loggedOut" }, probe: null }, "blocked", "Sign in to use Cloud."],
    ["cloud checking", { mode: "cloud", auth: signedIn, probe: null }, "busy", "Checking Cloud…"],
    [
      "cloud down",
      { mode: "cloud", auth: signedIn, probe: { reachable: false, url: "", detail: "x" } },
      "warn",
      "Can’t reach Cloud. Until it’s back, Tovira types using this Mac.",
    ],
    ["cloud up", { mode: "cloud", auth: signedIn, probe: { reachable: true, url: "", detail: null } }, "ok", "Your words are written up in Cloud."],
    ["local signed out", { mode: "local", auth: { state: "loggedOut" }, probe: null }, "blocked", "Sign in to use Tovira."],
    ["local, hook not applying", { mode: "local", auth: signedIn, probe: null }, "warn", "The speech model’s status shows once On this Mac is in use."],
    ["local checking", { mode: "local", auth: signedIn, probe: null, localKnown: true }, "busy", "Checking the speech model…"],
    ["local missing", { mode: "local", auth: signedIn, probe: null, localKnown: true, localReady: false }, "warn", "The speech model isn’t downloaded yet."],
    ["local preparing", { mode: "local", auth: signedIn, probe: null, localKnown: true, localReady: false, localPreparing: true }, "busy", "Downloading the speech model…"],
    ["local failed", { mode: "local", auth: signedIn, probe: null, localKnown: true, localFailed: true }, "warn", "Couldn’t check the speech model."],
    [
      "local ready",
      { mode: "local", auth: signedIn, probe: null, localKnown: true, localReady: true },
      "ok",
      "Everything stays on this Mac. Tovira types exactly what you say.",
    ],
  ])("%s", (_n, args, tone, text) => {
    expect(modeStatus({ ...base, ...args } as Parameters<typeof modeStatus>[0])).toEqual({ tone, text });
  });

  it("a check failure wins over a ready answer only while the hook applies", () => {
    expect(localModelState({ ready: true, failed: true, known: true, preparing: false })).toBe("failed");
    expect(localModelState({ ready: true, failed: true, known: false, preparing: false })).toBe("unknown");
  });
});

describe("shortcut conflicts", () => {
  const defaults = {
    hotkey: "double-control",
    commandModeHotkey: "combo:Control+Option+C",
    assistantHotkey: "combo:Control+Shift+E",
    polishHotkey: "combo:Control+Option+P",
    summarizeHotkey: "combo:Control+Option+S",
    meetingHelperHotkey: "",
  };
  it("polish equal to summarize warns on both rows; the others stay quiet", () => {
    const v = { ...defaults, polishHotkey: "combo:Control+Option+S" };
    expect(shortcutConflict("polishHotkey", v)).toBe("This is already another shortcut. Choose a different one.");
    expect(shortcutConflict("summarizeHotkey", v)).toBe("This is already another shortcut. Choose a different one.");
    expect(shortcutConflict("assistantHotkey", v)).toBeNull();
  });
  it("command mode names the dictation shortcut; the dictation row never warns", () => {
    const v = { ...defaults, commandModeHotkey: "double-control" };
    expect(shortcutConflict("commandModeHotkey", v)).toBe("This is already your dictation shortcut. Choose a different one.");
    expect(shortcutConflict("hotkey", v)).toBeNull();
  });
  it("rewrite is not compared with polish, and empty shortcuts never clash", () => {
    expect(shortcutConflict("assistantHotkey", { ...defaults, polishHotkey: defaults.assistantHotkey })).toBeNull();
    expect(shortcutConflict("meetingHelperHotkey", { ...defaults, summarizeHotkey: "" })).toBeNull();
  });
});

describe("language choices", () => {
  it.each([
    ["removing the last language detects automatically", [], "", [["languages", []], ["language", "auto"]]],
    ["exactly one language is the language", ["de"], "", [["languages", ["de"]], ["language", "de"]]],
    ["a second language means auto", ["de", "fr"], "", [["languages", ["de", "fr"]], ["language", "auto"]]],
    ["translating into a removed language turns it off", ["fr"], "de", [["languages", ["fr"]], ["language", "fr"], ["translateTo", ""]]],
    ["translating into English survives removing English", ["fr"], "en", [["languages", ["fr"]], ["language", "fr"]]],
  ])("%s", (_n, next, translateTo, keys) => {
    expect(languageChange(next as string[], translateTo)).toEqual(keys);
  });

  it("auto-translate offers Off, the chosen languages, then English", () => {
    expect(translateOptions(["de"]).map((o) => o.value)).toEqual(["", "de", "en"]);
    expect(translateOptions(["en", "fr"]).map((o) => o.value)).toEqual(["", "en", "fr"]);
  });

  it("the stop choice names the shortcut's keys", () => {
    expect(stopChoices("hold-option")[1].label).toBe("Stop when I let go of ⌥");
    expect(stopChoices("double-control")[1].label).toBe("Stop when I press ⌃⌃ again");
  });
});

describe("the account screen", () => {
  it.each([
    ["empty e-mail of spaces", "   ", "pw", false, "Enter your email and password."],
    ["empty password", "a@example.com", "", false, "Enter your email and password."],
    ["a 9-character password for a new account", "a@example.com", "123456789", true, "Use at least 10 characters for your password."],
    ["10 characters for a new account", "a@example.com", "1234567890", true, null],
    ["any length to sign in", "a@example.com", "1", false, null],
  ])("%s", (_n, email, password, signup, error) => {
    expect(passwordFormError(email, password, signup)).toBe(error);
  });

  const attempt: SignInAttempt = { via: "password", email: "a@example.com", password: "pw", signup: false };
  const pending: SignInState = { ...initialSignIn, pending: attempt, busy: true };
  const limit = {
    kind: "device_limit",
    message: "this account already has 3 active devices",
    active_devices: [{ id: "d1", name: "Old iMac", platform: "macOS", lastSeenAt: "2024-05-01T10:00:00Z", current: false }],
  };

  it("a device-limit reply keeps the attempt so a device can be replaced", () => {
    const s = applyAuthFailure(pending, attempt, limit);
    expect(s.screen).toBe("deviceLimit");
    expect(s.pending).toBe(attempt);
    expect(s.devices).toEqual([{ id: "d1", name: "Old iMac", platform: "macOS", lastSeenAt: "2024-05-01T10:00:00Z", current: false }]);
    expect(s.error).toBeNull();
  });

  it("on the device list a network failure keeps the list; a bad password returns to the form", () => {
    const onList = applyAuthFailure(pending, attempt, limit);
    const network = applyAuthFailure(onList, attempt, { kind: "network", message: "Couldn’t reach Tovira." });
    expect(network).toMatchObject({ screen: "deviceLimit", error: "Couldn’t reach Tovira.", pending: attempt });
    expect(network.devices).toHaveLength(1);
    const bad = applyAuthFailure(onList, attempt, { kind: "bad_credentials", message: "Wrong email or password." });
    expect(bad).toMatchObject({ screen: "signIn", error: "Wrong email or password.", pending: null });
  });

  it("a late answer of an abandoned attempt changes nothing", () => {
    const newer: SignInAttempt = { ...attempt };
    const s = { ...pending, pending: newer };
    expect(applyAuthFailure(s, attempt, { kind: "network", message: "x" })).toBe(s);
  });

  it("a cancelled Google sign-in returns to the form without an error; other failures leave the wait", () => {
    const google: SignInAttempt = { via: "google" };
    const waiting: SignInState = { ...initialSignIn, screen: "googleWaiting", pending: google, busy: true };
    expect(applyAuthFailure(waiting, google, { kind: "google_cancelled", message: "" })).toMatchObject({ screen: "signIn", error: null, pending: null });
    expect(applyAuthFailure(waiting, google, { kind: "google_timeout", message: "" })).toMatchObject({
      screen: "signIn",
      error: "Google sign-in took too long. Try again.",
    });
    const signUp: SignInState = { ...initialSignIn, screen: "signUp", pending: attempt };
    expect(applyAuthFailure(signUp, attempt, { kind: "email_taken", message: "Taken." }).screen).toBe("signUp");
  });

  it.each([
    [{ kind: "network", message: "" }, true],
    [{ kind: "server", message: "", status: 503 }, true],
    [{ kind: "server", message: "", status: 400 }, false],
    [{ kind: "bad_credentials", message: "" }, false],
    ["plain text", false],
  ])("retryable %j", (e, yes) => {
    expect(retryableAuthError(e)).toBe(yes);
  });
});

describe("the route a reloaded page comes back to", () => {
  it("keeps the screen and section, drops one-time requests, and starts at Home on anything else", () => {
    const kept = routeToKeep({ name: "settings", section: "privacy", askClearData: 5 });
    expect(restoredRoute(kept)).toEqual({ name: "settings", section: "privacy" });
    expect(restoredRoute(routeToKeep({ name: "latency" }))).toEqual({ name: "latency" });
    for (const bad of [null, "", "{", "null", '{"name":"admin"}', '{"name":"settings","section":3}'])
      expect(restoredRoute(bad)).toEqual(bad?.includes("settings") ? { name: "settings" } : { name: "home" });
  });
});

describe("whether Home shows the guided tour", () => {
  const p = { microphone: "granted", accessibility: "granted" };
  it.each<[string, unknown, boolean, boolean, boolean, boolean]>([
    ["permissions unknown: never, even when replayed", null, true, false, false, false],
    ["right after the setup", p, false, false, false, true],
    ["seen before", p, false, true, false, false],
    ["closed in this page's life", p, false, false, true, false],
    ["replayed from Settings", p, true, true, true, true],
  ])("%s", (_n, perms, replay, toured, closed, shown) => {
    expect(showTour(perms, replay, toured, closed)).toBe(shown);
  });
});

// The account screen's state machine, apart from React so that late answers
// and device-limit replies can be checked on their own.
import { authErrorText, isAuthError } from "./runtime";

export type SignInScreenName = "signIn" | "signUp" | "forgot" | "forgotSent" | "googleWaiting" | "deviceLimit";

export type SignInAttempt =
  | { via: "password"; email: string; password: string; signup: boolean }
  | { via: "google" };

export interface DeviceChoice {
  id: string;
  name: string;
  platform: string;
  lastSeenAt?: string;
  current?: boolean;
}

export interface SignInState {
  screen: SignInScreenName;
  pending: SignInAttempt | null;
  devices: DeviceChoice[];
  error: string | null;
  busy: boolean;
}

export const initialSignIn: SignInState = { screen: "signIn", pending: null, devices: [], error: null, busy: false };

export function retryableAuthError(e: unknown): boolean {
  if (!isAuthError(e)) return false;
  switch (e.kind) {
    case "network": case "rate_limited": case "keychain": case "google_timeout": case "google_failed":
      return true;
    case "server":
      return typeof e.status === "number" && e.status >= 500;
  }
  return false;
}

function devicesOf(e: Record<string, unknown>): DeviceChoice[] {
  const list = Array.isArray(e.active_devices) ? e.active_devices : [];
  return list.map((d: Record<string, unknown>) => ({
    id: String(d.id ?? ""),
    name: String(d.name ?? ""),
    platform: String(d.platform ?? ""),
    lastSeenAt: typeof (d.lastSeenAt ?? d.last_seen_at) === "string" ? String(d.lastSeenAt ?? d.last_seen_at) : undefined,
    current: !!d.current,
  }));
}

/** The state after `attempt` failed with `error`. */
export function applyAuthFailure(s: SignInState, attempt: SignInAttempt, error: unknown): SignInState {
  if (s.pending !== attempt) return s;
  if (isAuthError(error) && error.kind === "device_limit") {
    return { ...s, screen: "deviceLimit", devices: devicesOf(error), error: null };
  }
  if (isAuthError(error) && error.kind === "google_cancelled") {
    return { ...s, screen: "signIn", error: null, pending: null };
  }
  if (s.screen === "deviceLimit" && retryableAuthError(error)) {
    return { ...s, error: authErrorText(error) };
  }
  const screen = s.screen === "googleWaiting" || s.screen === "deviceLimit" ? "signIn" : s.screen;
  return { ...s, error: authErrorText(error), pending: null, screen };
}

/** Why a password form may not be sent, or null when it may. */
export function passwordFormError(email: string, password: string, signup: boolean): string | null {
  if (email.trim() === "" || password === "") return "Enter your email and password.";
  if (signup && password.length < 10) return "Use at least 10 characters for your password.";
  return null;
}

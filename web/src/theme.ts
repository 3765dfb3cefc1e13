// Shared by all three pages: the bridge to the native side (commands and
// events) and the colour theme.
//
// The native side injects `window.__KELVOR_INTERNALS__` into every page
// before any page script runs. Nothing outside this module touches it.

/** What the native side injects into every page. */
export interface BridgeInternals {
  /** Calls a command; rejects with the command's error value (a string or an object). */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a page-side callback and returns the id the native side calls it by. */
  transformCallback(fn: (value: never) => void, once?: boolean): number;
}

declare global {
  interface Window {
    __KELVOR_INTERNALS__?: BridgeInternals;
  }
}

/** What a listener receives for each event. */
export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

/** The rejection of every call made from a page the native side did not set up. */
export const NO_BRIDGE = "The native bridge is not available.";

function internals(): BridgeInternals | undefined {
  const scope = globalThis as { __KELVOR_INTERNALS__?: BridgeInternals; window?: Window };
  return scope.window?.__KELVOR_INTERNALS__ ?? scope.__KELVOR_INTERNALS__;
}

/**
 * Calls a native command. The promise is the bridge's own: it resolves with
 * the command's JSON result and rejects with its error value untouched.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = internals();
  if (!bridge) return Promise.reject(NO_BRIDGE);
  return bridge.invoke(cmd, args) as Promise<T>;
}

/**
 * Subscribes `handler` to `event` from any window. Resolves, once the native
 * side has registered the listener, to the function that unsubscribes it.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<UnlistenFn> {
  const bridge = internals();
  if (!bridge) throw NO_BRIDGE;
  const callback = bridge.transformCallback(handler as (value: never) => void);
  const eventId = await bridge.invoke("plugin:event|listen", {
    event,
    target: { kind: "Any" },
    handler: callback,
  });
  return async () => {
    await bridge.invoke("plugin:event|unlisten", { event, eventId });
  };
}

/** Sends `event` with `payload` to every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit", { event, payload });
}

// ---- Theme ----------------------------------------------------------------

export type ThemeChoice = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

export const THEME_KEY = "kelvor-theme";
export const THEME_MIGRATED_KEY = "kelvor-theme-v2";
const DARK_QUERY = "(prefers-color-scheme: dark)";

function isChoice(value: string | null): value is ThemeChoice {
  return value === "light" || value === "dark" || value === "system";
}

/**
 * The stored choice. The first read on a profile runs the one-time migration:
 * anything but an explicit "light" or "dark" becomes "light". Storage that
 * throws reads as "light".
 */
export function readTheme(): ThemeChoice {
  try {
    const storage = globalThis.localStorage;
    if (storage.getItem(THEME_MIGRATED_KEY) !== "1") {
      const old = storage.getItem(THEME_KEY);
      const migrated: ThemeChoice = old === "light" || old === "dark" ? old : "light";
      storage.setItem(THEME_KEY, migrated);
      storage.setItem(THEME_MIGRATED_KEY, "1");
      return migrated;
    }
    const stored = storage.getItem(THEME_KEY);
    return isChoice(stored) ? stored : "light";
  } catch {
    return "light";
  }
}

function darkQuery(): MediaQueryList | undefined {
  try {
    return typeof globalThis.matchMedia === "function" ? globalThis.matchMedia(DARK_QUERY) : undefined;
  } catch {
    return undefined;
  }
}

export function resolveTheme(choice: ThemeChoice): ResolvedTheme {
  if (choice === "system") return darkQuery()?.matches ? "dark" : "light";
  return choice;
}

export function applyTheme(choice: ThemeChoice): void {
  document.documentElement.setAttribute("data-theme", resolveTheme(choice));
}

/**
 * Every page calls this once before it draws anything: applies the stored
 * choice and keeps following it when another window changes it or, for
 * "system", when the system appearance changes.
 */
export function initTheme(): void {
  applyTheme(readTheme());
  globalThis.addEventListener?.("storage", (e: StorageEvent) => {
    if (e.key === THEME_KEY) applyTheme(readTheme());
  });
  darkQuery()?.addEventListener?.("change", () => {
    if (readTheme() === "system") applyTheme("system");
  });
}

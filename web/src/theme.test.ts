// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  NO_BRIDGE,
  THEME_KEY,
  THEME_MIGRATED_KEY,
  emit,
  initTheme,
  invoke,
  listen,
  readTheme,
  resolveTheme,
  type BridgeEvent,
  type BridgeInternals,
} from "./theme";

// A stand-in for what the native side injects: records every call, answers
// listen with a fresh event id, and can deliver events to registered callbacks
// the way native code does ({event, id, payload}).
class FakeInternals implements BridgeInternals {
  calls: Array<{ cmd: string; args: Record<string, unknown> | undefined }> = [];
  callbacks = new Map<number, (value: never) => void>();
  listeners = new Map<number, { event: string; handler: number }>();
  answers = new Map<string, () => Promise<unknown>>();
  private nextCallback = 1;
  private nextEvent = 100;

  transformCallback(fn: (value: never) => void): number {
    const id = this.nextCallback++;
    this.callbacks.set(id, fn);
    return id;
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    if (answer) return answer();
    if (cmd === "plugin:event|listen") {
      const eventId = this.nextEvent++;
      this.listeners.set(eventId, { event: args!.event as string, handler: args!.handler as number });
      return Promise.resolve(eventId);
    }
    if (cmd === "plugin:event|unlisten") {
      this.listeners.delete(args!.eventId as number);
      return Promise.resolve(null);
    }
    return Promise.resolve(null);
  }

  deliver(event: string, payload: unknown): void {
    for (const [eventId, l] of this.listeners) {
      if (l.event !== event) continue;
      const fn = this.callbacks.get(l.handler) as unknown as (e: BridgeEvent) => void;
      fn({ event, id: eventId, payload });
    }
  }
}

describe("bridge", () => {
  let fake: FakeInternals;
  beforeEach(() => {
    fake = new FakeInternals();
    window.__KELVOR_INTERNALS__ = fake;
  });
  afterEach(() => {
    delete window.__KELVOR_INTERNALS__;
  });

  it("invoke passes the command and an empty object by default", async () => {
    fake.answers.set("get_platform", () => Promise.resolve("macos"));
    await expect(invoke("get_platform")).resolves.toBe("macos");
    await invoke("save_config", { config: { a: 1 } });
    expect(fake.calls).toEqual([
      { cmd: "get_platform", args: {} },
      { cmd: "save_config", args: { config: { a: 1 } } },
    ]);
  });

  it.each([
    ["a string", "Command get_config not allowed by ACL"],
    ["an account error object", { kind: "device_limit", message: "too many devices" }],
  ])("invoke rejects with the error value untouched (%s)", async (_, error) => {
    fake.answers.set("get_config", () => Promise.reject(error));
    await expect(invoke("get_config")).rejects.toBe(error);
  });

  it("without the injected bridge every call rejects with one text", async () => {
    delete window.__KELVOR_INTERNALS__;
    await expect(invoke("get_config")).rejects.toBe(NO_BRIDGE);
    await expect(listen("toast", () => {})).rejects.toBe(NO_BRIDGE);
    await expect(emit("overlay-done")).rejects.toBe(NO_BRIDGE);
  });

  it("listen registers a callback, delivers events, and unsubscribes by event id", async () => {
    const seen: BridgeEvent[] = [];
    const unlisten = await listen("status-changed", (e) => seen.push(e));

    const listenCall = fake.calls.find((c) => c.cmd === "plugin:event|listen")!;
    expect(listenCall.args).toEqual({ event: "status-changed", target: { kind: "Any" }, handler: 1 });

    fake.deliver("status-changed", "listening");
    fake.deliver("other-event", "ignored");
    expect(seen).toEqual([{ event: "status-changed", id: 100, payload: "listening" }]);

    await unlisten();
    expect(fake.calls.at(-1)).toEqual({
      cmd: "plugin:event|unlisten",
      args: { event: "status-changed", eventId: 100 },
    });
    fake.deliver("status-changed", "idle");
    expect(seen).toHaveLength(1);
  });

  it("two subscriptions to one event are independent", async () => {
    const a = vi.fn();
    const b = vi.fn();
    const offA = await listen("transcript", a);
    await listen("transcript", b);
    await offA();
    fake.deliver("transcript", "hello");
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledOnce();
  });

  it("a refused listen rejects with the refusal", async () => {
    fake.answers.set("plugin:event|listen", () => Promise.reject("Command plugin:event|listen not allowed by ACL"));
    await expect(listen("toast", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
  });

  it("emit sends the event name and payload", async () => {
    await emit("overlay-done");
    await emit("config-changed", { x: 1 });
    expect(fake.calls).toEqual([
      { cmd: "plugin:event|emit", args: { event: "overlay-done", payload: undefined } },
      { cmd: "plugin:event|emit", args: { event: "config-changed", payload: { x: 1 } } },
    ]);
  });
});

describe("theme", () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.removeAttribute("data-theme");
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  function stubSystemDark(dark: boolean) {
    const listeners: Array<() => void> = [];
    const query = {
      matches: dark,
      addEventListener: (_: string, fn: () => void) => listeners.push(fn),
    };
    vi.stubGlobal("matchMedia", () => query);
    return {
      set(next: boolean) {
        query.matches = next;
        listeners.forEach((fn) => fn());
      },
    };
  }

  it.each([
    // stored before the migration, migrated flag, result, stored afterwards
    [null, null, "light", "light"],
    ["dark", null, "dark", "dark"],
    ["light", null, "light", "light"],
    ["system", null, "light", "light"],
    ["purple", null, "light", "light"],
    ["system", "1", "system", "system"],
    ["dark", "1", "dark", "dark"],
    ["purple", "1", "light", "purple"],
  ])("readTheme with %s stored and migration flag %s gives %s", (stored, flag, expected, after) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    if (flag !== null) localStorage.setItem(THEME_MIGRATED_KEY, flag);
    expect(readTheme()).toBe(expected);
    expect(localStorage.getItem(THEME_KEY)).toBe(after);
    expect(localStorage.getItem(THEME_MIGRATED_KEY)).toBe("1");
  });

  it("the migration runs once: a later choice of system is kept", () => {
    localStorage.setItem(THEME_KEY, "system");
    expect(readTheme()).toBe("light");
    localStorage.setItem(THEME_KEY, "system");
    expect(readTheme()).toBe("system");
  });

  it("reads light when storage throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readTheme()).toBe("light");
  });

  it("resolves system through the media query, and light without one", () => {
    stubSystemDark(true);
    expect(resolveTheme("system")).toBe("dark");
    expect(resolveTheme("light")).toBe("light");
    vi.stubGlobal("matchMedia", undefined);
    expect(resolveTheme("system")).toBe("light");
  });

  it("initTheme applies the choice and follows other windows and the system", () => {
    const system = stubSystemDark(false);
    localStorage.setItem(THEME_MIGRATED_KEY, "1");
    localStorage.setItem(THEME_KEY, "dark");
    initTheme();
    const theme = () => document.documentElement.getAttribute("data-theme");
    expect(theme()).toBe("dark");

    // Another window chose "system" while the system is light.
    localStorage.setItem(THEME_KEY, "system");
    window.dispatchEvent(new StorageEvent("storage", { key: "unrelated" }));
    expect(theme()).toBe("dark");
    window.dispatchEvent(new StorageEvent("storage", { key: THEME_KEY }));
    expect(theme()).toBe("light");

    system.set(true);
    expect(theme()).toBe("dark");

    // An explicit choice no longer follows the system.
    localStorage.setItem(THEME_KEY, "light");
    window.dispatchEvent(new StorageEvent("storage", { key: THEME_KEY }));
    system.set(false);
    system.set(true);
    expect(theme()).toBe("light");
  });
});

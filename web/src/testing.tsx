// Rendering helpers for the page tests (jsdom): a root per test, and a
// scriptable stand-in for the native bridge.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { BridgeInternals } from "./theme";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export async function render(node: ReactNode): Promise<{ el: HTMLElement; root: Root; unmount: () => Promise<void> }> {
  const el = document.createElement("div");
  document.body.appendChild(el);
  const root = createRoot(el);
  await act(async () => root.render(node));
  return {
    el,
    root,
    unmount: async () => {
      await act(async () => root.unmount());
      el.remove();
    },
  };
}

export async function click(el: Element | null) {
  if (!el) throw new Error("nothing to click");
  await act(async () => (el as HTMLElement).click());
}

type Answer = (args: Record<string, unknown>) => Promise<unknown>;

/** Answers commands from a table; records every call; delivers events to listeners. */
export class FakeBridge implements BridgeInternals {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  answers = new Map<string, Answer>();
  private callbacks = new Map<number, (v: never) => void>();
  private listeners = new Map<number, { event: string; handler: number }>();
  private next = 1;

  install() {
    window.__KELVOR_INTERNALS__ = this;
    return this;
  }
  transformCallback(fn: (v: never) => void) {
    const id = this.next++;
    this.callbacks.set(id, fn);
    return id;
  }
  invoke(cmd: string, args: Record<string, unknown> = {}) {
    this.calls.push({ cmd, args });
    if (cmd === "plugin:event|listen") {
      const id = this.next++;
      this.listeners.set(id, { event: args.event as string, handler: args.handler as number });
      return Promise.resolve(id);
    }
    if (cmd === "plugin:event|unlisten") {
      this.listeners.delete(args.eventId as number);
      return Promise.resolve(null);
    }
    const answer = this.answers.get(cmd);
    return answer ? answer(args) : Promise.reject(`${cmd} is not available yet`);
  }
  async emit(event: string, payload: unknown) {
    await act(async () => {
      for (const [id, l] of this.listeners)
        if (l.event === event) (this.callbacks.get(l.handler) as (v: unknown) => void)({ event, id, payload });
    });
  }
  count(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}

/** A promise the test settles by hand. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

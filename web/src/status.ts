// The small connection line each page shows until its real screens exist:
// proves that the page loaded its scripts and reached the native side.

export type BridgeState = "pending" | "ok" | "error";

/** One sentence for any rejected value: a string, an Error or an object with a message. */
export function describeError(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  if (value !== null && typeof value === "object" && typeof (value as { message?: unknown }).message === "string") {
    return (value as { message: string }).message;
  }
  return String(value);
}

/** Writes `text` and `state` into the element with id "bridge-status". */
export function showStatus(state: BridgeState, text: string, doc: Document = document): void {
  const el = doc.getElementById("bridge-status");
  if (!el) return;
  el.textContent = text;
  el.setAttribute("data-state", state);
}

// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastProvider } from "./runtime";
import { SignInScreen } from "./signin";
import { click, FakeBridge, render } from "./testing";

const signinButton = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;
const signinEmail = () => document.querySelector<HTMLInputElement>('input[type="email"]');

let signinUnmount: (() => Promise<void>) | null = null;
beforeEach(() => {
  new FakeBridge().install();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(async () => {
  await signinUnmount?.();
  signinUnmount = null;
  delete window.__KELVOR_INTERNALS__;
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

describe("the account screen", () => {
  it("switching between signing in and a new account puts the focus in the e-mail field", async () => {
    const r = await render(
      <ToastProvider>
        <SignInScreen status={null} setStatus={() => {}} />
      </ToastProvider>,
    );
    signinUnmount = r.unmount;
    for (const [link, title] of [
      ["New to Tovira? Create an account", "Create your account"],
      ["Have an account? Sign in", "Sign in to Tovira"],
    ]) {
      // A pressed button takes the focus, as it does in the window.
      const b = signinButton(link);
      b?.focus();
      await click(b);
      expect(document.querySelector("h1")?.textContent).toBe(title);
      expect(document.activeElement).toBe(signinEmail());
    }
  });
});

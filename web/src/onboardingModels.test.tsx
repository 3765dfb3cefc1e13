// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useModelsPreparation, type ModelsPrep } from "./onboarding";
import { FakeBridge, render } from "./testing";

describe("the setup's model preparation", () => {
  let bridge: FakeBridge;
  let status: { ready: boolean; items: Array<{ id: string; role: string; cached: boolean }> };
  let seen: ModelsPrep;
  let readySet: string | null;
  function Probe({ active = true, set = "local|whisper" }: { active?: boolean; set?: string }) {
    seen = useModelsPreparation(active, set, true, (s) => (readySet = s));
    return null;
  }
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = new FakeBridge().install();
    status = { ready: false, items: [{ id: "whisper-small", role: "transcriber", cached: false }] };
    bridge.answers.set("get_models_status", async () => structuredClone(status));
    bridge.answers.set("prepare_models", async () => null);
    readySet = null;
  });
  afterEach(() => {
    vi.useRealTimers();
    delete window.__KELVOR_INTERNALS__;
  });
  const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

  it("asks once per model set, and again exactly once when ready turns into not ready", async () => {
    const r = await render(<Probe />);
    await tick(0);
    expect(bridge.count("prepare_models")).toBe(1);
    await tick(1500 * 3);
    expect(bridge.count("prepare_models")).toBe(1);
    status.ready = true;
    await tick(1500);
    expect(readySet).toBe("local|whisper");
    status.ready = false;
    await tick(1500);
    expect(readySet).toBeNull();
    await tick(1500 * 3);
    expect(bridge.count("prepare_models")).toBe(2);
    await r.unmount();
  });

  it("a run whose every model failed is given up with the first failure; Retry asks again", async () => {
    const r = await render(<Probe />);
    await tick(0);
    await bridge.emit("model-prepare-status", { id: "whisper-small", role: "transcriber", stage: "downloading" });
    await bridge.emit("model-prepare-status", { id: "whisper-small", role: "transcriber", stage: "failed", detail: "disk full" });
    expect(seen.rows.map((x) => x.stage)).toEqual(["failed"]);
    expect(seen.prepareError).toBe("disk full");
    await act(async () => seen.retry(true));
    await tick(0);
    expect(seen.prepareError).toBeNull();
    expect(bridge.count("prepare_models")).toBe(2);
    await r.unmount();
  });

  it("a failing prepare request becomes the prepare error; leaving the step clears the ready mark", async () => {
    bridge.answers.set("prepare_models", async () => Promise.reject("no space left on the disk"));
    status.ready = true;
    const r = await render(<Probe />);
    await tick(0);
    expect(seen.prepareError).toBe("no space left on the disk");
    expect(readySet).toBe("local|whisper");
    await act(async () => r.root.render(<Probe active={false} />));
    expect(readySet).toBeNull();
    await r.unmount();
  });
});

// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { useCloudProbe, useEngineStatus, useLocalModelStatus } from "./hooks";
import { deferred, FakeBridge, render } from "./testing";

afterEach(() => {
  delete window.__KELVOR_INTERNALS__;
});

describe("useCloudProbe", () => {
  it("a forced check during a running one runs exactly one more check, however often pressed", async () => {
    const bridge = new FakeBridge().install();
    const answers: Array<ReturnType<typeof deferred<unknown>>> = [];
    bridge.answers.set("get_cloud_status", () => {
      const d = deferred<unknown>();
      answers.push(d);
      return d.promise;
    });
    let probe!: () => void;
    let seen: ReturnType<typeof useCloudProbe> | null = null;
    function Probe() {
      seen = useCloudProbe(true);
      probe = seen.probe;
      return null;
    }
    const r = await render(<Probe />);
    expect(bridge.count("get_cloud_status")).toBe(1);
    await act(async () => {
      probe();
      probe();
      probe();
    });
    expect(seen!.probing).toBe(true);
    await act(async () => answers[0].resolve({ reachable: true, url: "https://x", detail: null }));
    expect(bridge.count("get_cloud_status")).toBe(2);
    await act(async () => answers[1].reject("offline"));
    expect(bridge.count("get_cloud_status")).toBe(2);
    // A failed check keeps the last url and reports the error.
    expect(seen!.cloud).toEqual({ reachable: false, url: "https://x", detail: "offline" });
    expect(seen!.probing).toBe(false);
    await r.unmount();
  });

  it("turning it off drops the answers still on their way", async () => {
    const bridge = new FakeBridge().install();
    const d = deferred<unknown>();
    bridge.answers.set("get_cloud_status", () => d.promise);
    let seen: ReturnType<typeof useCloudProbe> | null = null;
    function Probe({ on }: { on: boolean }) {
      seen = useCloudProbe(on);
      return null;
    }
    const r = await render(<Probe on />);
    await act(async () => r.root.render(<Probe on={false} />));
    await act(async () => d.resolve({ reachable: true, url: "u", detail: null }));
    expect(seen!.cloud).toBeNull();
    await r.unmount();
  });
});

describe("useLocalModelStatus", () => {
  it("an answer for On this Mac that arrives after the switch to Cloud is not shown", async () => {
    const bridge = new FakeBridge().install();
    const d = deferred<unknown>();
    bridge.answers.set("get_models_status", () => d.promise);
    let seen: ReturnType<typeof useLocalModelStatus> | null = null;
    function Probe({ mode }: { mode: string }) {
      seen = useLocalModelStatus(mode, "whisper");
      return null;
    }
    const r = await render(<Probe mode="local" />);
    expect(seen!.known).toBe(true);
    await act(async () => r.root.render(<Probe mode="cloud" />));
    await act(async () => d.resolve({ ready: true, items: [] }));
    expect(seen!.ready).toBeNull();
    expect(seen!.known).toBe(false);
    await r.unmount();
  });

  it("the platform's speech service has no model to check", async () => {
    const bridge = new FakeBridge().install();
    function Probe() {
      useLocalModelStatus("local", "openai-compatible");
      return null;
    }
    const r = await render(<Probe />);
    expect(bridge.count("get_models_status")).toBe(0);
    await r.unmount();
  });

  it("a failed preparation event records its detail, or a fallback only when none is recorded", async () => {
    const bridge = new FakeBridge().install();
    bridge.answers.set("get_models_status", async () => ({ ready: false, items: [] }));
    let seen: ReturnType<typeof useLocalModelStatus> | null = null;
    function Probe() {
      seen = useLocalModelStatus("local", "whisper");
      return null;
    }
    const r = await render(<Probe />);
    await bridge.emit("model-prepare-status", { id: "whisper-small", role: "transcriber", stage: "downloading" });
    expect(seen!.preparing).toBe(true);
    await bridge.emit("model-prepare-status", { id: "whisper-small", role: "transcriber", stage: "failed", detail: "disk full" });
    expect(seen!.prepareFailure).toBe("disk full");
    expect(seen!.preparing).toBe(false);
    await bridge.emit("model-prepare-status", { id: "all", role: "all", stage: "failed" });
    expect(seen!.prepareFailure).toBe("disk full");
    await r.unmount();
  });
});

describe("useEngineStatus", () => {
  it("asks again when dictation goes idle, not for other states", async () => {
    const bridge = new FakeBridge().install();
    bridge.answers.set("get_engine_status", async () => ({ backend: "OpenAiCompatible", ready: true, lastError: null, activePath: "cloud" }));
    function Probe() {
      useEngineStatus("cloud");
      return null;
    }
    const r = await render(<Probe />);
    expect(bridge.count("get_engine_status")).toBe(1);
    await bridge.emit("status-changed", "transcribing");
    expect(bridge.count("get_engine_status")).toBe(1);
    await bridge.emit("status-changed", "idle");
    expect(bridge.count("get_engine_status")).toBe(2);
    await r.unmount();
  });
});

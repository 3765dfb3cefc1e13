// The first-run setup: sign-in, welcome, where dictation runs, the two
// permissions, the on-device speech model, a first dictation and the end.
import { useCallback, useEffect, useRef, useState } from "react";
import { desktopPlatform, say } from "./desktopWords";
import { hotkeyKeycaps, modeChoices, openWindowInline } from "./hotkey";
import { useCloudProbe, useLocalModelStatus, useModeSwitch } from "./hooks";
import { Icon } from "./icons";
import { api, errorText, useEvent, useToast, withTimeout, type AuthStatus, type OnboardingState, type PermissionsStatus } from "./runtime";
import {
  canContinue,
  finalSkipped,
  initialStep,
  nextStep,
  ONBOARDING_VERSION,
  modelRoleName,
  modelRowProblem,
  previousStep,
  skippableSteps,
  skippedText,
  stepSatisfied,
  visibleSteps,
  type Step,
  type StepContext,
} from "./onboardingLogic";
import type { SettingsStoreApi } from "./settingsStore";
import { isOnDeviceBackend, modeStatus, type StatusTone } from "./shellRules";
import { SignInScreen } from "./signin";
import { Badge, Banner, Button, Keycaps, Logo, ProgressBar, Spinner, Tile } from "./ui";

const stepIcons: Record<string, string> = {
  signin: "person",
  mode: "cloud",
  microphone: "mic",
  accessibility: "keyboard",
  models: "download",
  tryit: "pencil",
  done: "check",
};

interface PrepareRow {
  id: string;
  role: string;
  stage: string;
  detail?: string | null;
}

export interface OnboardingProps {
  stored: OnboardingState | undefined;
  status: AuthStatus | null;
  setStatus: (s: AuthStatus) => void;
  permissions: PermissionsStatus | null;
  rereadPermissions: () => void;
  hotkey: string;
  store: SettingsStoreApi;
  /** `get_app_info`, for the keys the desktop registered. */
  appInfo?: Record<string, unknown> | null;
  onFinish: (skipped: string[]) => Promise<void>;
}

export function Onboarding(p: OnboardingProps) {
  const toast = useToast();
  const { store } = p;
  const mode = String(store.config.mode ?? "cloud");
  const backend = String(store.config.sttBackend ?? "");
  const signedIn = !!p.status && p.status.state !== "loggedOut";
  const onDevice = mode === "local" && isOnDeviceBackend(backend);
  const modelSet = `${mode}|${backend}`;

  const [dictationSeen, setDictationSeen] = useState(false);
  const [modelsReadySet, setModelsReadySet] = useState<string | null>(null);
  const ctx: StepContext = {
    signedIn,
    permissions: p.permissions,
    modelsReady: onDevice && modelsReadySet === modelSet,
    onDevice,
    dictationSeen,
    mode,
  };
  const ctxRef = useRef(ctx);
  ctxRef.current = ctx;

  const [step, setStepState] = useState<Step>(() => initialStep(p.stored, ctx));
  const stepRef = useRef(step);
  const [visited, setVisited] = useState<Step[]>([step]);
  const [skipped, setSkipped] = useState<string[]>(() => [...(p.stored?.skipped ?? [])]);
  const [practice, setPractice] = useState("");
  const [micBusy, setMicBusy] = useState(false);
  const [skipChecking, setSkipChecking] = useState(false);
  const [finishing, setFinishing] = useState(false);
  const saves = useRef<Promise<void>>(Promise.resolve());
  const lastSaveFailed = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const goTo = (s: Step) => {
    stepRef.current = s;
    setStepState(s);
    setVisited((v) => (v.includes(s) ? v : [...v, s]));
  };

  const savePlace = (lastStep: Step, list: string[]) => {
    const record: OnboardingState = {
      ...(p.stored ?? { completedAt: null, toured: false }),
      version: ONBOARDING_VERSION,
      lastStep,
      skipped: list,
      completed: false,
    } as OnboardingState;
    saves.current = saves.current.then(() =>
      store.saveOnboarding(record).then(
        () => {
          lastSaveFailed.current = false;
        },
        (e) => {
          lastSaveFailed.current = true;
          toast(`Couldn't save your place in setup: ${errorText(e)}`, "error");
        },
      ),
    );
  };

  const move = (s: Step, list: string[]) => {
    goTo(s);
    setSkipped(list);
    savePlace(s, list);
  };

  const skipProcedure = async (extra: string[]) => {
    if (skipChecking) return;
    const end = (ready: boolean) => {
      const c = { ...ctxRef.current, modelsReady: ctxRef.current.modelsReady || ready };
      const list = finalSkipped(skipped, extra, c);
      move("done", list);
    };
    if (!onDevice || ctx.modelsReady) {
      end(false);
      return;
    }
    setSkipChecking(true);
    const askedStep = stepRef.current;
    const askedSet = modelSet;
    let ready = false;
    try {
      ready = (await withTimeout(api.modelsStatus(), 10000, "the model check")).ready;
    } catch {
      ready = false;
    }
    if (!alive.current) return;
    setSkipChecking(false);
    if (stepRef.current !== askedStep) {
      toast("Setup moved on while the speech model was being checked. Nothing was skipped.", "error");
      return;
    }
    end(ready && askedSet === `${ctxRef.current.mode}|${backendRef.current}`);
  };
  const backendRef = useRef(backend);
  backendRef.current = backend;

  const onContinue = () => {
    const n = nextStep(step, ctx);
    if (n === "done") void skipProcedure([]);
    else move(n, skipped);
  };
  const onSkipStep = () => {
    const n = nextStep(step, ctx);
    if (n === "done") {
      void skipProcedure([step]);
      return;
    }
    move(n, skipped.includes(step) ? skipped : [...skipped, step]);
  };
  const onBack = () => move(previousStep(step, ctx), skipped);

  // Signing in on the sign-in step moves on without saving.
  useEffect(() => {
    if (step === "signin" && signedIn) goTo(nextStep("signin", ctx));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [signedIn, step]);

  // First dictation.
  useEvent<string>("transcript", (text) => {
    setDictationSeen(true);
    if (p.permissions?.accessibility !== "granted" && text) setPractice((b) => (b ? `${b} ${text}` : text));
  });

  // Permission polling on the permission steps.
  const reread = useRef(p.rereadPermissions);
  reread.current = p.rereadPermissions;
  useEffect(() => {
    if (step !== "microphone" && step !== "accessibility") return;
    const t = setInterval(() => reread.current(), 1000);
    return () => clearInterval(t);
  }, [step]);

  const takeTour = async () => {
    if (finishing) return;
    setFinishing(true);
    try {
      await saves.current;
      if (lastSaveFailed.current) {
        toast("Couldn’t save your place in setup. Try again in a moment.", "error");
        return;
      }
      await p.onFinish(skipped);
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      if (alive.current) setFinishing(false);
    }
  };

  const models = useModelsPreparation(step === "models" && onDevice, modelSet, onDevice, setModelsReadySet);

  const modeSwitch = useModeSwitch(store, (t) => toast(t, "error"));
  const dots = visibleSteps(step, visited, ctx);
  const idx = dots.indexOf(step);
  const skippable = skippableSteps.includes(step) && !stepSatisfied(step, ctx);

  return (
    <div className="onb">
      <header className="onb-head">
        <div className="onb-dots" role="img" aria-label={`Step ${idx + 1} of ${dots.length}`}>
          {dots.map((s, i) => (
            <span key={s} className={`onb-dot${i === idx ? " onb-dot--on" : i < idx ? " onb-dot--done" : ""}`} />
          ))}
        </div>
        {/* The last step keeps the header as tall as with "Skip setup", so that it opens where the step before stood. */}
        {step === "done" && signedIn && (
          <span className="ui-btn ui-btn--sm" aria-hidden="true" style={{ visibility: "hidden", width: 0, padding: 0 }} />
        )}
        {step !== "done" && signedIn && (
          <Button
            variant="ghost"
            size="sm"
            disabled={modeSwitch.switching !== null}
            busy={skipChecking}
            onClick={() => void skipProcedure([])}
          >
            Skip setup
          </Button>
        )}
      </header>
      <main className="onb-body">
        <StepBody
          step={step}
          props={p}
          ctx={ctx}
          skipped={skipped}
          practice={practice}
          setPractice={setPractice}
          micBusy={micBusy}
          setMicBusy={setMicBusy}
          modeSwitch={modeSwitch}
          models={models}
        />
      </main>
      <footer className="onb-foot">
        <Button
          variant="ghost"
          disabled={skipChecking || previousStep(step, ctx) === step}
          onClick={onBack}
        >
          Back
        </Button>
        <span className="onb-foot-right">
          {skippable && (
            <Button variant="ghost" disabled={skipChecking} onClick={onSkipStep}>
              Skip for now
            </Button>
          )}
          {step === "done" ? (
            <Button variant="primary" className="onb-primary" busy={finishing} onClick={() => void takeTour()}>
              Take the tour
            </Button>
          ) : (
            <Button
              variant="primary"
              className="onb-primary"
              disabled={!canContinue(step, ctx) || modeSwitch.switching !== null || skipChecking}
              onClick={onContinue}
            >
              Continue
            </Button>
          )}
        </span>
      </footer>
    </div>
  );
}

export interface ModelsPrep {
  rows: PrepareRow[];
  prepareError: string | null;
  checkError: string | null;
  retry: (clearPrepare: boolean) => void;
}

/**
 * The models step's preparation: polls the status every 1500 ms while the
 * step shows and asks once per model set for the models to be prepared.
 * Events keep updating the bookkeeping on every step. `setReadySet` gets the
 * model set a check last found ready (null when none, or on leaving).
 */
export function useModelsPreparation(
  active: boolean,
  modelSet: string,
  onDevice: boolean,
  setReadySet: (s: string | null) => void,
): ModelsPrep {
  const toast = useToast();
  const [rows, setRowsState] = useState<PrepareRow[]>([]);
  const rowsRef = useRef<PrepareRow[]>([]);
  const setRows = (r: PrepareRow[]) => {
    rowsRef.current = r;
    setRowsState(r);
  };
  const [prepareError, setPrepareError] = useState<string | null>(null);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [retries, setRetries] = useState(0);
  const book = useRef({
    requested: [] as string[],
    inFlight: new Set<string>(),
    latest: null as string | null,
    items: new Map<string, { ids: Set<string>; roles: Set<string> }>(),
    readyNoted: new Set<string>(),
    polledLast: null as string | null,
    firstFailure: null as string | null,
  });
  const current = useRef(modelSet);
  current.current = modelSet;
  const readyOut = useRef(setReadySet);
  readyOut.current = setReadySet;

  const giveUp = useCallback((set: string) => {
    const b = book.current;
    b.requested = b.requested.filter((s) => s !== set);
    b.inFlight.delete(set);
    if (b.latest === set) b.latest = b.requested.at(-1) ?? null;
  }, []);

  useEffect(() => {
    if (!active) return;
    const b = book.current;
    const set = modelSet;
    setCheckError(null);
    let stopped = false;
    let checking = false;
    const check = () => {
      if (checking) return;
      checking = true;
      withTimeout(api.modelsStatus(), 10000, "the model check")
        .then(
          (r) => {
            if (stopped) return;
            setCheckError(null);
            const items = Array.isArray(r.items) ? r.items : [];
            b.items.set(set, { ids: new Set(items.map((i) => i.id)), roles: new Set(items.map((i) => i.role)) });
            if (r.ready) {
              b.readyNoted.add(set);
            } else if (b.readyNoted.has(set)) {
              b.readyNoted.delete(set);
              giveUp(set);
              setRetries((n) => n + 1);
            } else if (
              set === b.polledLast &&
              b.inFlight.has(set) &&
              rowsRef.current.length > 0 &&
              rowsRef.current.every((row) => row.stage === "failed")
            ) {
              giveUp(set);
              setPrepareError(b.firstFailure ?? "a model failed to get ready");
            }
            readyOut.current(r.ready ? set : null);
          },
          (e) => {
            if (!stopped) setCheckError(errorText(e));
          },
        )
        .finally(() => {
          checking = false;
        });
    };
    check();
    const timer = setInterval(check, 1500);
    if (b.polledLast !== set) {
      b.polledLast = set;
      b.firstFailure = null;
      setRows([]);
      setPrepareError(null);
    }
    if (!b.requested.includes(set)) {
      b.requested.push(set);
      b.inFlight.add(set);
      b.latest = set;
      b.firstFailure = null;
      setRows([]);
      setPrepareError(null);
      api.prepareModels().catch((e) => {
        if (b.latest === set) {
          giveUp(set);
          setPrepareError(errorText(e));
        }
      });
    }
    return () => {
      stopped = true;
      clearInterval(timer);
      readyOut.current(null);
    };
  }, [active, modelSet, retries, giveUp]);

  useEvent<PrepareRow>("model-prepare-status", (e) => {
    const b = book.current;
    let concerned: string[];
    if (e.id === "all") {
      const first = b.requested.find((s) => b.inFlight.has(s));
      concerned = first ? [first] : b.latest ? [b.latest] : [];
    } else {
      concerned = b.requested.filter((s) => {
        const it = b.items.get(s);
        return !!it && (it.ids.has(e.id) || it.roles.has(e.role));
      });
      if (concerned.length === 0 && b.latest) concerned = [b.latest];
    }
    const mine = concerned.includes(current.current);
    if (mine && e.stage === "failed" && e.detail && !b.firstFailure) b.firstFailure = e.detail;
    if ((e.stage === "ready" || e.stage === "failed") && (e.id === "all" || e.id !== e.role)) {
      if (e.stage === "failed") {
        concerned.forEach(giveUp);
        if (mine) setPrepareError(b.firstFailure ?? e.detail ?? "a model failed to get ready");
      } else {
        concerned.forEach((s) => b.inFlight.delete(s));
      }
      if (mine) b.firstFailure = null;
    }
    if (e.id !== "all" && mine) {
      const i = rowsRef.current.findIndex((r) => r.role === e.role);
      setRows(i < 0 ? [...rowsRef.current, e] : rowsRef.current.map((r, j) => (j === i ? e : r)));
      if (onDevice && e.stage === "failed") toast(`Model ${e.id}: ${e.detail || "failed"}`, "error");
    }
  });

  return {
    rows,
    prepareError,
    checkError,
    retry: (clearPrepare) => {
      if (clearPrepare) setPrepareError(null);
      setRetries((n) => n + 1);
    },
  };
}

function StepTile({ step }: { step: Step }) {
  if (step === "welcome") return <Tile icon={<Logo size={20} />} tone="neutral" />;
  return <Tile icon={<Icon name={stepIcons[step]} size={20} strokeWidth={1.8} />} tone={step === "done" ? "success" : "accent"} />;
}

function StepBody(a: {
  step: Step;
  props: OnboardingProps;
  ctx: StepContext;
  skipped: string[];
  practice: string;
  setPractice: (t: string) => void;
  micBusy: boolean;
  setMicBusy: (b: boolean) => void;
  modeSwitch: ReturnType<typeof useModeSwitch>;
  models: ModelsPrep;
}) {
  const toast = useToast();
  const { step, props: p, ctx } = a;
  const fail = (e: unknown) => toast(errorText(e), "error");
  switch (step) {
    case "welcome":
      return (
        <>
          <StepTile step={step} />
          <h1 className="onb-title">Welcome to Tovira</h1>
          <p className="onb-lead">Talk, and your words appear wherever you type, cleaned up in the style you pick.</p>
          <p className="onb-help">
            Setup takes about a minute: choose where Tovira runs and allow the microphone and Accessibility. A short
            tour of Home follows.
          </p>
        </>
      );
    case "signin":
      return (
        <>
          <StepTile step={step} />
          <h1 className="onb-title">Sign in</h1>
          <p className="onb-lead">Tovira needs an account to write up your words.</p>
          <SignInScreen status={p.status} setStatus={p.setStatus} embedded />
        </>
      );
    case "mode":
      return (
        <>
          <StepTile step={step} />
          <h1 className="onb-title">Where should Tovira work?</h1>
          <p className="onb-lead">You can change this any time in Settings › Advanced.</p>
          <ModeSwitch store={p.store} status={p.status} modeSwitch={a.modeSwitch} />
          <p className="onb-help">
            {say(ctx.mode === "local"
              ? "Nothing leaves this Mac, and Tovira writes exactly what you say. It downloads a speech model once (a few GB), then works with no internet at all."
              : "Your audio goes to Cloud for the best accuracy. If Cloud is ever unreachable, Tovira tries to finish the dictation on this Mac.")}
          </p>
        </>
      );
    case "microphone": {
      const state = p.permissions?.microphone ?? "undetermined";
      return (
        <>
          <StepTile step={step} />
          <h1 className="onb-title">Allow the microphone</h1>
          <p className="onb-lead">Tovira listens only while you dictate, and turns what you say into text.</p>
          <PermissionCard
            kind="Microphone"
            state={state}
            busy={a.micBusy}
            request={async () => {
              a.setMicBusy(true);
              try {
                const after = await api.requestMicrophone();
                p.rereadPermissions();
                // No prompt came up and nothing was allowed: a refused or missing microphone.
                if (after && after.microphone !== "granted") toast(MICROPHONE_UNHEARD, "error");
              } catch (e) {
                fail(e);
              } finally {
                a.setMicBusy(false);
              }
            }}
            settings={() => api.openSystemSettings("microphone").catch(fail)}
          />
          <p className="onb-help">
            {say("This is your voice only. Meetings are separate: if you start one, Tovira can also record the sound your Mac plays, so the other people in the call are heard.")}
          </p>
        </>
      );
    }
    case "accessibility": {
      const state = p.permissions?.accessibility ?? "denied";
      const both = () => {
        api.requestAccessibilityPrompt().catch(fail);
        api.openSystemSettings("accessibility").catch(fail);
      };
      return (
        <>
          <StepTile step={step} />
          <h1 className="onb-title">Allow Accessibility</h1>
          <p className="onb-lead">
            {say("So Tovira can hear your shortcut in any app and type where your cursor is. Turn on Tovira in System Settings.")}
          </p>
          <PermissionCard kind="Accessibility" state={state} request={both} settings={both} />
          <AccessibilityIllustration granted={state === "granted"} />
          <p className="onb-help">{say("After you turn Tovira on, come back here. This step continues by itself.")}</p>
        </>
      );
    }
    case "models":
      return <ModelsStep ctx={ctx} models={a.models} />;
    case "tryit":
      return (
        <>
          <StepTile step={step} />
          <h1 className="onb-title">Try it</h1>
          <p className="onb-lead">
            Click into the box below, press <Keycaps keys={hotkeyKeycaps(p.hotkey)} /> and say a sentence.
          </p>
          <textarea
            className="onb-practice selectable"
            rows={4}
            placeholder="Your words appear here."
            aria-label="Practice area"
            value={a.practice}
            onChange={(e) => a.setPractice(e.target.value)}
          />
          {ctx.dictationSeen ? (
            <Banner tone="success">That’s it. Tovira works the same way in every app.</Banner>
          ) : (
            <p className="onb-help">Waiting for your first dictation…</p>
          )}
        </>
      );
    case "done":
      return <DoneStep appInfo={p.appInfo} skipped={a.skipped} />;
  }
}

/** How long the last step waits for the keys the desktop registered before it shows without them (ms). */
export const DONE_KEYS_WAIT_MS = 1500;

/**
 * The closing page. Its line names the keys that open the window, which come
 * with `get_app_info`: until they are known (or the wait is over) the page
 * holds its place unseen, so that it appears once, in place, instead of
 * rewrapping and pushing the banner down when they arrive.
 */
function DoneStep({ appInfo, skipped }: { appInfo: OnboardingProps["appInfo"]; skipped: string[] }) {
  const known = appInfo != null;
  const [waited, setWaited] = useState(false);
  useEffect(() => {
    if (known) return;
    const timer = setTimeout(() => setWaited(true), DONE_KEYS_WAIT_MS);
    return () => clearTimeout(timer);
  }, [known]);
  return (
    <div className="onb-done" style={{ display: "contents", visibility: known || waited ? undefined : "hidden" }}>
      <StepTile step="done" />
      <h1 className="onb-title">You’re set</h1>
      <p className="onb-lead">
        {say("Tovira lives in the menu bar, and ")}{openWindowInline(appInfo)} opens this window again. Next, a quick tour of Home.
      </p>
      {skipped.length > 0 && <Banner tone="warning">{skippedText(skipped)}</Banner>}
    </div>
  );
}

/** What the microphone step says when asking gave no microphone. */
export const MICROPHONE_UNHEARD = "Tovira can’t hear your microphone. Check Microphone in System Settings › Privacy & Security.";

function PermissionCard({
  kind,
  state,
  request,
  settings,
  busy,
}: {
  kind: string;
  state: string;
  request: () => void;
  settings: () => void;
  busy?: boolean;
}) {
  const badge =
    state === "granted" ? (
      <Badge tone="success">Granted</Badge>
    ) : state === "undetermined" ? (
      <Badge>Not asked yet</Badge>
    ) : (
      <Badge tone="danger">Not granted</Badge>
    );
  return (
    <div className="onb-perm">
      <div className="onb-perm-row">
        <span>{kind}</span>
        {badge}
      </div>
      {state !== "granted" && (
        <Button variant="primary" busy={busy} onClick={state === "undetermined" ? request : settings}>
          {state === "undetermined" ? `Allow ${kind.toLowerCase()}` : say("Open System Settings")}
        </Button>
      )}
    </div>
  );
}

/**
 * The settings page the step sends the user to. The Mac keeps one switch per
 * app; a Linux desktop has one switch for every app, its assistive
 * technologies (the accessibility bus Tovira reads and types through).
 */
export function AccessibilityIllustration({ granted }: { granted: boolean }) {
  const perApp = desktopPlatform() === "mac";
  const settings = say("System Settings");
  const rows = perApp ? ["Tovira", "Other apps"] : ["Assistive technologies"];
  return (
    <div className="onb-ax" aria-hidden="true">
      <div className="onb-ax-bar">
        <i />
        <i />
        <i />
        <span>{settings.charAt(0).toUpperCase() + settings.slice(1)}</span>
      </div>
      <div className="onb-ax-path">{say("Privacy & Security › Accessibility")}</div>
      {rows.map((row, i) => (
        <div key={row} className={`onb-ax-row${i === 0 ? " onb-ax-row--hi" : ""}`}>
          <span>{row}</span>
          <span className={`onb-ax-switch${i === 0 && granted ? " onb-ax-switch--on" : ""}`} />
        </div>
      ))}
    </div>
  );
}

function ModelsStep({ ctx, models }: { ctx: StepContext; models: ModelsPrep }) {
  if (!ctx.onDevice) {
    return (
      <>
        <Tile icon={<Icon name="check" size={20} strokeWidth={1.8} />} tone="success" />
        <h1 className="onb-title">Nothing to download</h1>
        <p className="onb-lead">
          {ctx.mode === "cloud"
            ? "Cloud writes up your words, so there is nothing to download now."
            : say("The speech engine in use doesn’t run on this Mac (a developer setting), so there is nothing to get ready. Choose On this Mac again on the mode step to switch back, or continue.")}
        </p>
      </>
    );
  }
  const ready = ctx.modelsReady;
  const stageTone = (s: string) => (s === "ready" ? "success" : s === "failed" ? "danger" : "neutral");
  return (
    <>
      <Tile icon={<Icon name="download" size={20} strokeWidth={1.8} />} />
      <h1 className="onb-title">Getting the speech model ready</h1>
      <p className="onb-lead">{say("First run only. The model runs entirely on your Mac.")}</p>
      <div className="onb-models">
        {models.prepareError && !ready ? (
          <Banner
            tone="warning"
            action={
              <Button size="sm" onClick={() => models.retry(true)}>
                Retry
              </Button>
            }
          >
            Couldn't get the on-device models ready: {models.prepareError}
          </Banner>
        ) : models.checkError && !ready ? (
          <Banner
            tone="warning"
            action={
              <Button size="sm" onClick={() => models.retry(false)}>
                Retry
              </Button>
            }
          >
            Couldn't check the on-device models: {models.checkError}
          </Banner>
        ) : null}
        {models.rows.length === 0 && !models.prepareError && !models.checkError && !ready && (
          <p className="onb-help">
            <Spinner size="sm" /> Starting…
          </p>
        )}
        {models.rows.map((r) => (
          <div key={r.role} className="onb-model-row-wrap">
            <div className="onb-model-row">
              <span>{modelRoleName(r.role)}</span>
              <ProgressBar
                label={`${modelRoleName(r.role)} model`}
                value={r.stage === "ready" ? 100 : r.stage === "failed" ? 0 : undefined}
              />
              <Badge tone={stageTone(r.stage)}>{r.stage}</Badge>
            </div>
            {modelRowProblem(r) && <p className="onb-help onb-model-problem">{modelRowProblem(r)}</p>}
          </div>
        ))}
        {ready && <Badge tone="success">Ready</Badge>}
      </div>
    </>
  );
}

export function ModeSwitch({
  store,
  status,
  modeSwitch,
}: {
  store: SettingsStoreApi;
  status: AuthStatus | null;
  modeSwitch: ReturnType<typeof useModeSwitch>;
}) {
  const mode = String(store.config.mode ?? "cloud");
  const signedIn = !!status && status.state !== "loggedOut";
  const { cloud } = useCloudProbe(signedIn);
  const local = useLocalModelStatus(mode, store.engineDirty ? null : String(store.config.sttBackend ?? ""));
  const st = modeStatus({
    mode,
    auth: status,
    probe: cloud,
    localReady: local.ready,
    localFailed: local.failed,
    localPreparing: local.preparing,
    localKnown: local.known,
  });
  return (
    <section className="onb-mode" aria-label="Where transcription runs">
      <div className="onb-mode-buttons" role="group" aria-label="Transcription mode">
        {modeChoices.map((m) => {
          const current = m.id === mode;
          const signedOutText = m.id === "cloud" ? "Sign in to use Cloud." : "Sign in to use Tovira.";
          const tone: StatusTone | "idle" = current ? st.tone : "idle";
          return (
            <button
              key={m.id}
              type="button"
              className="onb-mode-btn"
              aria-pressed={current}
              disabled={!signedIn || modeSwitch.switching !== null}
              title={signedIn ? undefined : signedOutText}
              onClick={() => void modeSwitch.switchTo(m.id)}
            >
              <span className="onb-mode-label">
                {modeSwitch.switching === m.id ? <Spinner size="sm" /> : <span className={`onb-mode-dot onb-mode-dot--${tone}`} />}
                {m.label}
              </span>
              <span className="onb-mode-desc">{signedIn ? m.description : signedOutText}</span>
            </button>
          );
        })}
      </div>
      <p className={`onb-mode-status onb-mode-status--${st.tone}`} role="status">
        {st.text}
      </p>
    </section>
  );
}

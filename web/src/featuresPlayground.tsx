// Home's Features page: one card per thing Tovira does, each with a link that
// opens the setting behind it or the page where it can be tried, and on the
// first card a little sequence that shows dictation following the user
// around.
import { Fragment, useEffect, useState } from "react";
import { say } from "./desktopWords";
import { useReducedMotion } from "./hooks";
import {
  featureCards,
  sequenceStepState,
  sequenceSteps,
  sequenceStepText,
  SEQ_STEP_MS,
  type FeaturePiece,
  type FeatureShortcuts,
  type FeatureTry,
} from "./featuresLogic";
import { KeyHint, PlaygroundIntro } from "./playground";
import { TextButton } from "./settingsKit";
import { CardRow, CardSection } from "./ui";
import "./featuresPlayground.css";


/** Three little windows, one lit after the other; a still last step under reduced motion. */
export function HowItWorksSequence() {
  const reduced = useReducedMotion();
  const last = sequenceSteps.length - 1;
  const [step, setStep] = useState(0);
  useEffect(() => {
    if (reduced || step >= last) return;
    const timer = setTimeout(() => setStep(step + 1), SEQ_STEP_MS);
    return () => clearTimeout(timer);
  }, [step, reduced, last]);
  const now = reduced ? last : step;
  return (
    <div className="pg-seq-wrap">
      <ol className="pg-seq" aria-label="How it works">
        {sequenceSteps.map((s, i) => {
          const state = sequenceStepState(i, now);
          return (
            <li
              key={i}
              className={`pg-seq-step${state === "now" ? " pg-seq--now" : ""}${state === "later" ? " pg-seq--later" : ""}`}
              aria-current={state === "now" ? "step" : undefined}
            >
              <div className="pg-seq-window">
                <div className="pg-seq-bar">
                  <span className="pg-seq-dots" aria-hidden="true" />
                  <span className="pg-seq-app">{s.app}</span>
                </div>
                <p className="pg-seq-text">{sequenceStepText(i, now)}</p>
              </div>
              <p className="pg-seq-caption">{`${i + 1}. ${s.caption}`}</p>
            </li>
          );
        })}
      </ol>
      {!reduced && (
        <TextButton onClick={() => setStep(0)}>Play again</TextButton>
      )}
    </div>
  );
}

function FeatureText({ pieces }: { pieces: FeaturePiece[] }) {
  return (
    <>
      {pieces.map((p, i) => (
        <Fragment key={i}>{typeof p === "string" ? say(p) : <KeyHint hotkey={p.keys} />}</Fragment>
      ))}
    </>
  );
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function FeaturesPlayground({
  hotkey,
  config,
  setMode,
  openSettings,
}: {
  hotkey: string;
  config: Record<string, unknown>;
  setMode: (m: string) => void;
  openSettings: (section?: string) => void;
}) {
  const keys: FeatureShortcuts = {
    hotkey,
    polishHotkey: text(config.polishHotkey),
    summarizeHotkey: text(config.summarizeHotkey),
  };
  const go = (t: FeatureTry) => ("mode" in t ? setMode(t.mode) : openSettings(t.settings));
  return (
    <>
      <PlaygroundIntro>Everything Tovira can do</PlaygroundIntro>
      <CardSection aria-label="Features">
        {featureCards.map((c, i) => (
          <CardRow
            key={c.id}
            className="pg-feature"
            icon={c.icon}
            title={c.title}
            subtitle={<FeatureText pieces={c.text(keys)} />}
          >
            {(i === 0 || c.try) && (
              <>
                {i === 0 && <HowItWorksSequence />}
                {c.try && (
                  <span className="pg-feature-try">
                    <TextButton tone="accent" inline onClick={() => go(c.try!)}>
                      {`${c.try.label} →`}
                    </TextButton>
                  </span>
                )}
              </>
            )}
          </CardRow>
        ))}
      </CardSection>
    </>
  );
}

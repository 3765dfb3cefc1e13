// Home's Command page: command mode's switch, the command bar that shows what
// command mode is doing, asking or answering, and the demos that play in the
// bar until the user takes it. The switch is the real one: the page asks for
// a state and shows the state command mode reports back.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import {
  commandBarPlaceholder,
  commandDemoFinished,
  commandDemoFrame,
  commandDemoNextChange,
  commandDemos,
  commandDemoStill,
  commandLine,
  commandLineText,
  commandLineTitle,
  commandSwitchError,
  commandSwitchLabel,
  type CommandLine,
  type DemoFrame,
} from "./commandLogic";
import { say } from "./desktopWords";
import { useReducedMotion } from "./hooks";
import { Icon } from "./icons";
import { KeyHint, PlaygroundIntro, PrimaryAction } from "./playground";
import { api, errorText, useEvent, useToast } from "./runtime";
import { Tile } from "./ui";
import "./commandPlayground.css";

/** How long the demo takes to fade out once the bar is the user's. */
export const DEMO_FADE_MS = 300;


function DemoPicture({ f, className }: { f: DemoFrame; className: string }) {
  const d = commandDemos[f.demo];
  return (
    <div className={className}>
      <p className="pg-cmd-said">
        {f.typed}
        <span className="pg-cmd-caret" />
      </p>
      {f.steps.length > 0 && (
        <ol className="pg-cmd-steps">
          {f.steps.map((s) => (
            <li key={s.label} className={`pg-cmd-step${s.done ? " pg-cmd-step--done" : ""}`}>
              <span className="pg-cmd-step-mark">{s.done ? <Icon name="tick" size={13} strokeWidth={2.2} /> : null}</span>
              {s.done ? s.label : `${s.label}…`}
            </li>
          ))}
        </ol>
      )}
      {f.draft && (
        <div className="pg-cmd-draft">
          <p className="pg-cmd-draft-field">
            <span>To</span> {d.to}
          </p>
          {d.subject && (
            <p className="pg-cmd-draft-field">
              <span>Subject</span> {d.subject}
            </p>
          )}
          <p className="pg-cmd-draft-body">{d.body}</p>
        </div>
      )}
    </div>
  );
}

/**
 * The two demos in turn; frozen where it stands once `running` is false, a
 * still picture under reduced motion. The finished frames of both lie under
 * the live one, unseen, so that the demo is always as tall as its tallest frame.
 */
export function CommandDemo({ running }: { running: boolean }) {
  const reduced = useReducedMotion();
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    if (reduced || !running) return;
    const wait = commandDemoNextChange(elapsed);
    const timer = setTimeout(() => setElapsed(elapsed + wait), wait);
    return () => clearTimeout(timer);
  }, [elapsed, reduced, running]);
  const f = reduced ? commandDemoStill() : commandDemoFrame(elapsed);
  return (
    <div className={`pg-cmd-demo${running ? "" : " pg-cmd-demo--out"}`} aria-hidden="true" data-demo={f.demo}>
      {commandDemos.map((_, i) => (
        <DemoPicture key={i} f={commandDemoFinished(i)} className="pg-cmd-frame pg-cmd-frame--sizer" />
      ))}
      <DemoPicture f={f} className="pg-cmd-frame pg-cmd-frame--live" />
    </div>
  );
}

/** Command mode's state as it reports it: asked once, then followed through its event. */
function useCommandMode(): boolean {
  const toast = useToast();
  const toastRef = useRef(toast);
  toastRef.current = toast;
  const [on, setOn] = useState(false);
  // A switch reported before the first answer is newer than that answer.
  const reported = useRef(false);
  useEffect(() => {
    let gone = false;
    api.commandModeStatus().then(
      (v) => {
        if (!gone && !reported.current) setOn(v === true);
      },
      (e) => {
        if (!gone) toastRef.current(errorText(e), "error");
      },
    );
    return () => {
      gone = true;
    };
  }, []);
  useEvent<unknown>("command-mode-changed", (v) => {
    reported.current = true;
    setOn(v === true);
  });
  return on;
}

export function CommandPlayground({ hotkey, commandHotkey }: { hotkey: string; commandHotkey: string }) {
  const toast = useToast();
  const on = useCommandMode();
  const [line, setLine] = useState<CommandLine | null>(null);
  const [yours, setYours] = useState(false);
  const [demoGone, setDemoGone] = useState(false);
  const reduced = useReducedMotion();

  // What command mode says ends the demo too: its words are never hidden behind a made-up command.
  const show = (next: CommandLine) => {
    setLine(next);
    setYours(true);
  };
  useEvent<unknown>("command-status", (p) => show(commandLine("status", p)));
  useEvent<unknown>("command-question", (p) => show(commandLine("question", p)));
  useEvent<unknown>("command-message", (p) => show(commandLine("message", p)));
  useEvent<unknown>("transcript", (p) => show(commandLine("message", p)));

  useEffect(() => {
    if (!yours || demoGone) return;
    if (reduced) {
      setDemoGone(true);
      return;
    }
    const timer = setTimeout(() => setDemoGone(true), DEMO_FADE_MS);
    return () => clearTimeout(timer);
  }, [yours, demoGone, reduced]);

  const flip = () => {
    const wanted = !on;
    api.setCommandMode(wanted).catch((e) => toast(commandSwitchError(wanted, e), "error"));
  };

  const shown = yours && line;
  const text = shown ? commandLineText(line) : "";
  // The field grows with what command mode says: a long answer is read whole, not scrolled.
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const el = fieldRef.current;
    if (!el || !yours) return;
    el.style.height = "auto";
    el.style.height = `${el.scrollHeight}px`;
  }, [text, yours]);

  return (
    <>
      <PlaygroundIntro>Draft an email or a message by voice</PlaygroundIntro>
      <div className="pg-cmd-kinds">
        <div className="pg-cmd-kind">
          <Tile icon="mail" />
          <div className="pg-cmd-kind-text">
            <h3 className="card-title">Draft an email</h3>
            <p className="st-help">“Email Mira that the launch moves to Tuesday.”</p>
          </div>
        </div>
        <div className="pg-cmd-kind">
          <Tile icon="chat" />
          <div className="pg-cmd-kind-text">
            <h3 className="card-title">Draft a message</h3>
            <p className="st-help">“Tell Theo on WhatsApp I’m running ten minutes late.”</p>
          </div>
        </div>
      </div>
      <div className={`pg-cmd-bar${yours ? " pg-cmd-bar--yours" : ""}`}>
        {shown && (
          <p
            id="pg-cmd-title"
            className={`pg-cmd-title pg-cmd-title--${line.kind}`}
            role="status"
            aria-live="polite"
            aria-atomic="true"
          >
            {commandLineTitle(line)}
            <span className="vh">: {commandLineText(line)}</span>
          </p>
        )}
        <textarea
          ref={fieldRef}
          className="pg-cmd-field"
          readOnly
          rows={3}
          aria-label="Command bar"
          aria-describedby={shown ? "pg-cmd-title" : undefined}
          value={text}
          placeholder={yours ? commandBarPlaceholder(on) : ""}
          onFocus={() => setYours(true)}
        />
        {!demoGone && <CommandDemo running={!yours} />}
      </div>
      <div className="pg-cmd-foot">
        <PrimaryAction compact on={on} icon="mail" label={commandSwitchLabel(on)} onClick={flip} />
        <p className="pg-cmd-how">
          {/* The key caps keep the mark after them on their line. */}
          Turn it on, press{" "}
          <span className="pg-cmd-keep">
            <KeyHint hotkey={hotkey} />,
          </span>{" "}
          and say what to write. Switch it any time:{" "}
          <span className="pg-cmd-keep">
            {commandHotkey ? <KeyHint hotkey={commandHotkey} /> : say("the menu bar")}.
          </span>{" "}
          The draft is written where your cursor is. Nothing is sent.
        </p>
      </div>
    </>
  );
}

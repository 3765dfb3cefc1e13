// Home's Edit page: a short note whose middle sentence the user selects and
// changes by voice. The field is an ordinary field of this window, so the
// dictation that replaces the selection lands here through the normal
// writing path; nothing is simulated.
import { useLayoutEffect, useRef, useState } from "react";
import { say } from "./desktopWords";
import { EDIT_SAMPLE, editTargetRange } from "./editPlaygroundLogic";
import { KeyHint, PlaygroundIntro, PrimaryAction, type PlaygroundLive } from "./playground";
import { TextButton } from "./settingsKit";
import "./editPlayground.css";

export function EditPlayground({ hotkey, live }: { hotkey: string; live: PlaygroundLive }) {
  const [text, setText] = useState(EDIT_SAMPLE);
  const [focused, setFocused] = useState(false);
  const paper = useRef<HTMLTextAreaElement>(null);
  const changed = text !== EDIT_SAMPLE;

  // The note is read whole: the field grows to its text (the user may still drag it taller).
  useLayoutEffect(() => {
    const fit = () => {
      const el = paper.current;
      if (!el) return;
      el.style.height = "auto";
      el.style.height = `${el.scrollHeight}px`;
    };
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, [text]);

  const selectTarget = () => {
    const el = paper.current;
    if (!el) return;
    el.focus();
    const range = editTargetRange(el.value);
    if (range) el.setSelectionRange(range[0], range[1]);
  };

  return (
    <>
      <PlaygroundIntro>Change text by saying what you want</PlaygroundIntro>
      {changed ? (
        <PrimaryAction
          on={live.recording}
          icon="tick"
          label="Done. It’s rewritten."
          help={say("Undo with ⌘Z, or try another change.")}
          onClick={selectTarget}
        />
      ) : (
        <PrimaryAction
          on={live.recording}
          icon="select"
          label="Select the text"
          help={
            <>
              Press <KeyHint hotkey={hotkey} /> and say the change.
            </>
          }
          onClick={selectTarget}
        />
      )}
      <div
        className={`pg-writing pg-edit${focused ? " pg-writing--focused" : ""}${live.recording ? " pg-writing--listening" : ""}`}
      >
        <div className="pg-writing-label">Sample text</div>
        <textarea
          ref={paper}
          className="pg-paper pg-paper--small"
          aria-label="Text to edit"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
        />
      </div>
      {changed && (
        <div className="pg-edit-foot">
          <TextButton onClick={() => setText(EDIT_SAMPLE)}>Reset the sample</TextButton>
        </div>
      )}
    </>
  );
}

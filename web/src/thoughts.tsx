// The Thoughts page of the playground: the user pours out text, the platform
// organises it into titled notes, rewrites a note in one language, and takes
// additions, edits and deletion. One operation runs at a time; its label
// stands in for the action's text while it runs.
import { useCallback, useEffect, useRef, useState } from "react";
import { hotkeyInline } from "./hotkey";
import { PlaygroundIntro } from "./playground";
import { api, errorText, useToast } from "./runtime";
import { Combobox, TextButton } from "./settingsKit";
import {
  earlierInputsLost,
  inputTime,
  opLabels,
  originalsText,
  parseMarkdown,
  plainPreview,
  readThought,
  readThoughtList,
  thoughtLanguages,
  THOUGHT_UNREADABLE,
  THOUGHTS_UNREADABLE,
  type Thought,
  type ThoughtEntry,
  type ThoughtOp,
} from "./thoughtsLogic";
import { CardRow, CardSection, ConfirmDialog, Segmented } from "./ui";
import "./writing.css";

const languageOptions = thoughtLanguages.map((l) => ({ value: l.code, label: l.name }));
const targetOptions = [{ value: "", label: "As written" }, ...languageOptions];

export function MarkdownView({ content }: { content: string }) {
  return (
    <div className="pg-thought-text selectable">
      {parseMarkdown(content).map((b, i) =>
        b.kind === "heading" ? (
          <h4 key={i}>{b.text}</h4>
        ) : b.kind === "list" ? (
          <ul key={i}>
            {b.items.map((t, j) => (
              <li key={j}>{t}</li>
            ))}
          </ul>
        ) : (
          <p key={i}>{b.text}</p>
        ),
      )}
    </div>
  );
}

export function OriginalInputs({ thought }: { thought: Thought }) {
  if (thought.original_inputs.length === 0)
    return <p className="pg-note">The original wasn't saved for this thought.</p>;
  return (
    <div className="pg-thought-text pg-originals">
      {earlierInputsLost(thought) && <p className="pg-note">Earlier inputs weren't saved.</p>}
      {thought.original_inputs.map((input, i) => {
        const at = inputTime(input.at);
        return (
          <div key={i} className="pg-original">
            {at && <time className="pg-original-at">{at}</time>}
            <p className="pg-original-text selectable">{input.text}</p>
          </div>
        );
      })}
    </div>
  );
}

export function ThoughtsPage({ hotkey }: { hotkey: string }) {
  const toast = useToast();
  const [list, setList] = useState<ThoughtEntry[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [thought, setThought] = useState<Thought | null>(null);
  const [busy, setBusy] = useState<ThoughtOp | null>(null);
  const [opening, setOpening] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [more, setMore] = useState("");
  const [target, setTarget] = useState("");
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const [view, setView] = useState<"polished" | "original">("polished");
  const [confirming, setConfirming] = useState(false);
  const running = useRef(false);
  const newestList = useRef(0);
  const keys = hotkeyInline(hotkey);

  const loadList = useCallback(() => {
    const n = ++newestList.current;
    setListError(null);
    api.thoughts().then(
      (reply) => {
        if (n !== newestList.current) return;
        const entries = readThoughtList(reply);
        if (entries === null) setListError(THOUGHTS_UNREADABLE);
        else setList(entries);
      },
      (e) => {
        if (n === newestList.current) setListError(errorText(e));
      },
    );
  }, []);
  useEffect(loadList, [loadList]);

  /** Runs one operation that answers with a thought, unless another runs. */
  const run = (op: ThoughtOp, call: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = true;
    setBusy(op);
    call()
      .then(
        (reply) => {
          const t = readThought(reply);
          // An answer without a thought is a failure: what was typed stays.
          if (!t) {
            toast(THOUGHT_UNREADABLE, "error");
            return;
          }
          setThought(t);
          setText("");
          setMore("");
          setEditing(false);
          loadList();
        },
        (e) => toast(errorText(e), "error"),
      )
      .finally(() => {
        running.current = false;
        setBusy(null);
        setOpening(null);
      });
  };

  const back = () => {
    setThought(null);
    setText("");
    setMore("");
    setEditing(false);
  };

  const copy = () => {
    if (!thought) return;
    const clip = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
    const value = view === "original" ? originalsText(thought) : thought.content;
    const done = clip?.writeText
      ? clip.writeText(value)
      : Promise.reject(new Error("This window can’t reach the clipboard."));
    done.then(
      () => toast("Copied", "success"),
      (e) => toast(errorText(e), "error"),
    );
  };

  const remove = () => {
    if (!thought) return;
    const id = thought.id;
    setConfirming(false);
    api.deleteThought(id).then(
      () => {
        setThought((t) => (t?.id === id ? null : t));
        setEditing(false);
        setView("polished");
        loadList();
      },
      (e) => toast(errorText(e), "error"),
    );
  };

  if (thought) {
    const blocked = busy !== null;
    return (
      <div className="pg-thought">
        <TextButton tone="quiet" inline onClick={back}>
          ← All thoughts
        </TextButton>
        <h2 className="pg-intro pg-thought-title">{thought.title}</h2>
        <div className="pg-thought-tools">
          <Combobox
            label="Write it all in"
            placeholder="Write it all in…"
            searchable
            align="start"
            value={thought.target_language ?? ""}
            options={languageOptions}
            disabled={blocked || editing}
            trigger={busy === "rewrite" ? <span>{opLabels.rewrite}</span> : undefined}
            onChange={(code) => run("rewrite", () => api.translateThought(thought.id, code))}
          />
          {!editing && (
            <>
              <TextButton
                tone="quiet"
                disabled={blocked}
                onClick={() => {
                  setView("polished");
                  setDraft(thought.content);
                  setEditing(true);
                }}
              >
                Edit
              </TextButton>
              <TextButton
                tone="quiet"
                disabled={view === "original" && thought.original_inputs.length === 0}
                onClick={copy}
              >
                Copy
              </TextButton>
            </>
          )}
          {editing && (
            <>
              <TextButton
                tone="accent"
                disabled={blocked}
                onClick={() => run("save", () => api.editThought(thought.id, draft))}
              >
                {busy === "save" ? opLabels.save : "Save"}
              </TextButton>
              <TextButton tone="quiet" disabled={blocked} onClick={() => setEditing(false)}>
                Cancel
              </TextButton>
            </>
          )}
          <TextButton tone="quiet" disabled={blocked} onClick={() => setConfirming(true)}>
            Delete
          </TextButton>
        </div>
        {!editing && (
          <Segmented
            label="Show"
            value={view}
            onChange={setView}
            options={[
              { value: "polished", label: "Polished" },
              { value: "original", label: "Original" },
            ]}
          />
        )}
        {editing ? (
          <textarea
            className="pg-thought-edit"
            aria-label="Edit thought"
            value={draft}
            disabled={blocked}
            onChange={(e) => setDraft(e.target.value)}
          />
        ) : view === "original" ? (
          <OriginalInputs thought={thought} />
        ) : (
          <MarkdownView content={thought.content} />
        )}
        <div className="pg-writing pg-thought-more">
          <textarea
            className="pg-paper pg-paper--more"
            aria-label="Add to this thought"
            placeholder={`Keep going. Type, or press ${keys} and speak. Tovira fits it in.`}
            value={more}
            disabled={blocked || editing}
            onChange={(e) => setMore(e.target.value)}
          />
          <div className="pg-thought-actions">
            <TextButton
              tone="accent"
              disabled={blocked || editing || !more.trim()}
              onClick={() => run("add", () => api.appendThought(thought.id, more))}
            >
              {busy === "add" ? opLabels.add : "Add to this thought"}
            </TextButton>
          </div>
        </div>
        <ConfirmDialog
          open={confirming}
          title="Delete this thought?"
          body={`“${thought.title}” will be deleted.`}
          confirmLabel="Delete"
          destructive
          onConfirm={remove}
          onCancel={() => setConfirming(false)}
        />
      </div>
    );
  }

  const blocked = busy !== null;
  return (
    <>
      <PlaygroundIntro>Thoughts</PlaygroundIntro>
      <p className="pg-lead">
        Pour out your thoughts as they come, in any language. Tovira organises them, and can write it all in one language.
      </p>
      <div className="pg-writing pg-thought-new">
        <textarea
          className="pg-paper pg-paper--thought"
          aria-label="New thought"
          placeholder={`Type, or press ${keys} and speak.`}
          value={text}
          disabled={blocked}
          onChange={(e) => setText(e.target.value)}
        />
        <div className="pg-thought-actions">
          <TextButton
            tone="accent"
            disabled={blocked || !text.trim()}
            onClick={() => run("new", () => api.createThought(text, target))}
          >
            {busy === "new" ? opLabels.new : "Organise"}
          </TextButton>
          <span className="pg-thought-target">
            <span className="pg-caption" aria-hidden="true">
              Write in
            </span>
            <Combobox
              label="Write in"
              searchable
              align="start"
              value={target}
              options={targetOptions}
              disabled={blocked}
              onChange={setTarget}
            />
          </span>
        </div>
      </div>
      <CardSection title="Your thoughts">
        {list === null && listError === null && <p className="pg-note">Loading your thoughts…</p>}
        {listError !== null && (
          <p className="pg-note" role="alert">
            {listError}{" "}
            <TextButton tone="accent" inline onClick={loadList}>
              Try again
            </TextButton>
          </p>
        )}
        {list !== null && listError === null && list.length === 0 && (
          <p className="pg-note">Nothing yet. Your organised thoughts will appear here.</p>
        )}
        {list !== null &&
          listError === null &&
          list.map((t) => (
            <CardRow
              key={t.id}
              icon="book"
              className="pg-thought-row"
              title={opening === t.id ? opLabels.open : t.title}
              subtitle={<span className="pg-preview">{plainPreview(t.preview)}</span>}
              chevron
              disabled={blocked}
              onClick={() => {
                if (running.current) return;
                setOpening(t.id);
                run("open", () => api.thought(t.id));
              }}
            />
          ))}
      </CardSection>
    </>
  );
}

// Settings' Dictionary section: learning from corrections, the user's own
// words (added through the native learned-word card, removed with Undo),
// the words the platform learned, and the instructions kept on the platform.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { say } from "./desktopWords";
import { api, errorText, useEvent, useToast } from "./runtime";
import { SettingRow, SettingsGlyph, SettingsSection, SettingSwitch, TextButton } from "./settingsKit";
import type { SettingsStoreApi } from "./settingsStore";
import { invoke } from "./theme";
import { CardRow, Chip } from "./ui";
import "./settingsDictionary.css";

export interface DictWord {
  word: string;
  misheard_as?: string | null;
  source?: "manual" | "learned";
}

export interface LearnedWord {
  id: string;
  word: string;
  misheard_as?: string | null;
  count?: number;
}

export interface Instruction {
  id: string;
  text: string;
}

const MAX_WORD = 60;
const MAX_INSTRUCTION = 300;

function readWords(v: unknown): DictWord[] {
  return Array.isArray(v) ? (v.filter((e) => e && typeof e === "object" && typeof e.word === "string") as DictWord[]) : [];
}

function readLearned(v: unknown): LearnedWord[] {
  return Array.isArray(v)
    ? (v.filter((e) => e && typeof e === "object" && typeof e.id === "string" && typeof e.word === "string") as LearnedWord[])
    : [];
}

function readInstructions(v: unknown): { items: Instruction[]; max: number | null } {
  const o = (v ?? {}) as { instructions?: unknown; max?: unknown };
  const items = Array.isArray(o.instructions)
    ? (o.instructions.filter((e) => e && typeof e === "object" && typeof e.id === "string") as Instruction[])
    : [];
  return { items, max: typeof o.max === "number" ? o.max : null };
}

/** The chips of one word: its misheard form, whether it was learned, how often it was fixed. */
export function wordChips(misheard: string | null | undefined, learned: boolean, count?: number) {
  return (
    <>
      {misheard ? (
        <Chip tone="neutral" title={`Heard as “${misheard}”`}>
          {`Heard as “${misheard}”`}
        </Chip>
      ) : null}
      {learned ? <Chip tone="success">Learned</Chip> : null}
      {learned && typeof count === "number" && count > 1 ? <Chip tone="neutral">{`Fixed ${count} times`}</Chip> : null}
    </>
  );
}

/** What the program says of a dictionary file it could not read. */
export interface DictNotice {
  unreadable: boolean;
  keptAs: string | null;
}

function readNotice(v: unknown): DictNotice {
  const o = (v ?? {}) as { unreadable?: unknown; keptAs?: unknown };
  return { unreadable: o.unreadable === true, keptAs: typeof o.keptAs === "string" && o.keptAs !== "" ? o.keptAs : null };
}

/** The sentence the section shows for a notice; null when there is nothing to say. */
export function noticeText(n: DictNotice): string | null {
  if (n.keptAs)
    return `Your dictionary couldn’t be read, so it was kept as ${n.keptAs} in the data folder. New words go into a new dictionary.`;
  if (n.unreadable)
    return "Your dictionary file couldn’t be read, so its words aren’t shown. The next word you add starts a new dictionary, and the old file is kept beside it.";
  return null;
}

type WordsState = { state: "loading" } | { state: "failed"; error: string } | { state: "shown"; words: DictWord[] };
type LearnedState = { state: "loading" } | { state: "failed"; error: string } | { state: "shown"; words: LearnedWord[] };

/**
 * The two word lists, each with its own request counter: an answer that
 * arrives after a newer request (or a newer list from an edit) is dropped.
 */
function useWordLists() {
  const [words, setWords] = useState<WordsState>({ state: "loading" });
  const [learned, setLearned] = useState<LearnedState>({ state: "loading" });
  const [notice, setNotice] = useState<DictNotice>({ unreadable: false, keptAs: null });
  const wordsSeq = useRef(0);
  const learnedSeq = useRef(0);
  // Asked after each read of the list: the read is what finds a file unreadable.
  const loadNotice = useCallback(() => {
    invoke<unknown>("get_dictionary_notice", {}).then(
      (n) => setNotice(readNotice(n)),
      () => {},
    );
  }, []);
  const loadWords = useCallback(() => {
    const mine = ++wordsSeq.current;
    api.dictionary().then(
      (list) => {
        if (mine === wordsSeq.current) setWords({ state: "shown", words: readWords(list) });
        loadNotice();
      },
      (e) => {
        if (mine === wordsSeq.current) setWords({ state: "failed", error: errorText(e) });
      },
    );
  }, []);
  const loadLearned = useCallback(() => {
    const mine = ++learnedSeq.current;
    api.learnedDictionary().then(
      (list) => {
        if (mine === learnedSeq.current) setLearned({ state: "shown", words: readLearned(list) });
      },
      (e) => {
        if (mine === learnedSeq.current) setLearned({ state: "failed", error: errorText(e) });
      },
    );
  }, []);
  /** A list an edit answered with: newer than any load still under way. */
  const showWords = useCallback((list: unknown) => {
    ++wordsSeq.current;
    setWords({ state: "shown", words: readWords(list) });
  }, []);
  const dropLearned = useCallback((id: string) => {
    ++learnedSeq.current;
    setLearned((l) => (l.state === "shown" ? { state: "shown", words: l.words.filter((w) => w.id !== id) } : l));
  }, []);
  useEffect(() => {
    loadWords();
    loadLearned();
    return () => {
      wordsSeq.current++;
      learnedSeq.current++;
    };
  }, [loadWords, loadLearned]);
  useEvent("dictionary-changed", () => {
    loadWords();
    loadLearned();
  });
  useEvent<{ keptAs?: unknown }>("dictionary-unreadable", (p) => {
    const keptAs = typeof p?.keptAs === "string" ? p.keptAs : null;
    if (keptAs) setNotice({ unreadable: false, keptAs });
  });
  return { words, learned, notice, loadWords, showWords, dropLearned };
}

/** A typed word whose save failed after its card: the user hears which, and can try again. */
function useSaveFailures(onAdded: (list: unknown) => void) {
  const toast = useToast();
  useEvent<{ word?: unknown; misheardAs?: unknown; error?: unknown }>("dictionary-save-failed", (p) => {
    const word = typeof p?.word === "string" ? p.word : "";
    if (!word) return;
    const misheard = typeof p?.misheardAs === "string" ? p.misheardAs : null;
    const why = typeof p?.error === "string" && p.error !== "" ? ` ${p.error}` : "";
    toast(`Couldn’t save “${word}” to your dictionary.${why}`, "error", {
      label: "Try again",
      onClick: () => {
        api.addDictionaryEntry(word, misheard).then(onAdded, (e) => toast(errorText(e), "error"));
      },
    });
  });
}

function AddWordForm({ onAdded }: { onAdded: (list: unknown) => void }) {
  const toast = useToast();
  const [word, setWord] = useState("");
  const [heard, setHeard] = useState("");
  const [busy, setBusy] = useState(false);
  const blank = word.trim() === "";
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const w = word.trim();
    if (!w || busy) return;
    const h = heard.trim();
    setBusy(true);
    api
      .addDictionaryEntry(w, h === "" ? null : h)
      .then(
        (list) => {
          onAdded(list);
          setWord("");
          setHeard("");
        },
        (err) => toast(errorText(err), "error"),
      )
      .finally(() => setBusy(false));
  };
  return (
    <form className="st-word-form" onSubmit={submit}>
      <input
        className="ui-input"
        aria-label="Add a word"
        placeholder="Add a word"
        maxLength={MAX_WORD}
        value={word}
        onChange={(e) => setWord(e.target.value)}
      />
      {!blank && (
        <input
          className="ui-input"
          aria-label="Heard as"
          placeholder="Heard as (optional)"
          maxLength={MAX_WORD}
          value={heard}
          onChange={(e) => setHeard(e.target.value)}
        />
      )}
      <TextButton type="submit" tone="accent" aria-label="Add word" disabled={blank || busy}>
        <SettingsGlyph name="plus" />
      </TextButton>
    </form>
  );
}

function WordList() {
  const toast = useToast();
  const { words, learned, notice, loadWords, showWords, dropLearned } = useWordLists();
  useSaveFailures(showWords);
  const noticeLine = noticeText(notice);

  const remove = (w: DictWord) => {
    api.removeDictionaryEntry(w.word).then(
      (list) => {
        showWords(list);
        toast(`Removed “${w.word}”`, "info", {
          label: "Undo",
          onClick: () => {
            api.restoreDictionaryEntry(w.word, w.misheard_as ?? null).then(showWords, (e) => toast(errorText(e), "error"));
          },
        });
      },
      (e) => toast(errorText(e), "error"),
    );
  };
  const removeLearned = (w: LearnedWord) => {
    api.removeLearnedEntry(w.id).then(
      () => {
        dropLearned(w.id);
        toast(`Removed “${w.word}”`, "info");
      },
      (e) => toast(errorText(e), "error"),
    );
  };

  const learnedWords = learned.state === "shown" ? learned.words : [];
  const removeButton = (word: string, onClick: () => void) => (
    <TextButton aria-label={`Remove ${word}`} onClick={onClick}>
      <SettingsGlyph name="close" />
    </TextButton>
  );
  return (
    <>
      <CardRow
        icon="plus"
        title="Add a word"
        subtitle="A name or term Tovira should spell your way."
        className="st-word-add"
      >
        <AddWordForm onAdded={showWords} />
      </CardRow>
      {noticeLine && (
        <p className="st-help st-words-note st-words-warning" role="status">
          {noticeLine}
        </p>
      )}
      {words.state === "loading" && <p className="st-help st-words-note">Loading…</p>}
      {words.state === "failed" && (
        <p className="st-help st-words-note">
          {"Couldn’t load your words. "}
          {words.error}{" "}
          <TextButton tone="accent" inline onClick={loadWords}>
            Try again
          </TextButton>
        </p>
      )}
      {words.state === "shown" && words.words.length === 0 && learnedWords.length === 0 && (
        <p className="st-help st-words-note">No words yet. Add names or terms Tovira gets wrong.</p>
      )}
      {words.state === "shown" &&
        words.words.map((w) => (
          <CardRow
            key={`word-${w.word}`}
            icon="book"
            title={<span className="st-selectable">{w.word}</span>}
            chips={wordChips(w.misheard_as, w.source === "learned")}
            trailing={removeButton(w.word, () => remove(w))}
          />
        ))}
      {learnedWords.map((w) => (
        <CardRow
          key={`learned-${w.id}`}
          icon="book"
          title={<span className="st-selectable">{w.word}</span>}
          chips={wordChips(w.misheard_as, true, w.count)}
          trailing={removeButton(w.word, () => removeLearned(w))}
        />
      ))}
      {learned.state === "failed" && (
        <p className="st-help st-words-note">
          {"Couldn’t load the words Tovira learned. "}
          {learned.error}
        </p>
      )}
    </>
  );
}

// ---- Instructions ---------------------------------------------------------------

const instructions = {
  list: () => invoke<unknown>("list_instructions", {}),
  add: (text: string) => invoke<unknown>("add_instruction", { text }),
  edit: (id: string, text: string) => invoke<unknown>("edit_instruction", { id, text }),
  remove: (id: string) => invoke<unknown>("delete_instruction", { id }),
};

type InstructionsState =
  | { state: "loading" }
  | { state: "failed"; error: string }
  | { state: "shown"; items: Instruction[]; max: number | null };

function InstructionRow({ item, onSaved, onRemoved }: { item: Instruction; onSaved: (i: Instruction) => void; onRemoved: (id: string) => void }) {
  const toast = useToast();
  const [editing, setEditing] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = (e: FormEvent) => {
    e.preventDefault();
    const text = (editing ?? "").trim();
    if (!text || busy) return;
    setBusy(true);
    instructions
      .edit(item.id, text)
      .then(
        (v) => {
          const got = v as Partial<Instruction> | null;
          onSaved({ id: typeof got?.id === "string" ? got.id : item.id, text: typeof got?.text === "string" ? got.text : text });
          setEditing(null);
        },
        (err) => toast(errorText(err), "error"),
      )
      .finally(() => setBusy(false));
  };
  const remove = () => {
    setBusy(true);
    instructions
      .remove(item.id)
      .then(
        () => onRemoved(item.id),
        (err) => toast(errorText(err), "error"),
      )
      .finally(() => setBusy(false));
  };
  if (editing !== null) {
    return (
      <CardRow icon="pencil">
        <form className="st-word-form" onSubmit={save}>
          <input
            className="ui-input"
            aria-label="Edit instruction"
            maxLength={MAX_INSTRUCTION}
            value={editing}
            autoFocus
            onChange={(e) => setEditing(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                setEditing(null);
              }
            }}
          />
          <TextButton type="submit" tone="accent" disabled={busy || editing.trim() === ""}>
            Save
          </TextButton>
          <TextButton onClick={() => setEditing(null)}>Cancel</TextButton>
        </form>
      </CardRow>
    );
  }
  return (
    <CardRow
      icon="pencil"
      title={<span className="st-selectable">{item.text}</span>}
      trailing={
        <span className="st-row-actions">
          <TextButton aria-label={`Edit ${item.text}`} disabled={busy} onClick={() => setEditing(item.text)}>
            Edit
          </TextButton>
          <TextButton aria-label={`Delete ${item.text}`} disabled={busy} onClick={remove}>
            <SettingsGlyph name="close" />
          </TextButton>
        </span>
      }
    />
  );
}

function InstructionList() {
  const toast = useToast();
  const [list, setList] = useState<InstructionsState>({ state: "loading" });
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const seq = useRef(0);
  const load = useCallback(() => {
    const mine = ++seq.current;
    instructions.list().then(
      (v) => {
        if (mine === seq.current) setList({ state: "shown", ...readInstructions(v) });
      },
      (e) => {
        if (mine === seq.current) setList({ state: "failed", error: errorText(e) });
      },
    );
  }, []);
  useEffect(() => {
    load();
    return () => {
      seq.current++;
    };
  }, [load]);
  const change = (f: (items: Instruction[]) => Instruction[]) => {
    ++seq.current;
    setList((l) => (l.state === "shown" ? { ...l, items: f(l.items) } : l));
  };
  const add = (e: FormEvent) => {
    e.preventDefault();
    const t = text.trim();
    if (!t || busy) return;
    setBusy(true);
    instructions
      .add(t)
      .then(
        (v) => {
          const got = v as Partial<Instruction> | null;
          if (got && typeof got.id === "string") {
            const added = { id: got.id, text: typeof got.text === "string" ? got.text : t };
            change((items) => [...items, added]);
          } else {
            load();
          }
          setText("");
        },
        (err) => toast(errorText(err), "error"),
      )
      .finally(() => setBusy(false));
  };
  return (
    <>
      <h3 className="st-subhead">Instructions</h3>
      <CardRow icon="plus" title="Add an instruction" subtitle="How Tovira should write for you, in a sentence.">
        <form className="st-word-form" onSubmit={add}>
          <input
            className="ui-input"
            aria-label="Add an instruction"
            placeholder="Add an instruction"
            maxLength={MAX_INSTRUCTION}
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
          <TextButton type="submit" tone="accent" aria-label="Add instruction" disabled={busy || text.trim() === ""}>
            <SettingsGlyph name="plus" />
          </TextButton>
        </form>
      </CardRow>
      {list.state === "loading" && <p className="st-help st-words-note">Loading…</p>}
      {list.state === "failed" && (
        <p className="st-help st-words-note">
          {"Couldn’t load your instructions. "}
          {list.error}{" "}
          <TextButton tone="accent" inline onClick={load}>
            Try again
          </TextButton>
        </p>
      )}
      {list.state === "shown" && list.items.length === 0 && (
        <p className="st-help st-words-note">No instructions yet.</p>
      )}
      {list.state === "shown" &&
        list.items.map((i) => (
          <InstructionRow
            key={i.id}
            item={i}
            onSaved={(n) => change((items) => items.map((x) => (x.id === i.id ? n : x)))}
            onRemoved={(id) => change((items) => items.filter((x) => x.id !== id))}
          />
        ))}
    </>
  );
}

export function DictionarySection({ store }: { store: SettingsStoreApi }) {
  return (
    <SettingsSection id="dictionary" title="Dictionary">
      <SettingRow
        icon="book"
        label="Learn from my corrections"
        help={say("When you fix a word right after dictating, Tovira learns it. A check keeps only real mishearings.")}
        control={
          <SettingSwitch
            label="Learn from my corrections"
            checked={store.config.autoLearnEnabled !== false}
            onChange={(v) => store.set("autoLearnEnabled", v)}
          />
        }
      />
      <WordList />
      <InstructionList />
    </SettingsSection>
  );
}

// The App groups page of the playground: the user's groups of applications,
// each with its own tone, polish level and instructions, kept on the
// platform's writing service. Every edit shows the new list at once and sends
// it whole, one save at a time; only the answer to the newest request may set
// the list.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type FormEvent } from "react";
import {
  addApp,
  APP_NAME_MAX,
  appCount,
  appLetter,
  chooseTone,
  GROUP_NAME_MAX,
  GROUP_PROMPT_MAX,
  GROUPS_UNREADABLE,
  MAX_APPS,
  MAX_GROUPS,
  newGroup,
  polishLabel,
  polishMenu,
  readCustomTones,
  readGroups,
  removeApp,
  restoreGroup,
  toneChoice,
  toneMenu,
  updateGroup,
  type AppGroup,
  type CustomTone,
  type GroupApp,
} from "./groupsLogic";
import { Icon } from "./icons";
import { PlaygroundIntro } from "./playground";
import { api, errorText, useToast } from "./runtime";
import { Combobox, SettingsGlyph, TextButton } from "./settingsKit";
import type { SettingsStoreApi } from "./settingsStore";
import { CardRow, CardSection, Chip } from "./ui";
import "./writing.css";

type IconLookup = (bundleId: string) => Promise<string | null>;

const IconCache = createContext<IconLookup>(() => Promise.resolve(null));

/** Asks for each bundle id's icon once for the life of the page; a failure counts as no icon. */
function useIconLookup(): IconLookup {
  const cache = useRef(new Map<string, Promise<string | null>>());
  return useCallback((id: string) => {
    let p = cache.current.get(id);
    if (!p) {
      p = api.appIcon(id).then(
        (v) => (typeof v === "string" && v ? v : null),
        () => null,
      );
      cache.current.set(id, p);
    }
    return p;
  }, []);
}

/** The first icon found among the application's ids, else its letter. */
export function AppIcon({ app }: { app: GroupApp }) {
  const lookup = useContext(IconCache);
  const [src, setSrc] = useState<string | null>(null);
  const [broken, setBroken] = useState(false);
  const ids = app.ids.join("\n");
  useEffect(() => {
    let gone = false;
    setSrc(null);
    setBroken(false);
    (async () => {
      for (const id of ids ? ids.split("\n") : []) {
        const found = await lookup(id);
        if (gone) return;
        if (found) {
          setSrc(found);
          return;
        }
      }
    })();
    return () => {
      gone = true;
    };
  }, [ids, lookup]);
  if (src && !broken)
    return <img className="pg-app-icon" src={src} width={16} height={16} alt="" onError={() => setBroken(true)} />;
  return (
    <span className="pg-app-letter" aria-hidden="true">
      {appLetter(app.name)}
    </span>
  );
}

export function AppGroupsPage({ store }: { store: SettingsStoreApi }) {
  const toast = useToast();
  const [groups, setGroups] = useState<AppGroup[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);
  const shown = useRef<AppGroup[]>([]);
  const newest = useRef(0);
  const icons = useIconLookup();
  const custom = readCustomTones(store.config.customStyles);

  const show = (list: AppGroup[] | null) => {
    shown.current = list ?? [];
    setGroups(list);
  };

  // A list is shown only as the platform last gave it (or as just edited):
  // after a failed load nothing can be edited until Try again brings it back,
  // so no edit ever sends a list that lost the user's groups.
  const load = useCallback(() => {
    const n = ++newest.current;
    setLoadError(null);
    const fail = (sentence: string) => {
      if (n !== newest.current) return;
      show(null);
      setLoadError(sentence);
    };
    api.appGroups().then(
      (reply) => {
        const list = readGroups(reply);
        if (list === null) fail(GROUPS_UNREADABLE);
        else if (n === newest.current) show(list);
      },
      (e) => fail(errorText(e)),
    );
  }, []);

  useEffect(load, [load]);

  // One save on its way at a time: two lists sent together may reach the
  // platform in either order, and the older one stored last would undo the
  // newer edit. An edit made meanwhile waits, and goes out (with every edit
  // after it) when the save before it has been answered.
  const sending = useRef(false);
  const waiting = useRef<{ list: AppGroup[]; n: number } | null>(null);
  const send = (list: AppGroup[], n: number) => {
    sending.current = true;
    const fail = (sentence: string) => {
      toast(sentence, "error");
      if (n === newest.current) load();
    };
    const next = () => {
      sending.current = false;
      const w = waiting.current;
      waiting.current = null;
      if (w) send(w.list, w.n);
    };
    api.saveAppGroups(list).then(
      (reply) => {
        const stored = readGroups(reply);
        if (stored === null) fail(GROUPS_UNREADABLE);
        else if (n === newest.current) show(stored);
        next();
      },
      (e) => {
        fail(errorText(e));
        next();
      },
    );
  };
  const save = (list: AppGroup[]) => {
    show(list);
    const n = ++newest.current;
    if (sending.current) waiting.current = { list, n };
    else send(list, n);
  };

  const addGroup = () => {
    if (shown.current.length >= MAX_GROUPS) return;
    // Two groups made within one millisecond still get ids of their own.
    let now = Date.now();
    while (shown.current.some((x) => x.id === newGroup(now).id)) now++;
    const g = newGroup(now);
    save([...shown.current, g]);
    setOpenId(g.id);
  };

  const deleteGroup = (g: AppGroup) => {
    const at = shown.current.findIndex((x) => x.id === g.id);
    if (at < 0) return;
    setOpenId(null);
    save(shown.current.filter((x) => x.id !== g.id));
    toast(`Deleted “${g.name}”`, "info", {
      label: "Undo",
      onClick: () => save(restoreGroup(shown.current, g, at)),
    });
  };

  const open = groups?.find((g) => g.id === openId) ?? null;
  useEffect(() => {
    if (openId !== null && groups !== null && !open) setOpenId(null);
  }, [openId, groups, open]);

  if (open)
    return (
      <IconCache.Provider value={icons}>
        <AppGroupEditor
          group={open}
          custom={custom}
          back={() => setOpenId(null)}
          change={(change) => save(updateGroup(shown.current, open.id, change))}
          addApp={(app) => save(addApp(shown.current, open.id, app))}
          removeApp={(i) => save(removeApp(shown.current, open.id, i))}
          remove={() => deleteGroup(open)}
        />
      </IconCache.Provider>
    );

  return (
    <>
      <PlaygroundIntro>App groups</PlaygroundIntro>
      <p className="pg-lead">
        Tovira writes for the app you’re in. Group your apps, then choose how Tovira writes in each group.
      </p>
      {store.config.mode === "local" && <p className="pg-note">App groups apply when dictation runs in Cloud.</p>}
      {groups === null && loadError !== null && (
        <p className="pg-note" role="alert">
          {loadError}{" "}
          <TextButton tone="accent" inline onClick={load}>
            Try again
          </TextButton>
        </p>
      )}
      {groups === null && loadError === null && <p className="pg-note">Loading your app groups…</p>}
      {groups !== null && (
        <CardSection title="Groups">
          {groups.map((g) => (
            <CardRow
              key={g.id}
              icon="sliders"
              title={g.name}
              chevron
              className="pg-group-row"
              onClick={() => setOpenId(g.id)}
              chips={
                <>
                  <Chip tone="neutral">{toneChoice(g, custom).label}</Chip>
                  <Chip tone="neutral">{polishLabel(g)}</Chip>
                  <Chip tone="neutral">{appCount(g.apps.length)}</Chip>
                </>
              }
            />
          ))}
          <CardRow
            icon="plus"
            title="New group"
            subtitle="Its own Tone, Polish and apps."
            onClick={addGroup}
            disabled={groups.length >= MAX_GROUPS}
          />
        </CardSection>
      )}
    </>
  );
}

export function AppGroupEditor({
  group,
  custom,
  back,
  change,
  addApp: add,
  removeApp: remove,
  remove: removeGroup,
}: {
  group: AppGroup;
  custom: CustomTone[];
  back: () => void;
  change: (c: Partial<AppGroup>) => void;
  addApp: (app: GroupApp) => void;
  removeApp: (index: number) => void;
  remove: () => void;
}) {
  const toast = useToast();
  const [name, setName] = useState(group.name);
  const [prompt, setPrompt] = useState(group.prompt);
  const [typed, setTyped] = useState("");
  useEffect(() => setName(group.name), [group.name]);
  useEffect(() => setPrompt(group.prompt), [group.prompt]);
  const full = group.apps.length >= MAX_APPS;

  const leaveName = () => {
    const t = name.trim();
    if (t && t !== group.name) change({ name: t });
    else setName(group.name);
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const t = typed.trim();
    if (!t || full) return;
    add({ name: t, ids: [] });
    setTyped("");
  };
  const lastApp = () => {
    api.lastDictationApp().then(
      (v) => {
        const app = v !== null && typeof v === "object" ? (v as { id?: unknown; name?: unknown }) : null;
        const id = typeof app?.id === "string" ? app.id : "";
        const nm = typeof app?.name === "string" && app.name.trim() ? app.name : id;
        if (!app || !nm) {
          toast("Dictate into the app first, then click Last app.", "info");
          return;
        }
        add({ name: nm, ids: id ? [id] : [] });
      },
      (e) => toast(`Couldn’t find the last app. ${errorText(e)}`, "error"),
    );
  };
  const tone = toneChoice(group, custom);

  return (
    <div className="pg-group">
      <TextButton tone="quiet" inline onClick={back}>
        ← All groups
      </TextButton>
      <div className="pg-group-box">
        <div className="pg-group-head">
          <input
            className="pg-group-name"
            aria-label="Group name"
            maxLength={GROUP_NAME_MAX}
            value={name}
            onChange={(e) => setName(e.target.value)}
            onBlur={leaveName}
            onKeyDown={(e) => {
              if (e.key === "Enter") (e.target as HTMLInputElement).blur();
            }}
          />
          <TextButton tone="quiet" aria-label={`Delete ${group.name}`} onClick={removeGroup}>
            Delete
          </TextButton>
        </div>
        {group.apps.length === 0 ? (
          <p className="pg-note">No apps yet.</p>
        ) : (
          <ul className="pg-apps" aria-label={`Apps in ${group.name}`}>
            {group.apps.map((a, i) => (
              <li key={`${i}:${a.name}`} className="pg-app">
                <AppIcon app={a} />
                <span className="pg-app-name">{a.name}</span>
                <button
                  type="button"
                  className="pg-app-remove"
                  aria-label={`Remove ${a.name}`}
                  onClick={() => remove(i)}
                >
                  <Icon name="close" size={12} />
                </button>
              </li>
            ))}
          </ul>
        )}
        <form className="pg-app-add" onSubmit={submit}>
          <input
            className="ui-input pg-app-input"
            aria-label={`Add an app to ${group.name}`}
            placeholder="Add an app by name, like Notion"
            maxLength={APP_NAME_MAX}
            value={typed}
            disabled={full}
            onChange={(e) => setTyped(e.target.value)}
          />
          <TextButton tone="quiet" disabled={full} onClick={lastApp}>
            Last app
          </TextButton>
          <button
            type="submit"
            className="pg-app-submit"
            aria-label={`Add app to ${group.name}`}
            disabled={full || !typed.trim()}
          >
            <SettingsGlyph name="plus" />
          </button>
        </form>
        <div className="pg-group-menus">
          <div className="pg-group-menu">
            <span className="pg-caption">Tone</span>
            <Combobox
              label={`Tone for ${group.name}`}
              value={tone.value}
              options={toneMenu(group, custom)}
              align="start"
              onChange={(v) => {
                const c = chooseTone(v, custom);
                if (c) change(c);
              }}
            />
          </div>
          <div className="pg-group-menu">
            <span className="pg-caption">Polish</span>
            <Combobox
              label={`Polish for ${group.name}`}
              value={group.polish ?? ""}
              options={polishMenu}
              align="start"
              onChange={(v) => change({ polish: v === "" ? null : v })}
            />
          </div>
        </div>
        <textarea
          className="pg-group-prompt"
          aria-label={`How Tovira writes in ${group.name}`}
          rows={2}
          maxLength={GROUP_PROMPT_MAX}
          placeholder="How Tovira should write here, like “Keep it short. Use bullet points for lists.”"
          value={prompt}
          onChange={(e) => setPrompt(e.target.value)}
          onBlur={() => {
            if (prompt !== group.prompt) change({ prompt });
          }}
        />
        {group.default_prompt && (
          <details className="pg-group-default">
            <summary>Tovira’s own instructions for this group</summary>
            <p className="selectable">{group.default_prompt}</p>
          </details>
        )}
      </div>
    </div>
  );
}

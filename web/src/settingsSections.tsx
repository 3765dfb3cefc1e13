// Settings' Permissions, Appearance, Account and Privacy sections.
import { useCallback, useEffect, useRef, useState } from "react";
import { say, sayPlatform } from "./desktopWords";
import { retentionChoices } from "./hotkey";
import {
  api,
  authErrorText,
  errorText,
  formatDataUsage,
  MIC_NOT_WORKING,
  relativeDay,
  useTheme,
  useToast,
  type AuthStatus,
  type PermissionsStatus,
} from "./runtime";
import { ChoiceCards, Combobox, SettingGroup, SettingRow, SettingsSection, SettingSwitch, TextButton } from "./settingsKit";
import type { SettingsStoreApi } from "./settingsStore";
import type { ThemeChoice } from "./theme";
import { CardRow, Chip, ConfirmDialog } from "./ui";

export const PRIVACY_POLICY_URL = "https://tovira.app/privacy";
export const TERMS_URL = "https://tovira.app/terms";

/** The help line of the Account section's sync row. */
export const SYNC_HELP = "Your tones, dictionary and settings follow your account.";

export const themeChoices: Array<{ value: ThemeChoice; label: string; icon: string }> = [
  { value: "light", label: "Light", icon: "sun" },
  { value: "dark", label: "Dark", icon: "moon" },
  { value: "system", get label() { return say("Match my Mac"); }, icon: "laptop" },
];

const permissionRows = [
  { key: "microphone", label: "Microphone", help: "So Tovira can hear you.", icon: "mic" },
  { key: "accessibility", label: "Accessibility", help: "So Tovira can type where your cursor is.", icon: "lock" },
] as const;

// ---- Permissions -------------------------------------------------------------

function PermissionControl({ kind, label, state }: { kind: "microphone" | "accessibility"; label: string; state?: string }) {
  const toast = useToast();
  if (!state) return null;
  if (state === "granted") return <Chip tone="success">Allowed</Chip>;
  const open = async () => {
    if (kind === "accessibility") await api.requestAccessibilityPrompt().catch(() => {});
    api.openSystemSettings(kind).catch((e) => toast(`Couldn’t open System Settings. ${errorText(e)}`, "error"));
  };
  return (
    <TextButton tone="accent" aria-label={`Allow ${label}`} onClick={open}>
      {say("Open System Settings")}
    </TextButton>
  );
}

export function PermissionsSection({ permissions }: { permissions: PermissionsStatus | null }) {
  return (
    <SettingsSection id="permissions" title="Permissions">
      {permissionRows.map((r) => (
        <SettingRow
          key={r.key}
          icon={r.icon}
          label={r.label}
          help={r.key === "microphone" && permissions?.microphone === "unsupported" ? say(MIC_NOT_WORKING) : r.help}
          control={<PermissionControl kind={r.key} label={r.label} state={permissions?.[r.key]} />}
        />
      ))}
    </SettingsSection>
  );
}

// ---- Appearance --------------------------------------------------------------

export function AppearanceSection({ store }: { store: SettingsStoreApi }) {
  const [theme, setTheme] = useTheme();
  return (
    <SettingsSection id="appearance" title="Appearance">
      <ChoiceCards label="Appearance" value={theme} options={themeChoices} onChange={setTheme} />
      <SettingRow
        icon="eye"
        label="Show Tovira bar when idle"
        help="A small bar stays at the bottom of your screen, over every app. Click it to dictate."
        control={
          <SettingSwitch
            label="Show Tovira bar when idle"
            checked={store.config.showIdleBar !== false}
            onChange={(v) => store.set("showIdleBar", v)}
          />
        }
      />
    </SettingsSection>
  );
}

// ---- Account -----------------------------------------------------------------

interface Device {
  id: string;
  name?: string;
  platform?: string;
  current?: boolean;
  lastSeenAt?: string | null;
}

type DeviceList = { state: "loading" } | { state: "failed"; error: string } | { state: "shown"; devices: Device[] };

function readDevices(me: unknown): Device[] {
  const list = (me as { devices?: unknown } | null)?.devices;
  return Array.isArray(list) ? (list.filter((d) => d && typeof d === "object") as Device[]) : [];
}

/** The account's devices, and whether the platform last said the address is confirmed. */
function useAccount() {
  const [list, setList] = useState<DeviceList>({ state: "loading" });
  const [verified, setVerified] = useState<boolean | null>(null);
  const seq = useRef(0);
  const load = useCallback(() => {
    const mine = ++seq.current;
    setList({ state: "loading" });
    api.authMe().then(
      (me) => {
        if (mine !== seq.current) return;
        setList({ state: "shown", devices: readDevices(me) });
        const v = (me as { emailVerified?: unknown } | null)?.emailVerified;
        if (typeof v === "boolean") setVerified(v);
      },
      (e) => {
        if (mine === seq.current) setList({ state: "failed", error: authErrorText(e) });
      },
    );
  }, []);
  useEffect(() => {
    load();
    return () => {
      seq.current++;
    };
  }, [load]);
  return { list, load, verified };
}

function openLink(url: string, toast: ReturnType<typeof useToast>) {
  api.openUrl(url).catch((e) => toast(`Could not open the browser: ${errorText(e)}`, "error"));
}

export function AccountSection({
  status,
  setStatus,
  appInfo,
}: {
  status: AuthStatus | null;
  setStatus: (s: AuthStatus) => void;
  appInfo: Record<string, unknown> | null;
}) {
  const toast = useToast();
  const { list, load, verified } = useAccount();
  const [sending, setSending] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const [askDelete, setAskDelete] = useState(false);
  const [syncing, setSyncing] = useState(false);
  if (!status || status.state === "loggedOut") return null;
  const active = status.state === "active";
  // The status can be older than the platform's answer: either saying the
  // address is unconfirmed offers the email again.
  const unconfirmed = status.emailVerified === false || verified === false;
  const email = String(status.email ?? "");
  const help = (appInfo?.links as { help?: unknown } | undefined)?.help;

  const resend = () => {
    setSending(true);
    api
      .authResendVerification()
      .then(
        () => toast("Sent. Check your inbox.", "success"),
        (e) => toast(authErrorText(e), "error"),
      )
      .finally(() => setSending(false));
  };
  const signOutDevice = (id: string) => {
    setSigningOut(true);
    api
      .authDeactivateDevice(id)
      .then(
        () => {
          toast("Signed out that device.", "success");
          load();
        },
        (e) => toast(authErrorText(e), "error"),
      )
      .finally(() => setSigningOut(false));
  };
  const syncNow = () => {
    if (syncing) return;
    setSyncing(true);
    api
      .syncNow()
      .then(
        () => toast("Synced.", "success"),
        (e) => toast(`Couldn’t sync. ${errorText(e)}`, "error"),
      )
      .finally(() => setSyncing(false));
  };
  // "Signed out." only once the program says it is; a sign-out that failed
  // shows its reason and the account state the program holds now.
  const signOut = async () => {
    let failure: { error: unknown } | null = null;
    await api.authLogout().catch((e: unknown) => {
      failure = { error: e };
    });
    const native = await api.authStatus().catch(() => null);
    if (failure) {
      toast(authErrorText((failure as { error: unknown }).error), "error");
      if (native) setStatus(native);
      return;
    }
    if (native && native.state !== "loggedOut") {
      setStatus(native);
      return;
    }
    setStatus({ state: "loggedOut" });
    toast("Signed out.", "info");
  };
  const deleteAccount = () => {
    setAskDelete(false);
    api.authDeleteAccount().then(
      () => {
        setStatus({ state: "loggedOut" });
        toast("Your account is deleted.", "info");
      },
      (e) => toast(`Couldn’t delete your account. ${authErrorText(e)}`, "error"),
    );
  };

  return (
    <SettingsSection id="account" title="Account">
      <CardRow
        icon="person"
        title={<span className="selectable">{email}</span>}
        subtitle={
          active && unconfirmed ? (
            <>
              Confirm your email to use Cloud.{" "}
              <TextButton tone="accent" inline disabled={sending} onClick={resend}>
                Resend the email
              </TextButton>
            </>
          ) : undefined
        }
      />
      <SettingGroup title="Devices">
        {list.state === "loading" && <p className="st-help">Loading…</p>}
        {list.state === "failed" && (
          <p className="st-help">
            Couldn’t load your devices. {list.error}{" "}
            <TextButton tone="accent" inline onClick={load}>
              Try again
            </TextButton>
          </p>
        )}
        {list.state === "shown" &&
          list.devices.map((d) => (
            <CardRow
              key={d.id}
              icon={d.current ? "laptop" : "device"}
              title={d.name || sayPlatform(d.platform ?? "")}
              chips={d.current ? <Chip tone="success">{say("This Mac")}</Chip> : undefined}
              subtitle={d.current ? undefined : d.lastSeenAt ? `Seen ${relativeDay(d.lastSeenAt)}` : sayPlatform(d.platform ?? "")}
              trailing={
                d.current ? undefined : (
                  <TextButton disabled={signingOut} aria-label={`Sign out ${d.name || sayPlatform(d.platform ?? "") || "device"}`} onClick={() => signOutDevice(d.id)}>
                    Sign out
                  </TextButton>
                )
              }
            />
          ))}
      </SettingGroup>
      <SettingRow
        icon="cloud"
        label="Sync across your devices"
        help={SYNC_HELP}
        control={
          <TextButton tone="accent" disabled={syncing || !active} onClick={syncNow}>
            Sync now
          </TextButton>
        }
      />
      <CardRow icon="power" title={say("Sign out of this Mac")} chevron onClick={signOut} />
      {typeof help === "string" && help && (
        <CardRow icon="help" title="Help" chevron onClick={() => openLink(help, toast)} />
      )}
      <CardRow icon="shield" title="Privacy Policy" chevron onClick={() => openLink(PRIVACY_POLICY_URL, toast)} />
      <CardRow icon="link" title="Terms of Service" chevron onClick={() => openLink(TERMS_URL, toast)} />
      <CardRow
        icon="trash"
        tone="danger"
        title="Delete account"
        subtitle="Signs you out everywhere and deletes your account."
        onClick={() => setAskDelete(true)}
      />
      <ConfirmDialog
        open={askDelete}
        title="Delete your account?"
        body="You’ll be signed out on all devices and can’t sign in again. This can’t be undone."
        confirmLabel="Delete account"
        destructive
        typedConfirmation="delete"
        onConfirm={deleteAccount}
        onCancel={() => setAskDelete(false)}
      />
    </SettingsSection>
  );
}

// ---- Privacy -----------------------------------------------------------------

export type ClearScope = "recordings" | "all";

export const clearTitles: Record<ClearScope, string> = {
  recordings: "Delete all your recordings?",
  all: "Delete all your dictations and recordings?",
};

interface DataUsage {
  dictations: number;
  dictationLogBytes: number;
  audioFiles: number;
  audioBytes: number;
}

export function PrivacySection({ store, askClearData }: { store: SettingsStoreApi; askClearData?: number }) {
  const toast = useToast();
  const [usage, setUsage] = useState<DataUsage | null>(null);
  const [scope, setScope] = useState<ClearScope | null>(null);
  const seq = useRef(0);
  const readUsage = useCallback(() => {
    const mine = ++seq.current;
    api.dataUsage().then(
      (u) => {
        if (mine === seq.current && u && typeof u === "object") setUsage(u as DataUsage);
      },
      () => {},
    );
  }, []);
  useEffect(() => {
    readUsage();
    return () => {
      seq.current++;
    };
  }, [readUsage]);
  // The menu's "Delete Dictations and Recordings…" asks with a fresh stamp.
  useEffect(() => {
    if (askClearData) setScope("all");
  }, [askClearData]);

  const clear = () => {
    const what = scope;
    setScope(null);
    if (!what) return;
    api.clearData(what).then(
      (sentence) => {
        toast(String(sentence ?? "Deleted."), "success");
        readUsage();
      },
      (e) => toast(`Couldn’t delete them. ${errorText(e)}`, "error"),
    );
  };
  const days = Number(store.config.historyRetentionDays ?? 0);

  return (
    <SettingsSection id="privacy" title="Privacy">
      <SettingRow
        icon="mic"
        label="Keep audio recordings"
        help="Saves the sound of each dictation. Off: no audio is ever saved."
        control={
          <SettingSwitch
            label="Keep audio recordings"
            checked={store.config.keepRecordings === true}
            onChange={(v) => store.set("keepRecordings", v)}
          />
        }
      />
      <SettingRow
        icon="clock"
        label="Keep history for"
        help="Older dictations and recordings are deleted when Tovira starts."
        control={
          <Combobox
            label="Keep history for"
            value={Number.isFinite(days) ? days : 0}
            options={retentionChoices.map((c) => ({ value: c.days, label: c.label }))}
            onChange={(v) => store.set("historyRetentionDays", Number(v))}
          />
        }
      />
      <SettingRow
        icon="folder"
        label={say("Stored on this Mac")}
        help={usage ? formatDataUsage(usage) : undefined}
        control={
          <TextButton
            tone="accent"
            onClick={() => api.openDataFolder().catch((e) => toast(`Couldn’t open the folder. ${errorText(e)}`, "error"))}
          >
            Open folder
          </TextButton>
        }
      />
      <SettingRow
        icon="trash"
        label="Delete recordings"
        help="Removes every saved recording."
        control={
          <TextButton tone="accent" aria-label="Delete recordings…" onClick={() => setScope("recordings")}>
            Delete…
          </TextButton>
        }
      />
      <SettingRow
        icon="trash"
        label="Delete everything"
        help="Your dictations and recordings."
        control={
          <TextButton tone="accent" aria-label="Delete everything…" onClick={() => setScope("all")}>
            Delete…
          </TextButton>
        }
      />
      <SettingRow
        icon="help"
        label="Copy support info"
        help="Version, system and settings, and recent logs with private details removed. Never your words or keys."
        control={
          <TextButton
            tone="accent"
            onClick={() =>
              api.copySupportInfo().then(
                () => toast("Support info copied. Paste it into your message to us.", "success"),
                (e) => toast(`Couldn’t copy the support info. ${errorText(e)}`, "error"),
              )
            }
          >
            Copy
          </TextButton>
        }
      />
      <ConfirmDialog
        open={scope !== null}
        title={scope ? clearTitles[scope] : ""}
        body={say("They’re removed from this Mac. You can’t undo this.")}
        confirmLabel="Delete"
        destructive
        onConfirm={clear}
        onCancel={() => setScope(null)}
      />
    </SettingsSection>
  );
}

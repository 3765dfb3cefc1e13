// What the main page's screens share at run time: the event hook, the table
// of commands, time-outs, error texts, toasts and the formatting helpers.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { say } from "./desktopWords";
import { applyTheme, invoke, listen, readTheme, THEME_KEY, type ThemeChoice, type UnlistenFn } from "./theme";

// ---- Events ---------------------------------------------------------------

/**
 * Subscribes the component to one event while it is mounted. The newest
 * handler is always the one called; a new handler never resubscribes.
 */
export function useEvent<T = unknown>(name: string, handler: (payload: T) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    let gone = false;
    let unlisten: UnlistenFn | null = null;
    listen<T>(name, (e) => ref.current(e.payload)).then(
      (fn) => {
        if (gone) fn().catch(() => {});
        else unlisten = fn;
      },
      () => {},
    );
    return () => {
      gone = true;
      if (unlisten) unlisten().catch(() => {});
    };
  }, [name]);
}

// ---- Commands -------------------------------------------------------------

export type Json = unknown;
export type AppConfig = Record<string, unknown> & {
  mode?: string;
  hotkey?: string;
  onboarding?: OnboardingState;
};

export interface OnboardingState {
  version?: number;
  completed: boolean;
  lastStep: string;
  skipped: string[];
  completedAt: string | null;
  toured: boolean;
}

export type AuthState = "loggedOut" | "active" | "pendingVerification" | string;
export interface AuthStatus {
  state: AuthState;
  email?: string;
  [key: string]: unknown;
}

export interface PermissionsStatus {
  microphone: string;
  accessibility: string;
}

/**
 * What a microphone whose state is "unsupported" means here: an input that
 * cannot be opened for another reason than a refusal, or no sound system
 * answering. Asking again cannot help, and it is still needed: the pages
 * send the user to the settings where the input is chosen.
 */
export const MIC_NOT_WORKING =
  "Tovira can’t open your microphone. Check that one is connected and chosen as the input in System Settings.";

const c = <T = Json,>(cmd: string, args: Record<string, unknown> = {}) => invoke<T>(cmd, args);

export function writingCall<T = Json>(method: string, path: string[], body?: unknown): Promise<T> {
  const args: Record<string, unknown> = { method, path };
  if (method !== "GET" && method !== "DELETE") args.body = body ?? null;
  return c<T>("writing_call", args);
}

function pairs(o: Record<string, string> | null | undefined): Array<[string, string]> | null {
  return o ? Object.entries(o) : null;
}

/** One method per native command the main page calls. */
export const api = {
  appInfo: () => c<Record<string, unknown>>("get_app_info"),
  engineStatus: () => c<EngineStatus>("get_engine_status"),
  cloudStatus: () => c<CloudProbeResult>("get_cloud_status"),
  setMode: (mode: string) => c("set_mode", { mode }),
  getConfig: () => c<AppConfig>("get_config"),
  saveConfig: (config: AppConfig) => c<AppConfig | null>("save_config", { config }),
  languages: () => c<Array<{ code: string; name: string; english_only: boolean }>>("get_languages"),
  startRecording: () => c("start_recording"),
  stopRecording: () => c("stop_recording"),
  cancelDownload: () => c("cancel_download"),
  prepareModels: () => c("prepare_models"),
  modelsStatus: () => c<ModelsStatus>("get_models_status"),
  openDictationLog: () => c("open_dictation_log"),
  dictionary: () => c("get_dictionary"),
  addDictionaryEntry: (word: string, misheardAs: string | null) => c("add_dictionary_entry", { word, misheardAs }),
  restoreDictionaryEntry: (word: string, misheardAs: string | null) =>
    c("restore_dictionary_entry", { word, misheardAs }),
  removeDictionaryEntry: (word: string) => c("remove_dictionary_entry", { word }),
  learnedDictionary: () => c("get_learned_dictionary"),
  removeLearnedEntry: (id: string) => c("remove_learned_entry", { id }),
  lastDictationApp: () => c("get_last_dictation_app"),
  appIcon: (bundleId: string) => c<string | null>("app_icon", { bundleId }),
  appGroups: () => writingCall("GET", ["app-groups"]),
  saveAppGroups: (groups: unknown) =>
    writingCall("PUT", ["app-groups"], { groups, updated_at: Math.floor(Date.now() / 1000) }),
  thoughts: () => writingCall("GET", ["thoughts"]),
  thought: (id: string) => writingCall("GET", ["thoughts", id]),
  createThought: (text: string, targetLanguage: string | null) =>
    writingCall("POST", ["thoughts"], { text, target_language: targetLanguage }),
  appendThought: (id: string, text: string) => writingCall("POST", ["thoughts", id, "append"], { text }),
  translateThought: (id: string, targetLanguage: string) =>
    writingCall("POST", ["thoughts", id, "translate"], { target_language: targetLanguage }),
  editThought: (id: string, content: string) => writingCall("PATCH", ["thoughts", id], { content }),
  deleteThought: (id: string) => writingCall("DELETE", ["thoughts", id]),
  copySupportInfo: () => c("copy_support_info"),
  launchAtLogin: () => c<boolean>("get_launch_at_login"),
  setLaunchAtLogin: (enable: boolean) => c("set_launch_at_login", { enable }),
  syncNow: () => c("sync_now"),
  openUrl: (url: string) => c("open_url", { url }),
  commandModeStatus: () => c<boolean>("command_mode_status"),
  setCommandMode: (on: boolean) => c("command_mode_set", { on }),
  permissions: () => c<PermissionsStatus>("get_permissions_status"),
  requestMicrophone: () => c<PermissionsStatus>("request_microphone_access"),
  requestAccessibilityPrompt: () => c("request_accessibility_prompt"),
  openSystemSettings: (pane: "microphone" | "accessibility" | "systemAudio") => c("open_system_settings", { pane }),
  meetingCapabilities: () => c("meeting_capabilities"),
  meetingStart: (systemAudio: boolean) => c("meeting_start", { systemAudio }),
  meetingStop: () => c("meeting_stop"),
  meetingStatus: () => c("meeting_status"),
  meetingList: () => c("meeting_list"),
  meetingGet: (id: string) => c("meeting_get", { id }),
  meetingDelete: (id: string) => c("meeting_delete", { id }),
  meetingOpenFolder: () => c("meeting_open_folder"),
  helperOpen: () => c("helper_open"),
  voiceprintConsent: () => c<string>("voiceprint_consent"),
  voiceprintSetConsent: (allow: boolean) => c<string>("voiceprint_set_consent", { allow }),
  voiceprintReset: () => c<boolean>("voiceprint_reset"),
  setOnboarding: (onboarding: OnboardingState) => c("set_onboarding_state", { onboarding }),
  dataUsage: () => c("get_data_usage"),
  clearData: (scope: "all" | "recordings") => c<string>("clear_history_and_recordings", { scope }),
  recentDictations: (limit: number) => c("get_recent_dictations", { limit }),
  copyRecentDictation: (text: string) => c("copy_recent_dictation", { text }),
  openDataFolder: () => c("open_data_folder"),
  authStatus: () => c<AuthStatus>("auth_status"),
  authLogin: (email: string, password: string, signup: boolean, replaceDevice: string | null) =>
    c<AuthStatus>("auth_login", { email, password, signup, replaceDevice }),
  authLoginGoogle: (replaceDevice: string | null) => c<AuthStatus>("auth_login_google", { replaceDevice }),
  authLoginGoogleCancel: () => c("auth_login_google_cancel"),
  authLogout: () => c<AuthStatus>("auth_logout"),
  authMe: () => c("auth_me"),
  authDeactivateDevice: (deviceId: string) => c("auth_deactivate_device", { deviceId }),
  authResendVerification: () => c("auth_resend_verification"),
  authForgotPassword: (email: string) => c("auth_forgot_password", { email }),
  authDeleteAccount: () => c("auth_delete_account"),
  practiceCall: (method: string, path: string[], query: Record<string, string> | null, body: unknown) =>
    c("practice_call", { method, path, query: pairs(query), body: body ?? null }),
  practiceListeningAudio: (sampleId: string) => c("practice_listening_audio", { sampleId }),
  practiceRecordStart: () => c("practice_record_start"),
  practiceRecordPause: (paused: boolean) => c("practice_record_pause", { paused }),
  practiceRecordStop: () => c<number>("practice_record_stop"),
  practiceRecordDiscard: () => c("practice_record_discard"),
  practiceRecordUpload: (path: string[], headers: Record<string, string>) =>
    c("practice_record_upload", { path, headers: pairs(headers) }),
};

export interface EngineStatus {
  backend: string;
  ready: boolean;
  lastError: string | null;
  activePath: string | null;
}
export interface CloudProbeResult {
  reachable: boolean;
  url: string;
  detail: string | null;
}
export interface ModelsStatus {
  ready: boolean;
  items: Array<{ id: string; role: string; cached: boolean }>;
}

// ---- Time-outs and error texts ---------------------------------------------

/** Races `promise` against a timer; a late answer is dropped. */
export function withTimeout<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not answer`)), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  if (value !== null && typeof value === "object" && typeof (value as { message?: unknown }).message === "string") {
    return (value as { message: string }).message;
  }
  return String(value);
}

export interface AuthError {
  kind: string;
  message: string;
  [key: string]: unknown;
}

export function isAuthError(value: unknown): value is AuthError {
  return value !== null && typeof value === "object" && typeof (value as { kind?: unknown }).kind === "string";
}

export function authErrorText(value: unknown): string {
  if (isAuthError(value)) {
    switch (value.kind) {
      case "device_limit": return "You’re already signed in on 3 devices.";
      case "google_cancelled": return "Google sign-in was cancelled.";
      case "google_timeout": return "Google sign-in took too long. Try again.";
      case "not_logged_in": return "You’re signed out. Sign in again.";
    }
    return String(value.message);
  }
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  return "Something went wrong. Try again.";
}

// ---- Formatting -------------------------------------------------------------

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(0)} KB`;
  if (n < 1024 ** 3) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

export function formatCount(n: number, singular: string, plural: string): string {
  return `${n.toLocaleString("en-US")} ${n === 1 ? singular : plural}`;
}

export function formatDataUsage(u: {
  dictations: number;
  audioFiles: number;
  audioBytes: number;
  dictationLogBytes: number;
}): string {
  if (u.dictations === 0 && u.audioFiles === 0) return "Nothing yet.";
  return `${formatCount(u.dictations, "dictation", "dictations")} and ${formatCount(
    u.audioFiles,
    "recording",
    "recordings",
  )}, ${formatBytes(u.audioBytes + u.dictationLogBytes)}`;
}

export function relativeDay(iso: string, now: number = Date.now()): string {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return "";
  const d = Math.floor((now - t) / 86400000);
  if (d <= 0) return "today";
  if (d === 1) return "yesterday";
  return `${d} days ago`;
}

// ---- Toasts ---------------------------------------------------------------

export type ToastKind = "info" | "success" | "warning" | "error";
export interface ToastAction {
  label: string;
  onClick: () => void;
}
export interface Toast {
  id: number;
  message: string;
  kind: ToastKind;
  action?: ToastAction;
}
export type ShowToast = (message: string, kind?: ToastKind, action?: ToastAction) => void;

const ToastContext = createContext<ShowToast>(() => {});

export function useToast(): ShowToast {
  return useContext(ToastContext);
}

/** The kind of a native "toast" event's text. */
export function toastKind(text: string): ToastKind {
  if (text.startsWith("✓")) return "success";
  if (text.startsWith("⚠")) return "warning";
  if (text.toLowerCase().includes("error")) return "error";
  return "info";
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const next = useRef(1);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const set = timers.current;
    return () => set.forEach(clearTimeout);
  }, []);
  const remove = useCallback((id: number) => setToasts((all) => all.filter((t) => t.id !== id)), []);
  const show = useCallback<ShowToast>(
    (message, kind = "info", action) => {
      const id = next.current++;
      setToasts((all) => [...all.slice(-3), { id, message: say(message), kind, action }]);
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        remove(id);
      }, kind === "error" || action ? 6000 : 3600);
      timers.current.add(timer);
    },
    [remove],
  );
  return (
    <ToastContext.Provider value={show}>
      {children}
      <div className="ui-toasts" role="status" aria-live="polite">
        {toasts.map((t) => (
          <div
            key={t.id}
            className={`ui-toast${t.kind === "info" ? "" : ` ui-toast--${t.kind}`} selectable`}
            role={t.kind === "error" ? "alert" : undefined}
          >
            <span>{t.message}</span>
            {t.action && (
              <button
                type="button"
                className="ui-toast-action"
                onClick={() => {
                  t.action!.onClick();
                  remove(t.id);
                }}
              >
                {t.action.label}
              </button>
            )}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

// ---- Theme (Appearance) ----------------------------------------------------

export function useTheme(): [ThemeChoice, (c: ThemeChoice) => void] {
  const [choice, setChoice] = useState<ThemeChoice>(readTheme);
  useEffect(() => {
    applyTheme(choice);
    try {
      localStorage.setItem(THEME_KEY, choice);
    } catch {
      /* storage unavailable */
    }
    if (choice !== "system" || typeof matchMedia !== "function") return;
    const q = matchMedia("(prefers-color-scheme: dark)");
    const onChange = () => applyTheme("system");
    q.addEventListener("change", onChange);
    return () => q.removeEventListener("change", onChange);
  }, [choice]);
  return [choice, setChoice];
}

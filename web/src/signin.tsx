// The account screen: e-mail sign-in, new accounts, password reset, Google
// through the browser, and choosing a device to replace at the device limit.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { say, sayPlatform } from "./desktopWords";
import { api, authErrorText, relativeDay, useToast, type AuthStatus } from "./runtime";
import {
  applyAuthFailure,
  initialSignIn,
  passwordFormError,
  type SignInAttempt,
  type SignInState,
} from "./signinLogic";
import { Button, Logo, Spinner, TextField, Tile } from "./ui";

const TERMS_URL = "https://tovira.app/terms";
const PRIVACY_URL = "https://tovira.app/privacy";

export function SignInScreen({
  status: _status,
  setStatus,
  embedded = false,
}: {
  status: AuthStatus | null;
  setStatus: (s: AuthStatus) => void;
  embedded?: boolean;
}) {
  const toast = useToast();
  const [state, setState] = useState<SignInState>(initialSignIn);
  const stateRef = useRef(state);
  const put = (next: SignInState | ((s: SignInState) => SignInState)) => {
    const value = typeof next === "function" ? next(stateRef.current) : next;
    stateRef.current = value;
    setState(value);
  };
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const cancel = useRef<{ seq: number; done: Promise<unknown> }>({ seq: 0, done: Promise.resolve() });
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const run = async (attempt: SignInAttempt, replaceDevice: string | null = null) => {
    put((s) => ({ ...s, busy: true, error: null, pending: attempt }));
    if (attempt.via === "google") {
      const seq = cancel.current.seq;
      await cancel.current.done.catch(() => {});
      if (cancel.current.seq !== seq) return;
    }
    try {
      const status =
        attempt.via === "password"
          ? await api.authLogin(attempt.email, attempt.password, attempt.signup, replaceDevice)
          : await api.authLoginGoogle(replaceDevice);
      setStatus(status);
      put((s) => (s.pending === attempt ? { ...s, pending: null } : s));
      if (status.state === "active") {
        toast(attempt.via === "password" && attempt.signup ? "Welcome to Tovira." : "Signed in.", "success");
      }
    } catch (e) {
      put((s) => applyAuthFailure(s, attempt, e));
    } finally {
      put((s) => (s.pending === attempt || s.pending === null ? { ...s, busy: false } : s));
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const s = stateRef.current;
    if (s.busy) return;
    const signup = s.screen === "signUp";
    const problem = passwordFormError(email, password, signup);
    if (problem) {
      put({ ...s, error: problem });
      return;
    }
    void run({ via: "password", email: email.trim(), password, signup });
  };

  const google = () => {
    put((s) => ({ ...s, screen: "googleWaiting" }));
    void run({ via: "google" });
  };

  const cancelGoogle = (clearError: boolean) => {
    const seq = cancel.current.seq + 1;
    const done = api.authLoginGoogleCancel().catch(() => {});
    cancel.current = { seq, done };
    put((s) => ({ ...s, screen: "signIn", pending: null, busy: false, error: clearError ? null : s.error }));
  };

  const chooseDevice = (id: string) => {
    const s = stateRef.current;
    if (!s.pending) {
      put({ ...s, screen: "signIn", error: "That sign-in expired. Sign in again." });
      return;
    }
    void run(s.pending, id);
  };

  const forgot = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = email.trim();
    if (!trimmed) {
      put((s) => ({ ...s, error: "Enter the email you signed up with." }));
      return;
    }
    put((s) => ({ ...s, busy: true, error: null }));
    try {
      await api.authForgotPassword(trimmed);
      put((s) => ({ ...s, screen: "forgotSent" }));
    } catch (err) {
      put((s) => ({ ...s, error: authErrorText(err) }));
    } finally {
      put((s) => ({ ...s, busy: false }));
    }
  };

  const open = (url: string) =>
    api.openUrl(url).catch((e) => toast(`Could not open the browser: ${authErrorText(e)}`, "error"));

  // Keyed by screen: switching between signing in, a new account and a reset
  // mounts the field again, so it takes the focus from the link just pressed.
  const emailField = (error?: string | null) => (
    <TextField
      key={`email-${state.screen}`}
      type="email"
      placeholder="you@example.com"
      autoComplete="email"
      autoFocus
      aria-label="Email"
      value={email}
      error={error}
      onChange={(e) => setEmail(e.target.value)}
    />
  );

  const { screen, error, busy } = state;
  let body;
  if (screen === "signIn" || screen === "signUp") {
    const signup = screen === "signUp";
    body = (
      <>
        {!embedded && <Tile icon={<Logo size={24} />} tone="neutral" />}
        <h1 className="auth-title">{signup ? "Create your account" : "Sign in to Tovira"}</h1>
        <Button variant="secondary" className="auth-google" disabled={busy} onClick={google}>
          Continue with Google
        </Button>
        <div className="auth-or chrome">
          <span>or</span>
        </div>
        <form className="auth-form" onSubmit={submit} noValidate>
          {emailField()}
          <TextField
            type="password"
            aria-label="Password"
            placeholder={signup ? "Password (at least 10 characters)" : "Password"}
            autoComplete={signup ? "new-password" : "current-password"}
            value={password}
            error={error}
            onChange={(e) => setPassword(e.target.value)}
          />
          <Button type="submit" variant="primary" busy={busy}>
            {signup ? "Create account" : "Sign in"}
          </Button>
        </form>
        <p className="auth-legal">
          By continuing, you agree to the{" "}
          <a
            href={TERMS_URL}
            onClick={(e) => {
              e.preventDefault();
              void open(TERMS_URL);
            }}
          >
            Terms of Service
          </a>{" "}
          and{" "}
          <a
            href={PRIVACY_URL}
            onClick={(e) => {
              e.preventDefault();
              void open(PRIVACY_URL);
            }}
          >
            Privacy Policy
          </a>
          .
        </p>
        {!signup && (
          <Button variant="ghost" size="sm" onClick={() => put((s) => ({ ...s, screen: "forgot", error: null }))}>
            Forgot password?
          </Button>
        )}
        <Button
          variant="ghost"
          disabled={busy}
          onClick={() => put((s) => ({ ...s, screen: signup ? "signIn" : "signUp", error: null }))}
        >
          {signup ? "Have an account? Sign in" : "New to Tovira? Create an account"}
        </Button>
      </>
    );
  } else if (screen === "forgot") {
    body = (
      <>
        <h1 className="auth-title">Reset your password</h1>
        <p className="auth-line">Enter your email. We’ll send you a link to choose a new password.</p>
        <form className="auth-form" onSubmit={forgot} noValidate>
          {emailField(error)}
          <Button type="submit" variant="primary" busy={busy}>
            Send reset link
          </Button>
        </form>
        <Button variant="ghost" onClick={() => put((s) => ({ ...s, screen: "signIn", error: null }))}>
          Back
        </Button>
      </>
    );
  } else if (screen === "forgotSent") {
    body = (
      <>
        <h1 className="auth-title">Reset your password</h1>
        <p className="auth-line">
          If an account exists for <b className="selectable">{email.trim()}</b>, a reset link is on its way. It’s valid
          for 30 minutes.
        </p>
        <Button variant="primary" onClick={() => put((s) => ({ ...s, screen: "signIn" }))}>
          Back to sign in
        </Button>
      </>
    );
  } else if (screen === "googleWaiting") {
    body = (
      <>
        <h1 className="auth-title">Finish signing in with Google</h1>
        <p className="auth-line">
          Your browser is open. Choose your Google account there. This window continues by itself.
        </p>
        <Spinner size="lg" />
        <Button variant="ghost" onClick={() => cancelGoogle(false)}>
          Cancel
        </Button>
      </>
    );
  } else {
    const googleBusy = busy && state.pending?.via === "google";
    const passwordBusy = busy && state.pending?.via === "password";
    body = (
      <>
        <h1 className="auth-title">You’re signed in on 3 devices</h1>
        <p className="auth-line">{say("Sign one out to use Tovira on this Mac.")}</p>
        <div className="auth-devices">
          {state.devices.map((d) => (
            <button
              key={d.id}
              type="button"
              className="auth-device"
              disabled={busy}
              onClick={() => chooseDevice(d.id)}
            >
              <span className="auth-device-text">
                <b>{d.name || sayPlatform(d.platform ?? "")}</b>
                <span className="st-help">
                  {sayPlatform(d.platform ?? "")}
                  {d.lastSeenAt ? ` · last seen ${relativeDay(d.lastSeenAt)}` : ""}
                </span>
              </span>
              <span className="auth-device-go">Sign out &amp; continue →</span>
            </button>
          ))}
        </div>
        {googleBusy && (
          <p className="auth-line auth-wait" role="status">
            <Spinner size="sm" /> Finishing your Google sign-in. If your browser opens, choose your account there.
          </p>
        )}
        {error && (
          <p className="ui-error" role="alert">
            {error}
          </p>
        )}
        <Button
          variant="ghost"
          disabled={passwordBusy}
          onClick={() => {
            if (state.pending?.via === "google") cancelGoogle(true);
            else put((s) => ({ ...s, screen: "signIn", pending: null, busy: false }));
          }}
        >
          Cancel
        </Button>
      </>
    );
  }
  return <div className={`auth${embedded ? " auth--embedded" : ""}`}>{body}</div>;
}

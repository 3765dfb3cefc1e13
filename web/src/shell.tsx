// The main window's frame: which screen shows, navigation, the native side's
// events, and the finish of the setup.
import { lazy, Suspense, useCallback, useEffect, useState, type ReactNode } from "react";
import { useAuthStatus } from "./hooks";
import { Onboarding } from "./onboarding";
import {
  api,
  errorText,
  ToastProvider,
  toastKind,
  useEvent,
  useToast,
  type AuthStatus,
  type OnboardingState,
  type PermissionsStatus,
} from "./runtime";
import { useSettingsStore } from "./settingsStore";
import { ScreenBoundary } from "./screenBoundary";
import { SettingsScreen } from "./settings";
import { chooseScreen, restoredRoute, ROUTE_KEY, routeToKeep, showTour, type Route } from "./shellRules";
import { SignInScreen } from "./signin";
import { applyTheme, readTheme } from "./theme";
import { Logo, Spinner } from "./ui";
import { HomeScreen } from "./home";
import { MeetingsScreen } from "./meetings";
import { ONBOARDING_VERSION } from "./onboardingLogic";

// The latency view is a module of its own, loaded the first time it opens.
const LatencyView = lazy(() => import("./latency"));

export function Splash() {
  return (
    <div className="splash chrome" aria-busy="true" aria-label="Loading">
      <Logo size={40} />
      <Spinner size="md" />
    </div>
  );
}

function SignInNotices({ children }: { children: React.ReactNode }) {
  const toast = useToast();
  useEvent<AuthStatus>("sign-in-required", (s) => {
    if (s && s.state === "loggedOut") toast("Sign in to start dictating.", "warning");
  });
  useEvent<{ code?: string }>("cloud-refused", (p) => {
    if (p && p.code === "email_unverified")
      toast("Confirm your email to use Cloud. You can resend the email in Settings › Account.", "warning");
  });
  return <>{children}</>;
}

function readSession(key: string): string | null {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeSession(key: string, value: string) {
  try {
    window.sessionStorage.setItem(key, value);
  } catch {
    // no session storage: the route starts at Home after a reload
  }
}

export function AppRoot() {
  const toast = useToast();
  const store = useSettingsStore(useCallback((t: string) => toast(t, "error"), [toast]));
  const [hookStatus] = useAuthStatus();
  const [status, setStatus] = useState<AuthStatus | null>(null);
  useEffect(() => {
    if (hookStatus) setStatus(hookStatus);
  }, [hookStatus]);
  const [appInfo, setAppInfo] = useState<Record<string, unknown> | null>(null);
  const [permissions, setPermissions] = useState<PermissionsStatus | null>(null);
  // The route outlives a reload of the page (the window's page is released
  // while the window stays closed, and loaded again when it opens).
  const [route, setRoute] = useState<Route>(() => restoredRoute(readSession(ROUTE_KEY)));
  useEffect(() => writeSession(ROUTE_KEY, routeToKeep(route)), [route]);
  const [tourReplay, setTourReplay] = useState(false);
  const [tourClosed, setTourClosed] = useState(false);

  const rereadPermissions = useCallback(() => {
    api.permissions().then(setPermissions, () => {});
  }, []);

  useEffect(() => {
    applyTheme(readTheme());
    api.appInfo().then(setAppInfo, () => {});
    rereadPermissions();
    const onVis = () => {
      if (document.visibilityState === "visible") rereadPermissions();
    };
    window.addEventListener("focus", rereadPermissions);
    document.addEventListener("visibilitychange", onVis);
    return () => {
      window.removeEventListener("focus", rereadPermissions);
      document.removeEventListener("visibilitychange", onVis);
    };
  }, [rereadPermissions]);

  useEvent("show-home", () => setRoute({ name: "home" }));
  useEvent("show-preferences", () => setRoute({ name: "settings" }));
  useEvent("show-meetings", () => setRoute({ name: "meetings" }));
  useEvent("tray-clear-data", () => setRoute({ name: "settings", section: "privacy", askClearData: Date.now() }));
  useEvent<string>("toast", (t) => toast(String(t), toastKind(String(t))));
  useEvent<PermissionsStatus>("hotkey-unavailable", setPermissions);
  useEvent("mode-changed", () => {
    store.reload().catch((e) => toast(`Mode changed, but the window couldn't refresh: ${errorText(e)}`, "error"));
  });
  useEvent("config-changed", () => {
    store.reload().catch((e) => toast(`A setting changed, but the window couldn't refresh: ${errorText(e)}`, "error"));
  });
  useEvent<AuthStatus>("sign-in-required", (s) => {
    if (s) setStatus(s);
    setRoute({ name: "settings", section: "account" });
  });

  const onboarding = store.config.onboarding as OnboardingState | undefined;
  const finish = useCallback(
    async (skipped: string[]) => {
      try {
        await store.saveOnboarding({
          version: ONBOARDING_VERSION,
          completed: true,
          lastStep: "done",
          skipped,
          completedAt: new Date().toISOString(),
          toured: false,
        });
      } catch (e) {
        toast(`Couldn't save your completed setup: ${errorText(e)}`, "error");
        return;
      }
      setRoute({ name: "home" });
    },
    [store, toast],
  );

  const closeTour = useCallback(() => {
    setTourReplay(false);
    setTourClosed(true);
    const stored = store.config.onboarding as OnboardingState | undefined;
    if (stored && !stored.toured)
      store
        .saveOnboarding({ ...stored, toured: true })
        .catch((e) => toast(`Couldn't save that you've seen the walkthrough: ${errorText(e)}`, "error"));
  }, [store, toast]);

  const screen = chooseScreen(status, store.loaded, !!onboarding?.completed, route);
  let content: ReactNode;
  switch (screen) {
    case "splash":
      content = <Splash />;
      break;
    case "signin":
      content = <SignInScreen status={status} setStatus={setStatus} />;
      break;
    case "onboarding":
      content = (
        <Onboarding
          stored={onboarding}
          status={status}
          setStatus={setStatus}
          permissions={permissions}
          rereadPermissions={rereadPermissions}
          hotkey={String(store.config.hotkey ?? "")}
          store={store}
          appInfo={appInfo}
          onFinish={finish}
        />
      );
      break;
    case "settings":
      content = (
        <SettingsScreen
          store={store}
          appInfo={appInfo}
          status={status}
          setStatus={setStatus}
          permissions={permissions}
          focus={route.section}
          askClearData={route.askClearData}
          onBack={() => {
            setRoute({ name: "home" });
            rereadPermissions();
          }}
          onReplayTour={() => {
            setRoute({ name: "home" });
            rereadPermissions();
            setTourReplay(true);
          }}
          onOpenLatency={() => setRoute({ name: "latency" })}
        />
      );
      break;
    case "latency":
      content = (
        <Suspense fallback={<Splash />}>
          <LatencyView onBack={() => setRoute({ name: "home" })} />
        </Suspense>
      );
      break;
    case "meetings":
      content = (
        <MeetingsScreen
          onBack={() => setRoute({ name: "home" })}
          onOpenAccount={() => setRoute({ name: "settings", section: "account" })}
        />
      );
      break;
    default:
      content = (
        <HomeScreen
          hotkey={String(store.config.hotkey ?? "double-control")}
          permissions={permissions}
          status={status}
          store={store}
          onSettings={(section?: string) => setRoute(section ? { name: "settings", section } : { name: "settings" })}
          onMeetings={() => setRoute({ name: "meetings" })}
          onMode={() => setRoute({ name: "settings", section: "mode" })}
          onPermissions={() => setRoute({ name: "settings", section: "permissions" })}
          touring={showTour(permissions, tourReplay, !!onboarding?.toured, tourClosed)}
          onTourClose={closeTour}
        />
      );
      break;
  }
  // Home is the way out of a screen that failed to draw; the sign-in and the
  // setup can only be tried again, since the window would lead back to them.
  const home = screen === "settings" || screen === "latency" || screen === "meetings" ? () => setRoute({ name: "home" }) : undefined;
  return (
    <ScreenBoundary key={screen} screen={screen} onHome={home}>
      {content}
    </ScreenBoundary>
  );
}

export function MainApp() {
  return (
    <ToastProvider>
      <SignInNotices>
        <div className="app">
          <AppRoot />
        </div>
      </SignInNotices>
    </ToastProvider>
  );
}

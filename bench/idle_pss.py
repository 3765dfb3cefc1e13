#!/usr/bin/env python3
"""The program's memory at rest: PSS summed over the program and every process
it started (its web pages' and network processes), read from
/proc/PID/smaps_rollup.

Starts the built program in a fresh home folder whose setup is finished (so
the main window starts hidden), optionally shows the main window and closes it
again, lets it settle, then samples. Needs an X display: run it under Xvfb,

    xvfb-run -a -s "-screen 0 1280x1024x24" bench/idle_pss.py --build build

It prints one line per process and the total of the last sample (PSS, and
the private memory that no other process shares); with --limit-mb it exits 1
when the PSS total is above the limit. PSS shares each library page among
every process on the machine that maps it, so other WebKit programs running
at the same time lower the figures: compare runs on a quiet machine.

Given --build more than once it runs the builds side by side, started,
cycled and sampled at the same moments, and ends with a table of the builds,
one line per kind of process: each then shares its libraries with the other
as much, whatever else the machine runs, so the difference is fair where
figures of separate runs on a busy machine are not (each build's own figure
is lower than alone, as the two share library pages). --one-at-a-time
measures them one after the other instead.
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def children_of():
    """pid -> list of child pids, for every process we can read."""
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2 :].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(root):
    kids = children_of()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def rollup_kb(pid):
    """PSS and private (clean + dirty) memory of a process in kB, or None."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            fields = {}
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                    fields[parts[0][:-1]] = int(parts[1])
    except OSError:
        return None
    if "Pss" not in fields:
        return None
    return fields["Pss"], fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def name_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
        return os.path.basename(args[0].decode(errors="replace")) or "?"
    except OSError:
        return "?"


def sample(root):
    rows = []
    for pid in tree(root):
        kb = rollup_kb(pid)
        if kb is not None and kb[0] > 0:
            rows.append((pid, name_of(pid), kb[0], kb[1]))
    return rows


class X11:
    """Just enough Xlib to ask a window of ours to close (WM_DELETE_WINDOW)."""

    def __init__(self):
        lib = ctypes.util.find_library("X11")
        if not lib:
            raise RuntimeError("libX11 not found")
        x = ctypes.cdll.LoadLibrary(lib)
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                         ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.x = x
        self.d = x.XOpenDisplay(None)
        if not self.d:
            raise RuntimeError("no X display (run under xvfb-run)")

    def atom(self, name):
        return self.x.XInternAtom(self.d, name.encode(), 0)

    def windows(self):
        out, todo = [], [self.x.XDefaultRootWindow(self.d)]
        while todo:
            w = todo.pop()
            root, parent = ctypes.c_ulong(), ctypes.c_ulong()
            kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
            if self.x.XQueryTree(self.d, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids), ctypes.byref(n)):
                todo.extend(kids[i] for i in range(n.value))
                if kids:
                    self.x.XFree(kids)
            out.append(w)
        return out

    def pid_of(self, w):
        typ, fmt, n, rest = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        ok = self.x.XGetWindowProperty(self.d, w, self.atom("_NET_WM_PID"), 0, 1, 0, 6, ctypes.byref(typ),
                                       ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(rest), ctypes.byref(data))
        pid = None
        if ok == 0 and data.value and n.value == 1:
            pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0]
        if data.value:
            self.x.XFree(data)
        return pid

    def title(self, w):
        name = ctypes.c_char_p()
        if self.x.XFetchName(self.d, w, ctypes.byref(name)) and name.value is not None:
            text = name.value.decode(errors="replace")
            return text
        return ""

    def close(self, w):
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

        e = Event()
        e.client.type = 33  # ClientMessage
        e.client.window = w
        e.client.message_type = self.atom("WM_PROTOCOLS")
        e.client.format = 32
        e.client.l[0] = self.atom("WM_DELETE_WINDOW")
        e.client.l[1] = 0  # CurrentTime
        self.x.XSendEvent(self.d, w, 0, 0, ctypes.byref(e))
        self.x.XFlush(self.d)


def stop_program(proc, home, keep_variable):
    """Ends the program's process group (SIGTERM, then SIGKILL after 15 s) and
    removes its home folder, unless the environment variable named
    `keep_variable` is set."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=15)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if os.environ.get(keep_variable):
        print(f"home kept: {home}", file=sys.stderr)
    else:
        shutil.rmtree(home, ignore_errors=True)


def finish_setup(headless, home):
    """Marks the setup finished the way the program itself saves it (through its
    headless harness), so the main window starts hidden."""
    env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS="disabled:", KELVOR_TEST_KEYSTORE="memory")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    onboarding = {"version": 6, "completed": True, "lastStep": "done", "skipped": [],
                  "completedAt": "2026-01-01T00:00:00.000Z", "toured": True}
    h = subprocess.Popen([headless], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    h.stdin.write(json.dumps({"window": "main", "cmd": "set_onboarding_state",
                              "args": {"onboarding": onboarding}, "id": 1}) + "\n")
    h.stdin.flush()
    answer = None
    for line in h.stdout:
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if msg.get("id") == 1:
            answer = msg
            break
    h.stdin.close()
    try:
        h.wait(timeout=30)
    except subprocess.TimeoutExpired:
        h.kill()
    if not answer or "ok" not in answer:
        sys.exit(f"could not finish the setup: {answer}")


# What each process of ours is, for the side-by-side table.
ROLES = {"kelvor-voice-agent": "program", "WebKitWebProcess": "web process",
         "WebKitNetworkProcess": "network process", "kelvor-accessibility": "accessibility helper"}


class Run:
    """One build's program, started in a fresh home whose setup is finished."""

    def __init__(self, build):
        self.build = build
        self.program = os.path.abspath(os.path.join(build, "kelvor-voice-agent"))
        self.home = tempfile.mkdtemp(prefix="kelvor-pss-")
        os.makedirs(os.path.join(self.home, "Library/Application Support/kelvor-voice-agent"))
        finish_setup(os.path.abspath(os.path.join(build, "kelvor-headless")), self.home)
        self.env = dict(os.environ, HOME=self.home)
        self.env.setdefault("KELVOR_LOG", "warn")
        self.env.pop("WAYLAND_DISPLAY", None)
        # Our own session bus, as a desktop session has one.
        cmd = ["dbus-run-session", "--", self.program] if shutil.which("dbus-run-session") else [self.program]
        self.proc = subprocess.Popen(cmd, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.rows = []

    def check_alive(self):
        if self.proc.poll() is not None:
            sys.exit(f"{self.build}: the program ended at start-up (status {self.proc.returncode})")

    def open_window(self):
        # A second launch brings the running one's main window forward.
        subprocess.run([self.program], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)

    def close_window(self, x):
        ours = set(tree(self.proc.pid))
        mains = [w for w in x.windows() if x.pid_of(w) in ours and x.title(w) == "Tovira"]
        if not mains:
            print(f"warning: {self.build}: the main window was not found; it stays as it is", file=sys.stderr)
        for w in mains:
            x.close(w)

    def sample(self):
        self.rows = [r for r in sample(self.proc.pid) if r[1] not in ("dbus-run-session", "dbus-daemon")]

    def stop(self):
        stop_program(self.proc, self.home, "KELVOR_PSS_KEEP")

    def total_mb(self):
        return sum(r[2] for r in self.rows) / 1024

    def print_processes(self):
        total = sum(r[2] for r in self.rows)
        private = sum(r[3] for r in self.rows)
        print(f"{self.build}:")
        print(f"{'pid':>8}  {'process':<28} {'PSS':>8}    {'private':>8}")
        for pid, name, kb, own in sorted(self.rows, key=lambda r: -r[2]):
            print(f"{pid:>8}  {name:<28} {kb / 1024:8.1f} MB {own / 1024:8.1f} MB")
        print(f"{'':>8}  {'total (' + str(len(self.rows)) + ' processes)':<28} {total / 1024:8.1f} MB {private / 1024:8.1f} MB")

    def by_role(self):
        """role -> (PSS kB, private kB), processes of one role summed."""
        roles = {}
        for _pid, name, kb, own in self.rows:
            role = ROLES.get(name, name)
            pss, priv = roles.get(role, (0, 0))
            roles[role] = (pss + kb, priv + own)
        return roles


def side_by_side(runs):
    """One line per kind of process, a column (PSS / private, MB) per build."""
    tables = [r.by_role() for r in runs]
    roles = [role for role in ROLES.values() if any(role in t for t in tables)]
    roles += sorted({role for t in tables for role in t} - set(roles))
    width = max(22, *(len(r.build) + 2 for r in runs))
    print()
    print(f"{'PSS / private, MB':<24}" + "".join(f"{r.build:>{width}}" for r in runs))
    for role in roles:
        cells = []
        for t in tables:
            pss, priv = t.get(role, (0, 0))
            cells.append(f"{pss / 1024:.1f} / {priv / 1024:.1f}" if role in t else "-")
        print(f"{role:<24}" + "".join(f"{c:>{width}}" for c in cells))
    cells = [f"{sum(v[0] for v in t.values()) / 1024:.1f} / {sum(v[1] for v in t.values()) / 1024:.1f}" for t in tables]
    print(f"{'total':<24}" + "".join(f"{c:>{width}}" for c in cells))


def measure(runs, args):
    """Starts, optionally cycles the main window, rests and samples the given
    runs at the same moments."""
    try:
        time.sleep(6)
        for r in runs:
            r.check_alive()
        if args.cycle:
            for r in runs:
                r.open_window()
            time.sleep(8)
            x = X11()
            for r in runs:
                r.close_window(x)
        time.sleep(args.settle)
        for i in range(args.samples):
            if i:
                time.sleep(2)
            for r in runs:
                r.sample()
    finally:
        for r in runs:
            r.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append",
                    help="a build tree (default: build); give it again to measure other builds in the same run")
    ap.add_argument("--one-at-a-time", action="store_true",
                    help="with several builds, measure each alone, one after the other, instead of side by side")
    ap.add_argument("--settle", type=float, default=45, help="seconds at rest before sampling (default 45)")
    ap.add_argument("--samples", type=int, default=5, help="samples, 2 s apart (default 5)")
    ap.add_argument("--cycle", action="store_true", help="show the main window, then close it, before resting")
    ap.add_argument("--limit-mb", type=float, help="exit 1 when the first build's total is above this")
    args = ap.parse_args()
    builds = args.build or ["build"]
    for b in builds:
        for name in ("kelvor-voice-agent", "kelvor-headless"):
            if not os.access(os.path.join(b, name), os.X_OK):
                sys.exit(f"no {name} in {b}")

    runs = []
    if args.one_at_a_time:
        for b in builds:
            run = Run(b)
            measure([run], args)
            runs.append(run)
    else:
        runs = [Run(b) for b in builds]
        measure(runs, args)
    for r in runs:
        r.print_processes()
    if len(runs) > 1:
        side_by_side(runs)
    if args.limit_mb is not None and runs[0].total_mb() > args.limit_mb:
        sys.exit(1)


if __name__ == "__main__":
    main()

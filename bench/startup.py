#!/usr/bin/env python3
"""Start-up to the first dictation possible: from the moment the program is
started to its trigger grabbed ("Hotkey ready") and its speech engine ready.

Each run starts the built program in a fresh home folder whose setup is
finished (so the main window starts hidden) and reads the moments off its
log: "Kelvor Voice Agent launching" (the program's main has run),
"Hotkey ready" (the trigger is grabbed) and, in Local mode, "whisper-server is
ready and listening" (the speech engine answers). The figure is the later of
the trigger and the engine. Needs an X display and a session bus:

    xvfb-run -a -s "-screen 0 1280x1024x24" bench/startup.py --build build-rel

Local mode (the default) runs the speech server named by --whisper on the
model file --model; without them it runs the tests' fake whisper-server
(tests/fakes/whisper-server in the tree), which answers at once, so that the
figure is the program's own. --mode cloud measures the Cloud mode of a
signed-out user, whose engine is built before the trigger is grabbed.

It prints each run and the median and maximum; with --limit-ms it exits 1
when the median is above the limit.

Measured in a Release tree on this 8-core machine while other builds ran
(load average 4-9), ten starts each, the aim being at most 500 ms:
  Local mode (fake server): main running 96 ms, trigger grabbed 263 ms,
    engine ready 347 ms (median; max 648 ms)
  Cloud mode, signed out:   main running 94 ms, trigger grabbed 270 ms
    (median; max 359 ms)
The ~90 ms before main runs is the dynamic loader (WebKitGTK, GTK and their
libraries); in a Debug tree at -O0 the same start takes 1.1-1.8 s.
"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from idle_pss import stop_program

SUPPORT = "Library/Application Support/kelvor-voice-agent"
# The log lines read, and what each says.
LAUNCHING, TRIGGER, ENGINE = "Kelvor Voice Agent launching", "Hotkey ready", "whisper-server is ready and listening"
LABELS = {LAUNCHING: "main running", TRIGGER: "trigger grabbed", ENGINE: "engine ready"}


def harness(headless, home, calls):
    """Runs `calls` ((command, args) pairs) through the program's headless
    harness on `home`, as the program itself saves them."""
    env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS="disabled:", KELVOR_TEST_KEYSTORE="memory")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    h = subprocess.Popen([headless], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    answers = {}
    for i, (cmd, args) in enumerate(calls, 1):
        h.stdin.write(json.dumps({"window": "main", "cmd": cmd, "args": args, "id": i}) + "\n")
        h.stdin.flush()
        for line in h.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("id") == i:
                answers[i] = msg
                break
    h.stdin.close()
    try:
        h.wait(timeout=30)
    except subprocess.TimeoutExpired:
        h.kill()
    for i, (cmd, _) in enumerate(calls, 1):
        if "ok" not in answers.get(i, {}):
            sys.exit(f"{cmd} failed: {answers.get(i)}")


def log_moments(log_path, keys, offset):
    """The wall-clock time (seconds since the epoch) of the first log line
    from byte `offset` on holding each of `keys`, where it is there yet."""
    try:
        with open(log_path, "rb") as f:
            f.seek(offset)
            text = f.read().decode("utf-8", errors="replace")
    except OSError:
        return {}
    year = datetime.date.today().year
    out = {}
    for line in text.splitlines():
        for key in keys:
            if key in out or key not in line:
                continue
            try:
                stamp = datetime.datetime.strptime(f"{year}-{line[:18]}", "%Y-%m-%d %H:%M:%S.%f")
            except ValueError:
                continue
            out[key] = stamp.timestamp()
    return out


def one_run(args, program, headless):
    home = tempfile.mkdtemp(prefix="kelvor-start-")
    support = os.path.join(home, SUPPORT)
    os.makedirs(os.path.join(support, "models"))
    onboarding = {"version": 6, "completed": True, "lastStep": "done", "skipped": [],
                  "completedAt": "2026-01-01T00:00:00.000Z", "toured": True}
    calls = [("set_onboarding_state", {"onboarding": onboarding})]
    if args.mode == "local":
        calls.append(("set_mode", {"mode": "local"}))
    harness(headless, home, calls)
    env = dict(os.environ, HOME=home, KELVOR_LOG="info")
    env.pop("WAYLAND_DISPLAY", None)
    keys = [LAUNCHING, TRIGGER]
    if args.mode == "local":
        with open(os.path.join(support, "config.json"), encoding="utf-8") as f:
            model = json.load(f).get("model", "base")
        target = os.path.join(support, "models", f"ggml-{model}.bin")
        if args.model:
            shutil.copyfile(args.model, target)
        else:
            with open(target, "w") as f:
                f.write("text=bench\n")
        env["WHISPER_CPP_PATH"] = args.whisper or os.path.join(args.build, "tests", "fakes", "whisper-server")
        keys.append(ENGINE)
    # The harness wrote its own start-up into the same log.
    log = os.path.join(support, "logs", "app.log")
    offset = os.path.getsize(log) if os.path.exists(log) else 0
    began = time.time()
    proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        moments = {}
        deadline = began + args.timeout
        while time.time() < deadline and len(moments) < len(keys):
            if proc.poll() is not None:
                sys.exit(f"the program ended at start-up (status {proc.returncode}); its log: {log}")
            time.sleep(0.01)
            moments = log_moments(log, keys, offset)
        if len(moments) < len(keys):
            missing = [k for k in keys if k not in moments]
            sys.exit(f"not seen within {args.timeout} s: {missing}; its log: {log}")
        figures = {k: (moments[k] - began) * 1000 for k in keys}
    finally:
        stop_program(proc, home, "KELVOR_START_KEEP")
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="the build tree (default: build)")
    ap.add_argument("--runs", type=int, default=10, help="starts measured (default 10)")
    ap.add_argument("--mode", choices=["local", "cloud"], default="local", help="where dictation runs (default local)")
    ap.add_argument("--whisper", help="the whisper-server to run in Local mode (default: the tests' fake one)")
    ap.add_argument("--model", help="the model file it loads (with --whisper)")
    ap.add_argument("--timeout", type=float, default=60, help="seconds a start may take (default 60)")
    ap.add_argument("--limit-ms", type=float, help="exit 1 when the median is above this")
    args = ap.parse_args()
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") and shutil.which("dbus-run-session"):
        # A session bus of our own, as a desktop session has one, for every run.
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)
    args.build = os.path.abspath(args.build)
    program = os.path.join(args.build, "kelvor-voice-agent")
    headless = os.path.join(args.build, "kelvor-headless")
    for path in (program, headless):
        if not os.access(path, os.X_OK):
            sys.exit(f"no program at {path}")

    rows = []
    for i in range(args.runs):
        f = one_run(args, program, headless)
        ready = max(v for k, v in f.items() if k != LAUNCHING)
        rows.append((f, ready))
        parts = "  ".join(f"{LABELS[k]}: {v:7.1f} ms" for k, v in f.items())
        print(f"run {i + 1:2}: {parts}  first dictation possible: {ready:7.1f} ms", flush=True)
    readies = [r for _, r in rows]
    print(f"first dictation possible ({args.mode} mode, {len(readies)} starts): "
          f"median {statistics.median(readies):.1f} ms, max {max(readies):.1f} ms")
    for key in rows[0][0]:
        values = [f[key] for f, _ in rows]
        print(f"  {LABELS[key]}: median {statistics.median(values):.1f} ms, max {max(values):.1f} ms")
    if args.limit_ms is not None and statistics.median(readies) > args.limit_ms:
        sys.exit(1)


if __name__ == "__main__":
    main()

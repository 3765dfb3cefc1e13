"""A stand-in for the speech-model package, for the tests of the sidecar.

Its behaviour follows the environment the tests' fake interpreter sets:
FAKE_MLX_LOAD_SECONDS (a slow load), FAKE_MLX_LOAD_ERROR (the load raises
ModuleNotFoundError with that text), FAKE_MLX_LINGER (a thread that keeps the
process alive after the server ends: no exit after an unload).
"""
import os
import threading
import time


def fake_load(repo):
    seconds = float(os.environ.get("FAKE_MLX_LOAD_SECONDS", "0") or 0)
    if seconds:
        time.sleep(seconds)
    error = os.environ.get("FAKE_MLX_LOAD_ERROR")
    if error:
        raise ModuleNotFoundError(error)
    if os.environ.get("FAKE_MLX_LINGER"):
        threading.Thread(target=lambda: time.sleep(3600), daemon=False).start()

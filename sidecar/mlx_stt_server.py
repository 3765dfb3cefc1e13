#!/usr/bin/env python3
"""Tovira's local model server.

One process serves one model on one loopback port:

  mlx_stt_server.py --port P --role streaming|final --model REPO
  mlx_stt_server.py --port P --role cleanup --llm-model REPO

and two one-shot runs for the speech profile:

  mlx_stt_server.py --profile --llm-model REPO --log DICTATION_JSONL
      (KELVOR_PROFILE_PATH names the profile file to write)
  mlx_stt_server.py --build-confusions --evidence E --patterns-out S --confusions-out C

The server answers only requests that carry the token the program handed it
in KELVOR_SIDECAR_TOKEN ("Authorization: Bearer <token>"); anything else on
the machine gets 401. Endpoints:

  GET  /health          {"model", "role", "status"}; 503 while the model loads
  POST /transcribe      32-bit little-endian float samples, 16 kHz mono;
                        X-Language and X-Dictionary are percent-encoded UTF-8
  POST /cleanup         {"text", "level", "instruction"?, "dictionary"?}
  GET  /unload          drops the model and ends the process
  GET  /reload-profile  reads the profile file again

Models load through mlx_audio (speech) and mlx_lm (writing); where those
cannot be imported the server still answers, reports the import error and
exits with status 1.
"""

import argparse
import array
import hmac
import json
import os
import sys
import threading
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOKEN_VARIABLE = "KELVOR_SIDECAR_TOKEN"
PROFILE_VARIABLE = "KELVOR_PROFILE_PATH"
MAX_BODY = 600 * 16000 * 4 + 1024  # ten minutes of samples

LEVEL_GUIDE = {
    "light": "Fix punctuation, capitalisation and obvious transcription slips. Keep every word otherwise.",
    "medium": "Fix punctuation and grammar, remove filler words and false starts. Keep the meaning and the voice.",
    "heavy": "Rewrite into clear, well-formed prose. Keep every fact and the speaker's intent.",
    "loop-only": "Remove only words or phrases repeated by mistake. Change nothing else.",
}


def log(message):
    print(message, flush=True)


def fail(message):
    print(message, file=sys.stderr, flush=True)


# ---- Models -------------------------------------------------------------------


class SpeechModel:
    def __init__(self, repo):
        from mlx_audio.stt.utils import load_model  # noqa: import here: the server answers before it

        self.repo = repo
        self.model = load_model(repo)

    def transcribe(self, body, language, dictionary):
        samples = array.array("f")
        samples.frombytes(body)
        if sys.byteorder != "little":
            samples.byteswap()
        try:
            import numpy

            audio = numpy.frombuffer(body, dtype="<f4")
        except ImportError:
            audio = samples
        options = {}
        if language:
            options["language"] = language
        if dictionary:
            options["initial_prompt"] = dictionary
        try:
            result = self.model.generate(audio, **options)
        except TypeError:
            # Models that take no prompt or language are asked plainly.
            result = self.model.generate(audio)
        text = getattr(result, "text", result)
        return text if isinstance(text, str) else str(text)

    def close(self):
        self.model = None


class WritingModel:
    def __init__(self, repo):
        from mlx_lm import generate, load  # noqa: import here: the server answers before it

        self.repo = repo
        self.model, self.tokenizer = load(repo)
        self.generate = generate
        self.profile = ""
        self.reload_profile()

    def reload_profile(self):
        path = os.environ.get(PROFILE_VARIABLE)
        self.profile = ""
        if path:
            try:
                with open(path, encoding="utf-8") as f:
                    self.profile = f.read()[:4000]
            except OSError:
                pass

    def prompt(self, text, level, instruction, dictionary):
        parts = [
            "You clean up dictated text. Answer with the cleaned text only.",
            LEVEL_GUIDE.get(level, LEVEL_GUIDE["medium"]),
        ]
        if instruction:
            parts.append("Style: " + instruction)
        if dictionary:
            parts.append("Spell these words exactly as written: " + dictionary)
        if self.profile:
            parts.append("About the speaker:\n" + self.profile)
        parts.append("Text:\n" + text)
        content = "\n\n".join(parts)
        template = getattr(self.tokenizer, "apply_chat_template", None)
        if template is not None:
            try:
                return template([{"role": "user", "content": content}], tokenize=False, add_generation_prompt=True)
            except Exception:  # a tokenizer without a chat template
                pass
        return content

    def count(self, text):
        try:
            return len(self.tokenizer.encode(text))
        except Exception:
            return 0

    def cleanup(self, text, level, instruction, dictionary):
        prompt = self.prompt(text, level, instruction, dictionary)
        limit = max(64, self.count(text) * 2 + 32)
        answer = self.generate(self.model, self.tokenizer, prompt=prompt, max_tokens=limit)
        answer = answer if isinstance(answer, str) else str(answer)
        return answer.strip(), self.count(prompt), self.count(answer)

    def close(self):
        self.model = None
        self.tokenizer = None


# ---- The server -----------------------------------------------------------------


class State:
    def __init__(self, args, token):
        self.args = args
        self.token = token.encode("utf-8")
        self.role = args.role
        self.repo = args.model if args.role != "cleanup" else args.llm_model
        self.model = None
        self.lock = threading.Lock()
        self.server = None

    def load(self):
        try:
            model = WritingModel(self.repo) if self.role == "cleanup" else SpeechModel(self.repo)
        except BaseException:
            traceback.print_exc()
            sys.stderr.flush()
            os._exit(1)
        with self.lock:
            self.model = model
        log(f"{self.role} model {self.repo} ready on port {self.args.port}")

    def current(self):
        with self.lock:
            return self.model

    def unload(self):
        with self.lock:
            model, self.model = self.model, None
        if model is not None:
            model.close()
        log(f"{self.role} model {self.repo} unloaded")
        self.server.shutdown()


def header_text(value):
    """A header value as the program sends it: percent-encoded UTF-8."""
    if value is None:
        return None
    return urllib.parse.unquote(value, encoding="utf-8", errors="replace")


class Handler(BaseHTTPRequestHandler):
    server_version = "kelvor-sidecar"
    protocol_version = "HTTP/1.1"

    @property
    def state(self):
        return self.server.state

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def answer(self, status, payload):
        body = json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def authorised(self):
        given = self.headers.get("Authorization", "")
        if given.startswith("Bearer ") and hmac.compare_digest(given[7:].encode("utf-8"), self.state.token):
            return True
        # Drain the body so that the connection stays usable for the answer.
        self.read_body(MAX_BODY)
        self.answer(401, {"error": "unauthorized"})
        return False

    def read_body(self, limit):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            return None
        if length < 0 or length > limit:
            return None
        return self.rfile.read(length) if length else b""

    def do_GET(self):  # noqa: N802 - the base class's name
        if not self.authorised():
            return
        state = self.state
        path = urllib.parse.urlsplit(self.path).path
        if path == "/health":
            ready = state.current() is not None
            model = "" if state.role == "cleanup" else state.repo
            self.answer(200 if ready else 503,
                        {"model": model, "role": state.role, "status": "ready" if ready else "loading"})
        elif path == "/unload":
            self.answer(200, {"status": "unloading"})
            threading.Thread(target=state.unload, daemon=True).start()
        elif path == "/reload-profile":
            model = state.current()
            if isinstance(model, WritingModel):
                model.reload_profile()
            self.answer(200, {"status": "reloaded"})
        else:
            self.answer(404, {"error": "no such endpoint"})

    def do_POST(self):  # noqa: N802 - the base class's name
        if not self.authorised():
            return
        state = self.state
        path = urllib.parse.urlsplit(self.path).path
        body = self.read_body(MAX_BODY)
        if body is None:
            self.answer(413, {"error": "body missing or too large"})
            return
        model = state.current()
        if path == "/transcribe":
            if state.role == "cleanup":
                self.answer(404, {"error": "the clean-up server does not transcribe"})
            elif model is None:
                self.answer(503, {"error": "the model is still loading"})
            elif len(body) % 4:
                self.answer(400, {"error": "the body is not 32-bit samples"})
            else:
                language = header_text(self.headers.get("X-Language"))
                dictionary = header_text(self.headers.get("X-Dictionary"))
                try:
                    text = model.transcribe(body, language, dictionary)
                except Exception as error:
                    traceback.print_exc()
                    self.answer(500, {"error": f"{type(error).__name__}: {error}"})
                    return
                self.answer(200, {"text": text})
        elif path == "/cleanup":
            if state.role != "cleanup":
                self.answer(404, {"error": "only the clean-up server cleans up"})
                return
            if model is None:
                self.answer(503, {"error": "the model is still loading"})
                return
            try:
                request = json.loads(body.decode("utf-8"))
                text = request["text"]
                level = request.get("level", "medium")
                if not isinstance(text, str) or not isinstance(level, str):
                    raise ValueError("text and level must be strings")
            except (ValueError, KeyError, TypeError, UnicodeDecodeError) as error:
                self.answer(400, {"error": f"bad request: {error}"})
                return
            try:
                cleaned, prompt, completion = model.cleanup(
                    text, level, request.get("instruction"), request.get("dictionary"))
            except Exception as error:
                traceback.print_exc()
                self.answer(500, {"error": f"{type(error).__name__}: {error}"})
                return
            self.answer(200, {"text": cleaned, "tokens": {"prompt": prompt, "completion": completion}})
        else:
            self.answer(404, {"error": "no such endpoint"})


def serve(args, token):
    state = State(args, token)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = state
    state.server = server
    log(f"serving {state.role} ({state.repo}) on 127.0.0.1:{args.port}")
    threading.Thread(target=state.load, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


# ---- One-shot runs ---------------------------------------------------------------


def json_lines(path):
    """The values of a file of JSON lines; lines that do not parse are left out."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                yield json.loads(line)
            except ValueError:
                continue


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, path)


# The members of a dictation log record that hold what the user said, best
# first: the text prepared for writing, what landed, the clean-up's output,
# the transcript.
DICTATED_MEMBERS = ("corrected", "typed", "llm_cleaned", "raw")


def dictated_text(entry):
    """What the user dictated in one record of the dictation log, or None.

    A rewrite of a selection ("selection-edit") holds the writing model's
    text, not the user's, and is left out; so are blank dictations."""
    if not isinstance(entry, dict) or entry.get("style") == "selection-edit":
        return None
    for member in DICTATED_MEMBERS:
        text = entry.get(member)
        if isinstance(text, str) and text.strip():
            return text.strip()
    return None


def build_profile(args):
    path = os.environ.get(PROFILE_VARIABLE)
    if not path:
        fail(f"error: {PROFILE_VARIABLE} is not set")
        return 2
    texts = []
    try:
        for entry in json_lines(args.log):
            text = dictated_text(entry)
            if text:
                texts.append(text)
    except OSError as error:
        fail(f"error: cannot read {args.log}: {error}")
        return 1
    if not texts:
        # A profile written from nothing would only describe the prompt.
        fail(f"error: {args.log} holds no dictated text; the profile is left as it is")
        return 1
    model = WritingModel(args.llm_model)
    sample = "\n".join(texts[-200:])[-12000:]
    prompt = ("Describe in a few short lines how this person writes and which names and terms they use, "
              "so that a clean-up of their dictation keeps their voice.\n\n" + sample)
    profile = model.generate(model.model, model.tokenizer, prompt=prompt, max_tokens=400)
    write_atomically(path, str(profile).strip() + "\n")
    log(f"profile written to {path}")
    return 0


def build_confusions(args):
    counts = {}
    try:
        for entry in json_lines(args.evidence):
            if not isinstance(entry, dict):
                continue
            heard, meant = entry.get("heard"), entry.get("meant")
            if isinstance(heard, str) and isinstance(meant, str) and heard.strip() and meant.strip():
                key = (heard.strip(), meant.strip())
                counts[key] = counts.get(key, 0) + 1
    except FileNotFoundError:
        pass
    pairs = sorted(counts.items(), key=lambda item: (-item[1], item[0]))
    confusions = [{"heard": h, "meant": m, "count": n} for (h, m), n in pairs if n >= 2]
    for target, content in ((args.confusions_out, json.dumps(confusions, ensure_ascii=False, indent=1) + "\n"),
                            (args.patterns_out, "".join(f"{c['heard']} -> {c['meant']}\n" for c in confusions))):
        write_atomically(target, content)
    log(f"{len(confusions)} confusions written")
    return 0


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Tovira's local model server")
    parser.add_argument("--port", type=int)
    parser.add_argument("--role", choices=("streaming", "final", "cleanup"))
    parser.add_argument("--model")
    parser.add_argument("--llm-model")
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--log")
    parser.add_argument("--build-confusions", action="store_true")
    parser.add_argument("--evidence")
    parser.add_argument("--patterns-out")
    parser.add_argument("--confusions-out")
    args = parser.parse_args(argv)
    if args.profile:
        if not args.llm_model or not args.log:
            parser.error("--profile needs --llm-model and --log")
    elif args.build_confusions:
        if not (args.evidence and args.patterns_out and args.confusions_out):
            parser.error("--build-confusions needs --evidence, --patterns-out and --confusions-out")
    else:
        if args.port is None or not 0 < args.port < 65536 or args.role is None:
            parser.error("a server needs --port and --role")
        if (args.role == "cleanup") != bool(args.llm_model) or (args.role != "cleanup") != bool(args.model):
            parser.error("--model serves the speech roles, --llm-model the clean-up role")
    return args


def main(argv):
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(line_buffering=True)
    args = parse_args(argv)
    if args.profile:
        return build_profile(args)
    if args.build_confusions:
        return build_confusions(args)
    token = os.environ.pop(TOKEN_VARIABLE, "")
    if not token:
        fail(f"error: {TOKEN_VARIABLE} is not set; refusing to serve without it")
        return 2
    return serve(args, token)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The `python3 -m quarn` command line."""

import argparse
import contextlib
import json
import os
import sys

import _quarn

DEFAULT_MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "models", "default.gguf")


def _flush_c_stdio():
    # The engine prints through C stdio, which buffers apart from sys.stdout.
    try:
        import ctypes

        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):
        pass


@contextlib.contextmanager
def _stdout_to_stderr():
    """Send everything written to file descriptor 1 (the engine's load lines
    included) to standard error, so that standard output carries only the
    command's result."""
    sys.stdout.flush()
    _flush_c_stdio()
    saved = os.dup(1)
    try:
        os.dup2(2, 1)
        yield
    finally:
        _flush_c_stdio()
        os.dup2(saved, 1)
        os.close(saved)


@contextlib.contextmanager
def _redirect_fds(out=None, err=None):
    """Point file descriptors 1 and 2 elsewhere for a while: `out` and `err`
    are descriptors to copy, or "devnull"; None leaves that one alone."""
    sys.stdout.flush()
    sys.stderr.flush()
    _flush_c_stdio()
    saved = {fd: os.dup(fd) for fd, target in ((1, out), (2, err)) if target is not None}
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        for fd, target in ((1, out), (2, err)):
            if target is not None:
                os.dup2(devnull if target == "devnull" else saved.get(target, target), fd)
        yield
    finally:
        _flush_c_stdio()
        for fd, old in saved.items():
            os.dup2(old, fd)
            os.close(old)
        os.close(devnull)


def _cmd_inspect(args):
    sys.stdout.write(_quarn._inspect_gguf(args.model))
    return 0


def _load(path, **options):
    if path == DEFAULT_MODEL and not os.path.exists(path):
        raise RuntimeError(f"the bundled model is missing ({path}); pass --model PATH")
    return _quarn.PyEngine.from_gguf(path, **{k: v for k, v in options.items() if v is not None})


def _cmd_generate(args):
    if args.grammar is not None and args.json:
        raise ValueError("--grammar and --json exclude each other")
    grammar = None
    if args.grammar is not None:
        with open(args.grammar, encoding="utf-8") as f:
            grammar = _quarn.PyGbnfConstraint.from_grammar(f.read())
    elif args.json:
        grammar = _quarn.PyGbnfConstraint.json_mode()
    config = _quarn.PyGenerateConfig(max_tokens=args.max_tokens, stop_strings=args.stop or None, grammar=grammar,
                                     seed=args.seed)
    options = dict(temperature=args.temperature, top_p=args.top_p, top_k=args.top_k,
                   repetition_penalty=args.repetition_penalty, n_ctx=args.n_ctx,
                   use_mmap=False if args.no_mmap else None)
    if args.quiet:
        options["verbose"] = False
    if args.json:
        # Standard output carries the JSON value alone: whatever the engine
        # writes (load lines, echo, metrics box) goes to standard error.
        with _redirect_fds(out=2):
            engine = _load(args.model, **options)
        with _redirect_fds(out=2, err="devnull"):
            text = engine.generate(args.prompt, config)
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
        return 0
    engine = _load(args.model, **options)
    # The engine writes each piece to standard output as it is produced,
    # then the metrics box. Its live speed line (standard error, rewritten
    # after a carriage return) would wipe the text on a terminal, so it is
    # left out here; the box reports the speed.
    with _redirect_fds(err="devnull"):
        text = engine.generate(args.prompt, config)
    if args.quiet:
        sys.stdout.write(text + "\n")
    sys.stdout.flush()
    return 0


def _cmd_tokenize(args):
    with _stdout_to_stderr():
        engine = _load(args.model)
    ids = engine.tokenize(args.text, add_special=not args.no_special)
    print(json.dumps(ids))
    return 0


def _cmd_serve(args):
    if args.model == DEFAULT_MODEL and not os.path.exists(args.model):
        raise RuntimeError(f"the bundled model is missing ({args.model}); pass a MODEL path")
    try:
        from quarn import server
    except ImportError as e:
        raise RuntimeError(f"serve needs FastAPI and uvicorn (Debian: python3-fastapi python3-uvicorn): {e}") from e
    return server.serve(args)


def _positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _port(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text}")
    return value


def _non_negative_int(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def build_parser():
    p = argparse.ArgumentParser(prog="python3 -m quarn", description="quarn: LLM inference from GGUF files")
    p.add_argument("--version", action="version", version=_quarn.__version__)
    sub = p.add_subparsers(dest="command", required=True)

    sp = sub.add_parser("inspect", help="print a GGUF file's metadata, derived configuration and tensor table")
    sp.add_argument("model", help="path of a GGUF file")
    sp.set_defaults(func=_cmd_inspect)

    sp = sub.add_parser(
        "generate",
        help="generate a completion of PROMPT, streaming the text as it comes",
        description="Generate a completion of PROMPT. The text is written to standard output as it is "
        "produced, followed by the metrics box; load lines come first.")
    sp.add_argument("prompt", metavar="PROMPT", help="the prompt text")
    sp.add_argument("--model", metavar="PATH", default=DEFAULT_MODEL,
                    help="GGUF model file (default: the model bundled with the package)")
    sp.add_argument("--temperature", type=float, metavar="T",
                    help="sampling temperature; 0 picks the most likely token (default 0.7)")
    sp.add_argument("--top-p", type=float, metavar="P",
                    help="nucleus sampling threshold; 1 disables it (default 0.9)")
    sp.add_argument("--top-k", type=_non_negative_int, metavar="K",
                    help="keep only the K most likely tokens; 0 disables it (default 40)")
    sp.add_argument("--repetition-penalty", type=float, metavar="R",
                    help="penalty on tokens already in the context; 1 means none (default 1.1)")
    sp.add_argument("--max-tokens", type=_non_negative_int, default=512, metavar="N",
                    help="generate at most N tokens (default 512)")
    sp.add_argument("--stop", action="append", metavar="TEXT",
                    help="end generation when the output reaches TEXT (may be repeated)")
    sp.add_argument("--grammar", metavar="FILE", help="constrain the output to the GBNF grammar in FILE")
    sp.add_argument("--json", action="store_true",
                    help="constrain the output to one JSON value and print only that value on standard output")
    sp.add_argument("--n-ctx", type=_non_negative_int, metavar="N",
                    help="context window in tokens (default: the model's trained context length)")
    sp.add_argument("--seed", type=_non_negative_int, metavar="S", help="seed for reproducible sampling")
    sp.add_argument("--no-mmap", action="store_true",
                    help="read the weights into memory at load instead of mapping the file")
    sp.add_argument("-q", "--quiet", action="store_true",
                    help="print only the generated text (no load lines, no metrics)")
    sp.set_defaults(func=_cmd_generate)

    sp = sub.add_parser(
        "tokenize", help="print the token ids of TEXT as a JSON list",
        description="Encode TEXT with MODEL's tokenizer and print the ids as a JSON list on standard "
        "output (load lines go to standard error).")
    sp.add_argument("model", metavar="MODEL", help="GGUF file (a vocabulary-only file is enough)")
    sp.add_argument("text", metavar="TEXT", help="the text to encode")
    sp.add_argument("--no-special", action="store_true",
                    help="do not add the beginning-of-sequence token")
    sp.set_defaults(func=_cmd_tokenize)

    sp = sub.add_parser(
        "serve", help="serve MODEL over an OpenAI-compatible HTTP API",
        description="Serve MODEL over HTTP: GET /health, GET /v1/models, POST /v1/completions and "
        "POST /v1/chat/completions, as the OpenAI API defines them.")
    sp.add_argument("model", metavar="MODEL", nargs="?", default=DEFAULT_MODEL,
                    help="GGUF model file (default: the model bundled with the package)")
    sp.add_argument("--host", default="127.0.0.1",
                    help="address to listen on (default 127.0.0.1: this machine only)")
    sp.add_argument("--port", type=_port, default=8080, help="port to listen on (default 8080)")
    sp.add_argument("--api-key", metavar="KEY",
                    help="require 'Authorization: Bearer KEY' on every endpoint but /health "
                    "(also read from QUARN_API_KEY, which keeps it out of the process list)")
    sp.add_argument("--n-ctx", type=_non_negative_int, metavar="N",
                    help="context window in tokens (default: the model's trained context length)")
    sp.add_argument("--parallel", type=_positive_int, default=4, metavar="N",
                    help="decode up to N requests together in one engine (N slots, one copy of the weights; "
                    "default 4; 1: one request at a time)")
    sp.add_argument("--queue", type=_non_negative_int, default=64, metavar="N",
                    help="at most N requests wait for a slot; more are answered 503 (default 64)")
    sp.add_argument("--max-request-bytes", type=_positive_int, default=4 << 20, metavar="N",
                    help="largest request body accepted (default 4 MiB)")
    sp.add_argument("--alias", metavar="NAME", help="model id reported by the API (default: the file's name)")
    sp.add_argument("--seed", type=_non_negative_int, metavar="S",
                    help="seed of the engines' generators (requests can pass their own 'seed')")
    sp.add_argument("--log-level", default="info", choices=["critical", "error", "warning", "info", "debug"],
                    help="uvicorn's log level (default info)")
    sp.add_argument("--shutdown-grace", type=float, default=5.0, metavar="SECONDS",
                    help="on SIGTERM or Ctrl-C, stop accepting and give running requests this long to finish; "
                    "streams still running then end with an error event (default 5)")
    sp.add_argument("--max-connections", type=_positive_int, default=256, metavar="N",
                    help="at most N open connections; more are answered 503 and closed (default 256)")
    sp.add_argument("--no-mmap", action="store_true",
                    help="read the weights into memory at load instead of mapping the file")
    sp.set_defaults(func=_cmd_serve)
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return args.func(args)
    except (RuntimeError, ValueError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1


#!/usr/bin/python3
"""Tool calls that parse and validate, per template family and mode, over
seeds: the table behind "every completed call is valid".

    QUARN_BUILD_DIR=build PYTHONPATH=python:build/python \\
        /usr/bin/python3 bench/tool_calls_table.py [--seeds 20] [--max-tokens 160] [--shared ../shared]

For each real template of SHARED/templates (on a small random-weight model
with a matching vocabulary) and each mode -- `required`, a named function,
`auto` once the trigger is written, parallel calls, a streamed call -- it
counts the answers whose calls were completed within max_tokens and, of
those, the calls that parse as JSON and validate against their tool's
schema (jsonschema). Prints a Markdown table.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import jsonschema

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import test_tools as t  # noqa: E402
from quarn import Engine  # noqa: E402

MODES = ["required", "named", "auto", "parallel", "streamed"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--max-tokens", type=int, default=160)
    ap.add_argument("--shared", default=str(HERE.parent.parent / "shared"))
    ap.add_argument("--build", default=os.environ.get("QUARN_BUILD_DIR", str(HERE.parent / "build")))
    args = ap.parse_args()
    shared = pathlib.Path(args.shared)
    tool = pathlib.Path(args.build) / "tools" / "quarn-random-model"
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for template, vocab, family, _ in t.TEMPLATES:
            if template == "google-gemma-2-2b-it":
                continue  # the generic family again, on a template without a system role
            path = pathlib.Path(tmp) / f"{template}.gguf"
            subprocess.run([str(tool), str(path), "--vocab", str(shared / "vocab" / f"ggml-vocab-{vocab}.gguf"),
                            "--arch", "qwen2", "--hidden", "32", "--layers", "1", "--heads", "2", "--kv-heads", "1",
                            "--ffn", "64", "--seed", "3", "--tied", "--chat-template",
                            str(shared / "templates" / f"{template}.jinja")], check=True, capture_output=True)
            e = Engine.from_gguf(str(path), verbose=False)
            cells = []
            for mode in MODES:
                completed = valid = calls = replies = 0
                for seed in range(args.seeds):
                    r, _ = t.run_mode(e, mode, seed, stream=mode == "streamed", max_tokens=args.max_tokens)
                    if r.finish_reason == "tool_calls":
                        completed += 1
                        for c in r.tool_calls:
                            calls += 1
                            try:
                                jsonschema.validate(json.loads(c["function"]["arguments"]),
                                                    t.SCHEMAS[c["function"]["name"]])
                                valid += 1
                            except (ValueError, jsonschema.ValidationError, KeyError):
                                pass
                    elif not r.tool_calls and r.raw_text.startswith('{"response"'):
                        replies += 1
                pct = f"{100 * valid / calls:.0f}%" if calls else "-"
                cell = f"{completed}/{args.seeds} answers, {valid}/{calls} calls valid ({pct})"
                if replies:
                    cell += f", {replies} replies"
                cells.append(cell)
                print(f"{family} {template} {mode}: {cell}", file=sys.stderr, flush=True)
            rows.append((f"{family} ({template})", cells))
    print("| family (template) | " + " | ".join(MODES) + " |")
    print("|---|" + "---|" * len(MODES))
    for name, cells in rows:
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()

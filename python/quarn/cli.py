"""The `python3 -m quarn` command line."""

import argparse
import sys

import _quarn


def _cmd_inspect(args):
    sys.stdout.write(_quarn._inspect_gguf(args.model))
    return 0


def build_parser():
    p = argparse.ArgumentParser(prog="python3 -m quarn", description="quarn: LLM inference from GGUF files")
    p.add_argument("--version", action="version", version=_quarn.__version__)
    sub = p.add_subparsers(dest="command", required=True)
    sp = sub.add_parser("inspect", help="print a GGUF file's metadata, derived configuration and tensor table")
    sp.add_argument("model", help="path of a GGUF file")
    sp.set_defaults(func=_cmd_inspect)
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return args.func(args)
    except (RuntimeError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1

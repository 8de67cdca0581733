#!/usr/bin/python3
"""Greedy agreement with the reference engine, per family and weight type.

    /usr/bin/python3 tools/greedy_agreement.py [--families a,b] [--types Q8_0,Q4_K_M]
        [--workdir DIR] [--quarn build/tools/quarn-generate] [--steps 32]

Uses the random-weight files of tools/logit_accuracy.py (same families, same
seed, same workdir layout, so a shared --workdir reuses them). For each file
and prompt both engines generate greedily (f32 caches; the reference without
its flash-attention path); a case agrees when the generated ids are the same
up to the first step where the reference's own top-2 margin is below 0.05
(past such a near tie either choice is right). Cases whose first step is
already such a tie are counted apart. --reference-self compares the
reference's flash-attention path with its plain path instead (how often the
reference parts from itself on the same file). A measuring tool only.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import logit_accuracy as la  # noqa: E402

PROMPTS = [
    "Once upon a time",
    "The quick brown fox jumps over the lazy dog.",
    "In 1987 the price of bread was",
    "def fibonacci(n):\n    return",
]
MARGIN = 0.05


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--families")
    ap.add_argument("--types", default="F32,Q8_0,Q4_K_M")
    ap.add_argument("--workdir")
    ap.add_argument("--quarn", default=os.path.join(HERE, "..", "build", "tools", "quarn-generate"))
    ap.add_argument("--fixture", default=None)
    ap.add_argument("--vocab-dir", default="/work/shared/vocab")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--steps", type=int, default=32)
    ap.add_argument("--json", help="write the cases here")
    ap.add_argument("--reference-self", action="store_true",
                    help="compare the reference's flash-attention path with its plain path instead of this engine")
    args = ap.parse_args()
    if args.fixture is None:
        args.fixture = os.path.join(os.path.dirname(args.quarn), "quarn-fixture-model")
    wd = args.workdir or tempfile.mkdtemp(prefix="quarn-greedy-")
    fams = args.families.split(",") if args.families else [f for f, _ in la.FAMILIES]
    types = args.types.split(",")
    qnames = {t[0]: t for t in la.TYPES}
    cases, summary = [], []
    for family, how in la.FAMILIES:
        if family not in fams:
            continue
        fd = os.path.join(wd, family)
        os.makedirs(fd, exist_ok=True)
        base = os.path.join(fd, "base-f32.gguf")
        if not os.path.exists(base):
            la.write_base(family, how, base, args.seed, args)
        for t in types:
            _, qname, pure = qnames[t]
            path = base if qname is None else os.path.join(fd, "m-%s.gguf" % t.lower())
            if qname is not None and not os.path.exists(path):
                la.run([la.ORACLE, "quantize", base, path, qname] + (["--pure"] if pure else []))
            agree = part = tie = 0
            for pi, prompt in enumerate(PROMPTS):
                pf = os.path.join(fd, "prompt.txt")
                with open(pf, "w") as f:
                    f.write(prompt)
                ref = json.loads(la.run([la.ORACLE, "generate", path, "--prompt-file", pf, "--n", str(args.steps),
                                         "--kv", "f32", "--fa", "off", "--topk", "2", "--threads", "2"]))
                if args.reference_self:
                    ours = json.loads(la.run([la.ORACLE, "generate", path, "--prompt-file", pf, "--n",
                                              str(args.steps), "--kv", "f32", "--fa", "on", "--threads", "2"]))
                else:
                    out = subprocess.run([args.quarn, path, prompt, "--n", str(args.steps), "--json", "--kv", "f32"],
                                         capture_output=True, text=True, check=True).stdout
                    # the load report comes first; the JSON is the last line
                    ours = json.loads([ln for ln in out.splitlines() if ln.startswith("{")][-1])
                clear = next((i for i, s in enumerate(ref["steps"]) if s["margin"] < MARGIN), len(ref["steps"]))
                same = ours["prompt_ids"] == ref["prompt_ids"] and ours["ids"][:clear] == ref["ids"][:clear]
                first = next((i for i in range(clear) if i >= len(ours["ids"]) or ours["ids"][i] != ref["ids"][i]),
                             None)
                if clear == 0:
                    tie += 1
                elif same:
                    agree += 1
                else:
                    part += 1
                cases.append(dict(family=family, type=t, prompt=pi, clear=clear, agree=same, first_diff=first))
            summary.append((family, t, agree, part, tie))
            print("%-11s %-7s agree %d, part %d, tie at the first step %d" % (family, t, agree, part, tie),
                  flush=True)
    if args.json:
        json.dump(dict(cases=cases, summary=summary), open(args.json, "w"), indent=1)


if __name__ == "__main__":
    sys.exit(main())

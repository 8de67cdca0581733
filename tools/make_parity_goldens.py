#!/usr/bin/python3
"""Regenerates the greedy-generation parity goldens under tests/golden/parity/.

Run by hand (never by the build or the tests):

    /usr/bin/python3 tools/make_parity_goldens.py --build build [--oracle PATH] [--only NAME,...]

For every fixture it writes the random-weight model with the built
quarn-random-model tool into a temporary folder, runs the reference engine's
greedy generation on each prompt (f32 KV cache, top-5 logits per step) and
stores prompt, prompt ids, generated ids and per-step margin and top logits
in tests/golden/parity/<name>.json. The engine test rebuilds the same model
from the "model" block of the golden and compares.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_DIR = os.path.join(ROOT, "tests", "golden", "parity")
STEPS = 32
TOPK = 5

# One shape for every weight type: K-quants need rows that are multiples of 256.
SHAPE = dict(hidden=256, layers=2, heads=4, kv_heads=2, ffn=512, ctx=2048)
VOCABS = [
    # (name prefix, arch, vocab file, seed)
    ("llama-spm", "llama", "ggml-vocab-llama-spm.gguf", 11),
    ("llama-bpe", "llama", "ggml-vocab-llama-bpe.gguf", 12),
    ("qwen2", "qwen2", "ggml-vocab-qwen2.gguf", 13),
]
TYPES = ["F32", "F16", "Q8_0", "Q4_K", "Q4_0"]

PARAGRAPH = (
    "The river bends twice before it reaches the old mill, and in spring the water rises "
    "high enough to turn the wheel again. Children from the village gather on the bridge "
    "to count the boats, while their grandparents argue about the weather, the price of "
    "bread in 1987, and whether the café on the corner still serves the best coffee. "
)
PROMPTS = [
    "Once upon a time",
    "The quick brown fox jumps over the lazy dog. 12345 + 678 = 13023; naïve café, 日本語 🙂!",
    # long enough for chunked prefill (> 1024 ids in every vocabulary)
    PARAGRAPH * 16,
]
# A fourth prompt per vocabulary is cut from the paragraph so that the context
# is exactly 513 ids (see exact_prompt).


def exact_prompt(oracle, model, tmp, n_ids):
    """A prefix of the repeated paragraph whose context (BOS included when the
    vocabulary adds one) is exactly n_ids long: the smallest chunked prefill."""
    words = (PARAGRAPH * 12).split(" ")
    texts = [" ".join(words[:k]) for k in range(1, len(words) + 1)]
    texts += [t + " a" * j for t in texts for j in (1, 2, 3)]
    jl = os.path.join(tmp, "texts.jsonl")
    with open(jl, "w", encoding="utf-8") as f:
        for t in texts:
            f.write(json.dumps(t) + "\n")
    out = json.loads(run([oracle, "tokenize", model, "--jsonl", jl]))
    for r in out["results"]:
        if r["n_tokens"] == n_ids:
            return texts[r["index"]]
    sys.exit("no prompt of exactly %d ids for %s" % (n_ids, model))


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr.decode(errors="replace")))
    return r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder with tools/quarn-random-model")
    ap.add_argument("--oracle", default=os.path.expanduser("~/.cache/quarn-oracle/bin/oracle"))
    ap.add_argument("--vocab-dir", default=os.path.join(os.path.dirname(ROOT), "shared", "vocab"))
    ap.add_argument("--only", default="", help="comma-separated fixture names")
    args = ap.parse_args()
    writer = os.path.join(args.build, "tools", "quarn-random-model")
    only = set(filter(None, args.only.split(",")))
    os.makedirs(OUT_DIR, exist_ok=True)
    exact = {}
    with tempfile.TemporaryDirectory(prefix="quarn-parity-") as tmp:
        for prefix, arch, vocab, seed in VOCABS:
            for t in TYPES:
                name = "%s-%s" % (prefix, t.lower())
                if only and name not in only:
                    continue
                model = dict(arch=arch, vocab=vocab, type=t, seed=seed, tied=False, **SHAPE)
                path = os.path.join(tmp, name + ".gguf")
                cmd = [writer, path, "--vocab", os.path.join(args.vocab_dir, vocab), "--arch", arch, "--type", t,
                       "--seed", str(seed)]
                for k in ("hidden", "layers", "heads", "ffn", "ctx"):
                    cmd += ["--" + k, str(SHAPE[k])]
                cmd += ["--kv-heads", str(SHAPE["kv_heads"])]
                run(cmd)
                cases = []
                if prefix not in exact:
                    exact[prefix] = exact_prompt(args.oracle, path, tmp, 513)
                for prompt in PROMPTS + [exact[prefix]]:
                    pf = os.path.join(tmp, "prompt.txt")
                    with open(pf, "w", encoding="utf-8") as f:
                        f.write(prompt)
                    out = json.loads(run([args.oracle, "generate", path, "--prompt-file", pf, "--n", str(STEPS),
                                          "--kv", "f32", "--topk", str(TOPK), "--threads", "2"]))
                    steps = [dict(margin=round(s["margin"], 6), top=[[i, round(l, 6)] for i, l in s["top"]])
                             for s in out["steps"]]
                    cases.append(dict(prompt=prompt, prompt_ids=out["prompt_ids"], ids=out["ids"],
                                      stop_reason=out["stop_reason"], steps=steps))
                    print("%-16s %5d prompt ids, %2d generated (%s), min margin %.4f" % (
                        name, len(out["prompt_ids"]), len(out["ids"]), out["stop_reason"],
                        min((s["margin"] for s in steps), default=0)))
                doc = dict(model=model, steps=STEPS, cases=cases)
                with open(os.path.join(OUT_DIR, name + ".json"), "w", encoding="utf-8") as f:
                    f.write(dump(doc))
                os.remove(path)


def dump(doc):
    """JSON with one step per line: small diffs, still easy to read."""
    lines = ["{", '  "model": %s,' % json.dumps(doc["model"], ensure_ascii=False),
             '  "steps": %d,' % doc["steps"], '  "cases": [']
    for ci, c in enumerate(doc["cases"]):
        lines.append("    {")
        lines.append('      "prompt": %s,' % json.dumps(c["prompt"], ensure_ascii=False))
        lines.append('      "prompt_ids": %s,' % json.dumps(c["prompt_ids"]))
        lines.append('      "ids": %s,' % json.dumps(c["ids"]))
        lines.append('      "stop_reason": %s,' % json.dumps(c["stop_reason"]))
        lines.append('      "steps": [')
        for si, s in enumerate(c["steps"]):
            lines.append("        %s%s" % (json.dumps(s), "," if si + 1 < len(c["steps"]) else ""))
        lines.append("      ]")
        lines.append("    }%s" % ("," if ci + 1 < len(doc["cases"]) else ""))
    lines.append("  ]")
    lines.append("}")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()

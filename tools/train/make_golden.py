#!/usr/bin/python3
"""Check the bundled default model against the llama.cpp reference runner and write
the greedy-decoding golden file that quarn's own tests compare against.

    /usr/bin/python3 tools/train/make_golden.py [--work-dir /tmp/quarn-train]

Needs the reference runner (ORACLE, default ~/.cache/quarn-oracle/bin/oracle); quarn
itself never does. With --work-dir (the training script's work directory) it also
checks that the reference tokenizer gives the same ids as SentencePiece's own
encoding of every prompt, and that the reference logits of an all-F32 export match
the PyTorch model.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODEL = os.path.join(ROOT, "python", "quarn", "models", "default.gguf")
GOLDEN = os.path.join(ROOT, "tests", "golden", "default_model_greedy.json")
ORACLE = os.environ.get("ORACLE", os.path.expanduser("~/.cache/quarn-oracle/bin/oracle"))
N_PREDICT = 32

PROMPTS = [
    "Once upon a time",
    "The meaning of life is",
    "A good programmer",
    "Money is",
    "The secret of",
]

# Extra texts for the tokenizer comparison only.
TOKENIZER_TEXTS = PROMPTS + [
    "", " ", "x", "Hello world",
    "  two  spaces,\ta tab and\na newline",
    "Numbers 12345 and 3.14159!",
    "caf\u00e9 na\u00efve \u2014 \u201cquotes\u201d \u65e5\u672c\u8a9e \U0001F642",
    "<s> and </s> as text",
    "He said, \"Don't panic.\" -- Douglas Adams",
]


def oracle(*args):
    r = subprocess.run([ORACLE, *args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"oracle {' '.join(args[:2])} failed: {r.stderr.strip()}")
    return json.loads(r.stdout)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def check_tokenizer(work_dir):
    import sentencepiece as spm

    sp = spm.SentencePieceProcessor(model_file=os.path.join(work_dir, "tokenizer.model"))
    with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
        for t in TOKENIZER_TEXTS:
            f.write(json.dumps(t) + "\n")
        path = f.name
    try:
        res = oracle("tokenize", MODEL, "--jsonl", path)["results"]
    finally:
        os.unlink(path)
    bad = 0
    for text, r in zip(TOKENIZER_TEXTS, res):
        want = [1] + sp.encode(text)
        if r["ids"] != want:
            bad += 1
            print(f"tokenizer MISMATCH {text!r}: oracle {r['ids']} sentencepiece {want}")
    print(f"tokenizer: {len(TOKENIZER_TEXTS) - bad}/{len(TOKENIZER_TEXTS)} texts give the same ids")
    return bad == 0


def check_logits(work_dir):
    import numpy as np
    import torch

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import train_default_model as tdm

    torch.set_num_threads(1)
    ck = torch.load(os.path.join(work_dir, "model.pt"), map_location="cpu")
    model = tdm.build_model(ck["hp"])
    model.load_state_dict(ck["model"])
    model.eval()
    f32 = os.path.join(work_dir, "default-f32.gguf")
    subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "train_default_model.py"),
                    "export", "--work-dir", work_dir, "--out", f32, "--f32"], check=True,
                   stdout=subprocess.DEVNULL)
    ids = oracle("tokenize", MODEL, "The meaning of life is that nobody knows what it is.")["ids"]
    ok = True
    for path, tol in ((f32, 2e-3), (MODEL, 0.5)):
        out = os.path.join(work_dir, "logits.f32")
        oracle("logits", path, "--ids", ",".join(map(str, ids)), "--all", "--kv", "f32", "--out", out)
        lo = np.fromfile(out, "<f4").reshape(len(ids), -1)
        with torch.no_grad():
            lt = model(torch.tensor([ids])).numpy()[0]
        diff = float(np.abs(lo - lt).max())
        agree = int((lo.argmax(1) == lt.argmax(1)).sum())
        print(f"logits {os.path.basename(path)}: max |oracle - torch| {diff:.2e} "
              f"(logit std {lt.std():.2f}), argmax agree {agree}/{len(ids)}")
        ok &= diff < tol
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--work-dir", help="training work directory, for the extra checks")
    args = ap.parse_args()

    ok = True
    if args.work_dir:
        ok &= check_tokenizer(args.work_dir)
        ok &= check_logits(args.work_dir)

    cases = []
    for prompt in PROMPTS:
        g = oracle("generate", MODEL, prompt, "--n", str(N_PREDICT), "--kv", "f32", "--topk", "2")
        cases.append({
            "prompt": prompt,
            "prompt_ids": g["prompt_ids"],
            "ids": g["ids"],
            "text": g["text"],
            "stop_reason": g["stop_reason"],
            "margins": [round(s["margin"], 4) for s in g["steps"]],
        })
        print(f"{prompt!r} -> {g['text']!r} [{g['stop_reason']}]")
    golden = {
        "model": "python/quarn/models/default.gguf",
        "sha256": sha256(MODEL),
        "reference": "llama.cpp greedy argmax: oracle generate PROMPT --n 32 --kv f32 "
                     "(prompt tokenized with BOS; text is the generated part only)",
        "notes": "ids are the generated ids; when stop_reason is eog the last one is the end "
                 "id 2. margins[i] is the top-1 minus top-2 logit at step i: compare ids "
                 "exactly only where the margin is well above the engine's logit error.",
        "n_predict": N_PREDICT,
        "cases": cases,
    }
    os.makedirs(os.path.dirname(GOLDEN), exist_ok=True)
    text = json.dumps(golden, indent=1, ensure_ascii=False)
    # One line per number list keeps the file short and readable.
    text = re.sub(r"\[\s*([-0-9.,\s]*?)\s*\]",
                  lambda m: "[" + ", ".join(x.strip() for x in m.group(1).split(",") if x.strip()) + "]",
                  text)
    with open(GOLDEN, "w", encoding="utf-8") as f:
        f.write(text + "\n")
    print(f"wrote {GOLDEN}")
    if not ok:
        sys.exit("some checks failed")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Embedding speed of quarn next to the reference engine.

    /usr/bin/python3 bench/embed_vs_reference.py [--build build] [--work build/embed_vs_reference] \
        [--threads 2] [--reps 3] [--types f16,q8_0]

A bert-base-shaped random-weight file (12 layers, 768 wide, 12 heads, ffn
3072, 512 positions, the bge vocabulary; made once with the oracle's
make_model.py, Q8_0 by `oracle quantize`; kept in the work folder). Two
loads: 256 texts of about 32 tokens (the oracle's embed_texts64.json four
times over) and 32 texts of about 512 tokens (those texts joined and cut to
510 word-piece tokens). Each repetition runs quarn (Engine.embed over all
texts, in-process, after one warm-up call) and then `oracle embed --bench`
(one warm-up call, then one timed pass), alternating; the table gives the
median texts per second and the ratio quarn / reference.

The reference runner is a development aid only: nothing in the project's
build or tests needs it.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.path.join(os.path.dirname(ROOT), "shared")
ORACLE_HOME = os.environ.get("ORACLE_HOME", os.path.expanduser("~/.cache/quarn-oracle"))


def sh(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr))
    return r.stdout


def quarn_rate(engine, texts, reps_done):
    t0 = time.perf_counter()
    engine.embed(texts)
    return len(texts) / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--work", default=None)
    ap.add_argument("--oracle", default=os.path.join(ORACLE_HOME, "bin", "oracle"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--types", default="f16,q8_0")
    args = ap.parse_args()
    work = args.work or os.path.join(args.build, "embed_vs_reference")
    os.makedirs(work, exist_ok=True)
    os.environ["QUARN_THREADS"] = str(args.threads)
    sys.path.insert(0, os.path.join(args.build, "python"))
    import quarn

    f16 = os.path.join(work, "bertbase-f16.gguf")
    if not os.path.exists(f16):
        sh(["/usr/bin/python3", os.path.join(SHARED, "oracle", "make_model.py"), f16, "--arch", "bert",
            "--preset", "bertbase", "--dtype", "f16"])
    paths = {"f16": f16}
    for t in args.types.split(","):
        if t == "f16":
            continue
        p = os.path.join(work, "bertbase-%s.gguf" % t)
        if not os.path.exists(p):
            sh([args.oracle, "quantize", f16, p, t.upper(), "--threads", str(args.threads)])
        paths[t] = p

    with open(os.path.join(SHARED, "oracle", "embed_texts64.json"), encoding="utf-8") as f:
        base = json.load(f)
    probe = quarn.Engine.from_gguf(f16, verbose=False)
    # Long texts: the short ones joined, cut at 510 word pieces (512 with [CLS] and [SEP]).
    words = " ".join(base * 4).split()
    long_texts, start = [], 0
    for k in range(32):
        lo, hi = 1, 600
        while lo < hi:  # the most words that stay within 510 pieces
            mid = (lo + hi + 1) // 2
            if len(probe.tokenize(" ".join(words[start:start + mid]))) <= 512:
                lo = mid
            else:
                hi = mid - 1
        long_texts.append(" ".join(words[start:start + lo]))
        start = (start + lo) % (len(words) - 700)
    del probe
    loads = [("256 x ~32 tok", base * 4, base, 4, 512), ("32 x ~512 tok", long_texts, long_texts, 1, 512)]

    load = os.getloadavg()[0]
    print("machine load before: %.2f" % load, flush=True)
    rows = []
    for t, path in paths.items():
        engine = quarn.Engine.from_gguf(path, verbose=False)
        for label, texts, oracle_texts, copies, batch in loads:
            tf = os.path.join(work, "texts-%d.json" % len(oracle_texts))
            with open(tf, "w", encoding="utf-8") as f:
                json.dump(oracle_texts, f)
            ntok = sum(len(engine.tokenize(x)) for x in texts)
            engine.embed(texts[:16])  # warm-up
            q, o = [], []
            for _ in range(args.reps):
                q.append(quarn_rate(engine, texts, len(q)))
                out = json.loads(sh([args.oracle, "embed", path, tf, "--bench", str(copies), "--reps", "1",
                                     "--threads", str(args.threads), "--batch", str(batch)]))
                o.append(out["bench"]["texts_per_s_median"])
            qm, om = statistics.median(q), statistics.median(o)
            rows.append((t, label, ntok / len(texts), qm, om, qm / om))
            print("%-5s %-14s quarn %7.2f texts/s  reference %7.2f texts/s  ratio %.2f" % (t, label, qm, om, qm / om),
                  flush=True)
        del engine
    print("machine load after: %.2f" % os.getloadavg()[0])
    print()
    print("| type | texts | mean tokens | quarn texts/s | reference texts/s | ratio |")
    print("|---|---|---|---|---|---|")
    for t, label, mt, qm, om, r in rows:
        print("| %s | %s | %.0f | %.2f | %.2f | %.2fx |" % (t.upper(), label, mt, qm, om, r))


if __name__ == "__main__":
    main()

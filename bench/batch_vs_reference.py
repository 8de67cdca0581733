#!/usr/bin/python3
"""Batched decode: N sequences decoded together, quarn next to the reference.

    /usr/bin/python3 bench/batch_vs_reference.py [--build build] [--threads 2] [--reps 3] \
        [--seqs 1,2,4,8,16] [--types q4_k_m,q8_0] [--prompt-tokens 128] [--gen 64] [--plot FILE]

For each model type and each N, runs `quarn-bench --parallel N` (N prompts of
P ids prefilled one by one, then G steps each carrying the next greedy token
of every sequence) and the reference's own `oracle parallel` (the same work
in one llama_decode call per step, its server's slots), one run of each
engine in turn, REPS times, and prints the medians of the aggregate decode
rate (N * G tokens over the G steps), the ratio quarn / reference and each
engine's scaling (its aggregate at N over its aggregate at 1). The models are
the TinyLlama-1.1B-shaped random-weight files of bench/vs_reference.py (made
in BUILD/vs_reference when missing). With matplotlib at hand, a plot of the
aggregate rate against N for both engines goes to --plot.

The reference runner is a development aid only: nothing in the project's
build or tests needs it.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vs_reference import PRESETS, SHARED, last_json, load, median, sh  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--oracle", default=os.path.expanduser("~/.cache/quarn-oracle/bin/oracle"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seqs", default="1,2,4,8,16")
    ap.add_argument("--types", default="q4_k_m,q8_0")
    ap.add_argument("--prompt-tokens", type=int, default=128)
    ap.add_argument("--gen", type=int, default=64)
    ap.add_argument("--plot", default=os.path.join(ROOT, "bench", "batch_decode.png"))
    ap.add_argument("--out", default=None, help="also write the results as JSON here")
    args = ap.parse_args()
    work = os.path.join(args.build, "vs_reference")
    os.makedirs(work, exist_ok=True)
    tool = os.path.join(args.build, "tools", "quarn-bench")
    if not os.path.exists(tool):
        sys.exit("build the quarn-bench tool first (cmake --build %s --target quarn-bench)" % args.build)
    f16 = os.path.join(work, "bench1b-f16.gguf")
    if not os.path.exists(f16):
        print("making %s ..." % f16, file=sys.stderr)
        sh(["/usr/bin/python3", os.path.join(SHARED, "oracle", "make_model.py"), f16, "--dtype", "f16"] +
           PRESETS["bench1b"])
    models = {}
    for t in args.types.split(","):
        path = os.path.join(work, "bench1b-%s.gguf" % t)
        if t != "f16" and not os.path.exists(path):
            print("quantizing to %s ..." % t.upper(), file=sys.stderr)
            sh([args.oracle, "quantize", f16, path, t.upper(), "--threads", str(args.threads)])
        models[t] = path

    env = dict(os.environ, QUARN_THREADS=str(args.threads))
    seqs = [int(n) for n in args.seqs.split(",")]
    common = ["--prompt-tokens", str(args.prompt_tokens), "--gen", str(args.gen), "--reps", "1"]
    load_before = float(load())
    results = {}
    for t, path in models.items():
        for n in seqs:
            q, r = [], []
            for _ in range(args.reps):
                q.append(last_json(sh([tool, path, "--parallel", str(n)] + common, env=env))["decode_tok_s"])
                r.append(json.loads(sh([args.oracle, "parallel", path, "--seqs", str(n), "--threads",
                                        str(args.threads), "--kv", "f16"] + common))["decode_tok_s"])
            results[(t, n)] = (median(q), median(r))
            print("%-7s N=%-3d quarn %8.1f tok/s  reference %8.1f tok/s  (%.2fx)" %
                  (t, n, median(q), median(r), median(q) / median(r)), file=sys.stderr, flush=True)
    load_after = float(load())

    print("\nAggregate decode tokens/s, N sequences of %d prompt ids and %d new tokens each, %d threads, "
          "medians of %d runs (machine load %.2f before, %.2f after)\n" %
          (args.prompt_tokens, args.gen, args.threads, args.reps, load_before, load_after))
    print("| type | N | quarn | reference | quarn / reference | quarn scaling | reference scaling |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for t in models:
        q1, r1 = results[(t, seqs[0])]
        for n in seqs:
            q, r = results[(t, n)]
            print("| %s | %d | %.1f | %.1f | %.2fx | %.2fx | %.2fx |" % (t.upper(), n, q, r, q / r, q / q1, r / r1))
    if args.out:
        with open(args.out, "w") as f:
            json.dump([{"type": t, "seqs": n, "quarn": q, "reference": r} for (t, n), (q, r) in results.items()], f,
                      indent=1)
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(matplotlib is not installed: no plot)", file=sys.stderr)
        return
    fig, ax = plt.subplots(figsize=(6, 4))
    for t in models:
        ax.plot(seqs, [results[(t, n)][0] for n in seqs], marker="o", label="quarn %s" % t.upper())
        ax.plot(seqs, [results[(t, n)][1] for n in seqs], marker="s", linestyle="--", label="reference %s" % t.upper())
    ax.set_xscale("log", base=2)
    ax.set_xticks(seqs)
    ax.set_xticklabels([str(n) for n in seqs])
    ax.set_xlabel("sequences decoded together")
    ax.set_ylabel("aggregate decode tokens/s")
    ax.set_title("1.1B model, %d threads" % args.threads)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(args.plot, dpi=100)
    print("plot: %s" % args.plot, file=sys.stderr)


if __name__ == "__main__":
    main()

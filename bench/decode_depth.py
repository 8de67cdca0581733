#!/usr/bin/python3
"""Decode speed against context depth, and long-prompt processing, for quarn
and the reference engine on the same files.

    /usr/bin/python3 bench/decode_depth.py [--build build] [--work DIR] [--threads 2] [--reps 2] \
        [--types q4_k_m,q8_0] [--depths 0,1024,4096,8192] [--kv f16] [--pp 4096] [--plot FILE]

The model is a random-weight file of the TinyLlama-1.1B shape with a context
of 8448 positions (made once with the oracle's make_model.py and quantized
with `oracle quantize`, kept in the work folder).

quarn: `quarn-bench --depth D --tg N` (a prompt of D ids, then N greedy
tokens; rate = (N - 1) / (last token - first token)).
Reference: `oracle generate --ids <D ids> --n N1` and `--n N2` (its default
f16 cache and flash attention); rate = (N2 - N1) / (t2 - t1) over the wall
times of the two runs, so that loading and the prompt cancel out.
Engines alternate run by run; medians over the repetitions. Prompt
processing: `quarn-bench --pp P` beside `oracle bench --pp P`.

With --plot, writes a PNG of tokens/s against depth for both engines
(Debian's python3-matplotlib). The reference runner is a development aid
only: nothing in the project's build or tests needs it.
"""
import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.path.join(os.path.dirname(ROOT), "shared")
CTX = 8448


def sh(cmd, env=None):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd[:6]), r.stderr.decode(errors="replace")[-2000:]))
    return r.stdout.decode()


def last_json(text):
    for line in reversed(text.strip().splitlines()):
        if line.strip().startswith("{"):
            return json.loads(line)
    return json.loads(text)


def median(v):
    v = sorted(v)
    n = len(v)
    return 0.0 if n == 0 else (v[n // 2] if n % 2 else 0.5 * (v[n // 2 - 1] + v[n // 2]))


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def ref_decode(oracle, path, depth, n1, n2, threads):
    # Ids 1000.. as the prompt (BOS first); the same for both runs.
    ids = ",".join(["1"] + [str(1000 + (i * 37) % 20000) for i in range(max(depth, 1) - 1)])
    times = []
    for n in (n1, n2):
        t0 = time.perf_counter()
        sh([oracle, "generate", path, "--ids", ids, "--n", str(n), "--ignore-eos", "--threads", str(threads),
            "--ctx", str(CTX), "--topk", "1"])
        times.append(time.perf_counter() - t0)
    return (n2 - n1) / (times[1] - times[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--work", default=None, help="folder for the model files (default BUILD/decode_depth)")
    ap.add_argument("--oracle", default=os.path.expanduser("~/.cache/quarn-oracle/bin/oracle"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--types", default="q4_k_m,q8_0")
    ap.add_argument("--depths", default="0,1024,4096,8192")
    ap.add_argument("--tg", type=int, default=64, help="tokens per quarn decode run and reference difference")
    ap.add_argument("--kv", default="f16", help="quarn's cache type")
    ap.add_argument("--pp", type=int, default=4096, help="prompt length of the prompt-processing test (0: none)")
    ap.add_argument("--plot", default=None, help="write a PNG of decode speed against depth here")
    ap.add_argument("--out", default=None, help="also write the results as JSON here")
    args = ap.parse_args()
    work = args.work or os.path.join(args.build, "decode_depth")
    os.makedirs(work, exist_ok=True)
    tool = os.path.join(args.build, "tools", "quarn-bench")
    f16 = os.path.join(work, "bench1b-ctx%d-f16.gguf" % CTX)
    if not os.path.exists(f16):
        print("making %s ..." % f16, file=sys.stderr)
        sh(["/usr/bin/python3", os.path.join(SHARED, "oracle", "make_model.py"), f16, "--dtype", "f16", "--preset",
            "bench1b", "--ctx", str(CTX)])
    env = dict(os.environ, QUARN_THREADS=str(args.threads))
    depths = [int(d) for d in args.depths.split(",")]
    before = loadavg()
    results = []
    for t in args.types.split(","):
        path = os.path.join(work, "bench1b-ctx%d-%s.gguf" % (CTX, t))
        if t != "f16" and not os.path.exists(path):
            print("quantizing to %s ..." % t.upper(), file=sys.stderr)
            sh([args.oracle, "quantize", f16, path, t.upper(), "--threads", str(args.threads)])
        row = dict(type=t, depth={}, pp=None)
        for d in depths:
            q, r, rss = [], [], 0
            for _ in range(args.reps):
                out = last_json(sh([tool, path, "--pp", "0", "--tg", str(args.tg), "--depth", str(d), "--reps", "1",
                                    "--kv", args.kv], env=env))
                q.append(out["tg_tok_s"])
                rss = max(rss, out.get("rss_peak_mb", 0))
                kv_mb, file_mb = out.get("kv_mb", 0), out.get("file_mb", 0)
                r.append(ref_decode(args.oracle, path, d, 8, 8 + args.tg, args.threads))
            row["depth"][d] = dict(quarn=median(q), ref=median(r), quarn_runs=q, ref_runs=r, rss_mb=rss, kv_mb=kv_mb,
                                   file_mb=file_mb)
            print("%s depth %d: quarn %.2f, reference %.2f tok/s" % (t, d, median(q), median(r)), file=sys.stderr)
        if args.pp:
            q, r = [], []
            for _ in range(args.reps):
                out = last_json(sh([tool, path, "--pp", str(args.pp), "--tg", "0", "--reps", "1", "--kv", args.kv],
                                   env=env))
                q.append(out["pp_tok_s"])
                ref = json.loads(sh([args.oracle, "bench", path, "--pp", str(args.pp), "--tg", "0", "--threads",
                                     str(args.threads), "--reps", "1"]))
                r.append(ref["pp%d" % args.pp]["tok_s_median"])
            row["pp"] = dict(quarn=median(q), ref=median(r), quarn_runs=q, ref_runs=r)
        results.append(row)
    after = loadavg()

    print("threads %d, reps %d (median), quarn cache %s, load average %s before / %s after, %s" % (
        args.threads, args.reps, args.kv, before, after, time.strftime("%Y-%m-%d %H:%M")))
    print("| model | depth | quarn tok/s | reference tok/s | ratio |")
    print("|---|---|---|---|---|")
    for row in results:
        for d in depths:
            x = row["depth"][d]
            print("| %s | %d | %.2f | %.2f | %.2f |" % (row["type"].upper(), d, x["quarn"], x["ref"],
                                                         x["quarn"] / x["ref"] if x["ref"] else 0))
    if args.pp:
        print("| model | prompt | quarn tok/s | reference tok/s | ratio |")
        print("|---|---|---|---|---|")
        for row in results:
            x = row["pp"]
            print("| %s | %d | %.1f | %.1f | %.2f |" % (row["type"].upper(), args.pp, x["quarn"], x["ref"],
                                                         x["quarn"] / x["ref"] if x["ref"] else 0))
    print("quarn peak resident memory at the deepest run (budget: file + cache + 100 MB):")
    for row in results:
        x = row["depth"][depths[-1]]
        budget = x["file_mb"] + x["kv_mb"] + 100
        print("  %s: %.0f MB of %.0f MB (file %.0f, cache %.0f)%s" % (
            row["type"].upper(), x["rss_mb"], budget, x["file_mb"], x["kv_mb"], "" if x["rss_mb"] <= budget else "  OVER"))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(dict(threads=args.threads, kv=args.kv, load_before=before, load_after=after, rows=results), f,
                      indent=1)
    if args.plot:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(7, 4))
        for row in results:
            ax.plot(depths, [row["depth"][d]["quarn"] for d in depths], "o-", label="quarn %s" % row["type"].upper())
            ax.plot(depths, [row["depth"][d]["ref"] for d in depths], "s--", label="llama.cpp %s" % row["type"].upper())
        ax.set_xlabel("context depth (positions before the token)")
        ax.set_ylabel("decode tokens/s (%d threads)" % args.threads)
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
        ax.legend()
        fig.tight_layout()
        fig.savefig(args.plot, dpi=110)
        print("plot written to %s" % args.plot)


if __name__ == "__main__":
    main()

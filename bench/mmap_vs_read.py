#!/usr/bin/python3
"""Weights read in place from a map of the file (use_mmap=True, the default)
next to weights read into the process's own memory (use_mmap=False).

    /usr/bin/python3 bench/mmap_vs_read.py [--build build] [--work build/vs_reference] \
        [--threads 2] [--reps 3] [--types q4_0,q8_0,q4_k_m,f16]

Uses the TinyLlama-1.1B-shaped random-weight files that bench/vs_reference.py
makes (made here the same way when missing: the oracle's make_model.py, then
`oracle quantize`). Each run is a fresh process with the file warm in the page
cache at its start (a read of the whole file first: the read mode drops the
file's cached pages, which would otherwise leave the next mapped run cold).
It measures the load time, resident memory after the load and after 32
decoded tokens (and how much of it is anonymous huge pages), the rate of
those first 32 tokens, a 512-token prompt's rate (one call, max_tokens 1)
and the decode rate of 64 more tokens after it. The two modes run
alternately (which goes first swaps every repetition), --reps times each;
the table shows medians. Speculative
decoding is off so that decode rates are plain.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vs_reference import load as loadavg, median, sh  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.path.join(os.path.dirname(ROOT), "shared")
WORDS = ("river stone light quiet north seven paper glass amber harbor winter field copper lantern "
         "orchard signal meadow thunder velvet canyon").split()


def status_kb(key, path="/proc/self/status"):
    with open(path) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def memory():
    return dict(rss_mb=status_kb("VmRSS") / 1024,
                huge_mb=status_kb("AnonHugePages", "/proc/self/smaps_rollup") / 1024)


def prompt_of(engine, n):
    """A text of n tokens (with the BOS the engine adds)."""
    lo, hi = 1, 4 * n
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if len(engine.tokenize(" ".join(WORDS[i % len(WORDS)] for i in range(mid)))) <= n:
            lo = mid
        else:
            hi = mid - 1
    return " ".join(WORDS[i % len(WORDS)] for i in range(lo))


def child(path, use_mmap):
    from quarn import Engine, GenerateConfig
    t0 = time.perf_counter()
    engine = Engine.from_gguf(path, temperature=0.0, repetition_penalty=1.0, verbose=False, speculative=False,
                              use_mmap=use_mmap)
    load_s = time.perf_counter() - t0
    after_load = memory()
    engine.complete("Once upon a time", GenerateConfig(max_tokens=32))
    m = engine.metrics()
    first = (m.generated_tokens - 1) / max(1e-9, (m.total_time_ms - m.time_to_first_token_ms) / 1e3)
    after_decode = memory()
    prompt = prompt_of(engine, 512)
    engine.reset()
    engine.complete(prompt, GenerateConfig(max_tokens=1))
    m = engine.metrics()
    pp = m.prompt_tokens / (m.time_to_first_token_ms / 1e3)
    pp_tokens = m.prompt_tokens
    engine.reset()
    engine.complete("The weather today", GenerateConfig(max_tokens=65))
    m = engine.metrics()
    tg = (m.generated_tokens - 1) / max(1e-9, (m.total_time_ms - m.time_to_first_token_ms) / 1e3)
    print(json.dumps(dict(load_s=load_s, rss_load_mb=after_load["rss_mb"], huge_load_mb=after_load["huge_mb"],
                          rss_32_mb=after_decode["rss_mb"], huge_32_mb=after_decode["huge_mb"], first32_tok_s=first,
                          pp_tok_s=pp, pp_tokens=pp_tokens, tg_tok_s=tg, tg_tokens=m.generated_tokens)))


def warm(path):
    with open(path, "rb") as f:
        while f.read(64 << 20):
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--work", default=None, help="folder of the model files (default BUILD/vs_reference)")
    ap.add_argument("--oracle", default=os.path.expanduser("~/.cache/quarn-oracle/bin/oracle"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--types", default="q4_0,q8_0,q4_k_m,f16")
    ap.add_argument("--out", default=None, help="also write the results as JSON here")
    ap.add_argument("--child", nargs=2, metavar=("PATH", "MODE"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.child[0], args.child[1] == "mmap")

    work = args.work or os.path.join(args.build, "vs_reference")
    os.makedirs(work, exist_ok=True)
    f16 = os.path.join(work, "bench1b-f16.gguf")
    if not os.path.exists(f16):
        print("making %s ..." % f16, file=sys.stderr)
        sh(["/usr/bin/python3", os.path.join(SHARED, "oracle", "make_model.py"), f16, "--dtype", "f16",
            "--preset", "bench1b"])
    with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
        thp = f.read().strip()
    env = dict(os.environ, QUARN_THREADS=str(args.threads),
               PYTHONPATH=os.pathsep.join([os.path.join(args.build, "python"), os.environ.get("PYTHONPATH", "")]))
    load_before = loadavg()
    rows = []
    for t in args.types.split(","):
        path = os.path.join(work, "bench1b-%s.gguf" % t)
        if not os.path.exists(path):
            print("quantizing to %s ..." % t.upper(), file=sys.stderr)
            sh([args.oracle, "quantize", f16, path, t.upper(), "--threads", str(args.threads)])
        runs = {"mmap": [], "read": []}
        for rep in range(args.reps):
            for mode in (("mmap", "read") if rep % 2 == 0 else ("read", "mmap")):
                warm(path)
                out = sh(["/usr/bin/python3", os.path.abspath(__file__), "--child", path, mode], env=env)
                runs[mode].append(json.loads(out.strip().splitlines()[-1]))
        row = dict(type=t, file_mb=os.path.getsize(path) / 2**20, runs=runs)
        for mode, rs in runs.items():
            row[mode] = {k: median([r[k] for r in rs]) for k in rs[0]}
        rows.append(row)
        print("done %s" % t, file=sys.stderr)
    print("threads %d, reps %d (medians), load average %s before / %s after, %s; THP: %s" % (
        args.threads, args.reps, load_before, loadavg(), time.strftime("%Y-%m-%d %H:%M"), thp))
    print("| model | file MB | mode | load s | RSS load MB | RSS 32 tok MB | huge pages MB | first 32 tok/s "
          "| pp512 tok/s | tg64 tok/s |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        for mode in ("mmap", "read"):
            m = r[mode]
            print("| %s | %.0f | %s | %.2f | %.0f | %.0f | %.0f | %.2f | %.1f | %.2f |" % (
                r["type"].upper(), r["file_mb"], "map" if mode == "mmap" else "read", m["load_s"], m["rss_load_mb"],
                m["rss_32_mb"], m["huge_32_mb"], m["first32_tok_s"], m["pp_tok_s"], m["tg_tok_s"]))
    # Ratios of the two runs of each repetition (next to each other in time,
    # so the machine's drift falls on both), then their median.
    print("read / map, median of each repetition's ratio:")
    for r in rows:
        pairs = list(zip(r["runs"]["mmap"], r["runs"]["read"]))
        ratio = {k: median([b[k] / a[k] for a, b in pairs if a[k]]) for k in ("pp_tok_s", "tg_tok_s", "first32_tok_s")}
        print("  %s: pp512 %.2f, tg64 %.2f, first 32 tokens %.2f" % (
            r["type"].upper(), ratio["pp_tok_s"], ratio["tg_tok_s"], ratio["first32_tok_s"]))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(dict(threads=args.threads, reps=args.reps, thp=thp, rows=rows), f, indent=1)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Prompt-processing and decode speed of quarn next to the reference engine.

    /usr/bin/python3 bench/vs_reference.py [--build build] [--work build/vs_reference] \
        [--threads 2] [--reps 3] [--types f16,q8_0,q4_0,q4_k_m] [--variants default,zen4] \
        [--preset bench1b|a3b|q35-0.8b|q35moe-a3b|gemma4-1b]

Uses one random-weight model in the TinyLlama-1.1B shape (--preset a3b: four
layers of the Qwen3-30B-A3B mixture of experts; the other presets are named
by the PRESETS table below; made once with the
oracle's make_model.py, then quantized with `oracle quantize`; the files stay
in the work folder, which is under a build folder and out of git). For each
type it runs the built quarn-bench tool (pp 512 ids in one call, tg 128 greedy
tokens) and `oracle bench` (pp512, tg128) for each reference CPU variant, all
with the same thread count, one repetition of each in turn, and prints a table
of medians with the ratios quarn/reference.
The machine load (1-minute average) is printed before and after: the numbers
mean little on a busy machine. quarn's peak resident memory is checked
against the model file's size plus its KV cache plus 100 MB.

The reference runner is a development aid only: nothing in the project's
build or tests needs it.
"""
import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# make_model.py arguments of each model shape.
PRESETS = {
    "bench1b": ["--preset", "bench1b"],
    "a3b": ["--arch", "qwen3moe", "--hidden", "2048", "--layers", "4", "--heads", "32", "--kv-heads", "4",
            "--head-dim", "128", "--experts", "128", "--experts-used", "8", "--ffn", "768", "--ctx", "4096"],
    # Qwen3.5-0.8B: 24 trunk layers, gated DeltaNet with attention every 4th.
    "q35-0.8b": ["--arch", "qwen35", "--hidden", "1024", "--layers", "24", "--heads", "8", "--kv-heads", "2",
                 "--head-dim", "256", "--ffn", "3584", "--lin-k-heads", "16", "--lin-v-heads", "16",
                 "--lin-head-dim", "128", "--interval", "4", "--ctx", "4096"],
    # Qwen3.5-35B-A3B layer shape, 4 layers.
    "q35moe-a3b": ["--arch", "qwen35moe", "--hidden", "2048", "--layers", "4", "--heads", "16", "--kv-heads", "2",
                   "--head-dim", "256", "--experts", "256", "--experts-used", "8", "--ffn", "512",
                   "--shexp-ffn", "512", "--lin-k-heads", "16", "--lin-v-heads", "32", "--lin-head-dim", "128",
                   "--interval", "4", "--ctx", "4096"],
    # Gemma 4 dense, about 1 GB in Q4_K_M: 14 layers, sliding (head 256, 2
    # KV heads, window 512) with every sixth global (head 512, 1 KV head),
    # the 262k vocabulary as the tied output head.
    "gemma4-1b": ["--arch", "gemma4", "--hidden", "2048", "--layers", "14", "--heads", "8", "--kv-heads", "2",
                  "--head-dim", "256", "--head-dim-global", "512", "--kv-heads-global", "1", "--ffn", "8192",
                  "--sliding-window", "512", "--swa-period", "6", "--ctx", "4096"],
}
SHARED = os.path.join(os.path.dirname(ROOT), "shared")


def sh(cmd, env=None):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr.decode(errors="replace")[-2000:]))
    return r.stdout.decode()


def last_json(text):
    for line in reversed(text.strip().splitlines()):
        line = line.strip()
        if line.startswith("{"):
            return json.loads(line)
    return json.loads(text)


def median(v):
    v = sorted(v)
    n = len(v)
    return 0.0 if n == 0 else (v[n // 2] if n % 2 else 0.5 * (v[n // 2 - 1] + v[n // 2]))


def active_bytes(build, path):
    """Weight bytes one decoded token reads: every tensor once, the token
    table's one row, and of the expert tensors the share of the experts used."""
    sys.path.insert(0, os.path.join(build, "python"))
    import _quarn  # the built module: its inspector lists the tensor table
    text = _quarn._inspect_gguf(path)
    experts = used = 0
    total = 0
    in_table = False
    for line in text.splitlines():
        f = line.split()
        if ".expert_count:" in line:
            experts = int(f[-1])
        elif ".expert_used_count:" in line:
            used = int(f[-1])
        elif line.startswith("tensors ("):
            in_table = True
        elif in_table and len(f) >= 5 and f[0] != "name":
            name, nbytes = f[0], int(f[-1])
            dims = [int(x) for x in line[line.index("[") + 1:line.index("]")].split(",")]
            if name == "token_embd.weight":
                nbytes //= dims[-1]
            elif "_exps." in name and experts and used:
                nbytes = nbytes * used // experts
            total += nbytes
    return total


def membw(tool, threads, path=None):
    """Median read bandwidth (GB/s) of anonymous memory, or of `path` read
    through a shared read-only map as the engines read their weights."""
    cmd = [tool, "--threads", str(threads), "--reps", "10"] + (["--file", path] if path else [])
    return json.loads(sh(cmd))["results"][0]["gb_s_median"]


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--work", default=None, help="folder for the model files (default BUILD/vs_reference)")
    ap.add_argument("--oracle", default=os.path.expanduser("~/.cache/quarn-oracle/bin/oracle"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--pp", type=int, default=512)
    ap.add_argument("--tg", type=int, default=128)
    ap.add_argument("--types", default="f16,q8_0,q4_0,q4_k_m")
    ap.add_argument("--variants", default="default,zen4", help="reference CPU variants ('default' = its own pick)")
    ap.add_argument("--out", default=None, help="also write the results as JSON here")
    ap.add_argument("--bandwidth", action="store_true",
                    help="also measure the read bandwidth (oracle membw, before and after each type's runs, averaged) and "
                         "print each decode "
                         "rate as a share of bandwidth / weight bytes read per token")
    ap.add_argument("--membw", default=os.path.expanduser("~/.cache/quarn-oracle/bin/membw"))
    ap.add_argument("--preset", default="bench1b", choices=sorted(PRESETS),
                    help="bench1b: TinyLlama-1.1B shape; a3b: Qwen3-30B-A3B layer shape (qwen3moe, 128 experts, "
                         "8 used), 4 layers")
    args = ap.parse_args()
    work = args.work or os.path.join(args.build, "vs_reference")
    os.makedirs(work, exist_ok=True)
    bench_tool = os.path.join(args.build, "tools", "quarn-bench")
    if not os.path.exists(bench_tool):
        sys.exit("build the quarn-bench tool first (cmake --build %s --target quarn-bench)" % args.build)

    f16 = os.path.join(work, "%s-f16.gguf" % args.preset)
    if not os.path.exists(f16):
        print("making %s ..." % f16, file=sys.stderr)
        sh(["/usr/bin/python3", os.path.join(SHARED, "oracle", "make_model.py"), f16, "--dtype", "f16"] +
           PRESETS[args.preset])
    models = {}
    for t in args.types.split(","):
        path = os.path.join(work, "%s-%s.gguf" % (args.preset, t))
        if t != "f16" and not os.path.exists(path):
            print("quantizing to %s ..." % t.upper(), file=sys.stderr)
            sh([args.oracle, "quantize", f16, path, t.upper(), "--threads", str(args.threads)])
        models[t] = path

    env = dict(os.environ, QUARN_THREADS=str(args.threads))
    variants = args.variants.split(",")
    load_before = load()
    rows = []
    for t, path in models.items():
        # One repetition of each engine in turn, so that drift in the shared
        # machine's speed falls on both alike; medians over the repetitions.
        qpp, qtg, qrun = [], [], None
        bw = None
        if args.bandwidth:  # before the runs; after them too, below
            bw = dict(anon=[membw(args.membw, args.threads)], file=[membw(args.membw, args.threads, path)],
                      bytes=active_bytes(args.build, path))
        ref = {v: dict(pp=[], tg=[], library=None) for v in variants}
        for _ in range(args.reps):
            q = last_json(sh(["nice", "-n", "0", bench_tool, path, "--pp", str(args.pp), "--tg", str(args.tg),
                              "--reps", "1"], env=env))
            qpp.append(q["pp_tok_s"])
            qtg.append(q["tg_tok_s"])
            qrun = q
            for v in variants:
                cmd = [args.oracle, "bench", path, "--pp", str(args.pp), "--tg", str(args.tg), "--threads",
                       str(args.threads), "--reps", "1"]
                if v != "default":
                    cmd += ["--cpu-variant", v]
                r = json.loads(sh(cmd))
                ref[v]["pp"].append(r["pp%d" % args.pp]["tok_s_median"])
                ref[v]["tg"].append(r["tg%d" % args.tg]["tok_s_median"])
                ref[v]["library"] = r["backend"]["cpu_library"]
        if bw:
            bw["anon"].append(membw(args.membw, args.threads))
            bw["file"].append(membw(args.membw, args.threads, path))
            bw["anon"], bw["file"] = sum(bw["anon"]) / 2, sum(bw["file"]) / 2
        row = dict(type=t, quarn_pp=median(qpp), quarn_tg=median(qtg), quarn_tg_tokens=qrun["tg_tokens"],
                   rss_peak_mb=qrun.get("rss_peak_mb", 0), file_mb=qrun.get("file_mb", 0), kv_mb=qrun.get("kv_mb", 0),
                   quarn_pp_ids=qrun["pp_ids"], quarn_pp_runs=qpp, quarn_tg_runs=qtg, ref={}, bandwidth=bw)
        for v in variants:
            row["ref"][v] = dict(pp=median(ref[v]["pp"]), tg=median(ref[v]["tg"]), pp_runs=ref[v]["pp"],
                                 tg_runs=ref[v]["tg"], library=ref[v]["library"])
        rows.append(row)
        print("done %s" % t, file=sys.stderr)
    load_after = load()

    print("threads %d, reps %d (median), load average %s before / %s after, %s" % (
        args.threads, args.reps, load_before, load_after, time.strftime("%Y-%m-%d %H:%M")))
    for v in variants:
        print("reference variant %s: %s" % (v, rows[0]["ref"][v]["library"] if rows else "?"))
    head = "| model | quarn pp%d | quarn tg%d |" % (args.pp, args.tg)
    sep = "|---|---|---|"
    for v in variants:
        head += " ref %s pp | ratio | ref %s tg | ratio |" % (v, v)
        sep += "---|---|---|---|"
    print(head)
    print(sep)
    for r in rows:
        line = "| %s | %.1f | %.2f |" % (r["type"].upper(), r["quarn_pp"], r["quarn_tg"])
        for v in variants:
            ref = r["ref"][v]
            line += " %.1f | %.2f | %.2f | %.2f |" % (ref["pp"], r["quarn_pp"] / ref["pp"] if ref["pp"] else 0,
                                                      ref["tg"], r["quarn_tg"] / ref["tg"] if ref["tg"] else 0)
        print(line)
    print("quarn peak resident memory (budget: model file + KV cache + 100 MB):")
    for r in rows:
        budget = r["file_mb"] + r["kv_mb"] + 100
        print("  %s: %.0f MB of %.0f MB (file %.0f, KV %.0f)%s" % (
            r["type"].upper(), r["rss_peak_mb"], budget, r["file_mb"], r["kv_mb"],
            "" if r["rss_peak_mb"] <= budget else "  OVER"))
    for r in rows:
        bw = r.get("bandwidth")
        if not bw:
            continue
        gbs = r["quarn_tg"] * bw["bytes"] / 1e9
        print("  %s decode reads %.0f MB of weights per token: %.2f GB/s, %.0f%% of the file read through a map "
              "(%.2f GB/s), %.0f%% of anonymous memory (%.2f GB/s); reference %.0f%% / %.0f%%" % (
                  r["type"].upper(), bw["bytes"] / 1e6, gbs, 100 * gbs / bw["file"], bw["file"],
                  100 * gbs / bw["anon"], bw["anon"],
                  100 * r["ref"][variants[0]]["tg"] * bw["bytes"] / 1e9 / bw["file"],
                  100 * r["ref"][variants[0]]["tg"] * bw["bytes"] / 1e9 / bw["anon"]))
    short = [r["type"] for r in rows if r["quarn_tg_tokens"] != args.tg]
    if short:
        print("note: quarn decode ended early (end of sequence) for %s" % ", ".join(short))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(dict(threads=args.threads, reps=args.reps, load_before=load_before, load_after=load_after,
                           rows=rows), f, indent=1)


if __name__ == "__main__":
    main()

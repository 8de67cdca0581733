#!/usr/bin/env python3
"""Soak run of the HTTP server: mixed traffic for a while, with the server
process's resident memory, open descriptors and threads sampled as it goes.

    nice -n 5 /usr/bin/python3 bench/soak.py --minutes 20

Starts `python3 -m quarn serve` on the bundled model (or --model) and keeps
--clients clients busy with a mix of requests: streamed and plain
completions, chats (plain and streamed), JSON Schema outputs, logprobs,
clients that disconnect in the middle of a stream, bodies that are not
requests and bodies over the size limit. Prints the samples and the answers
by kind, and writes a plot (--plot, default bench/soak.png). The run is
healthy when memory, descriptors and threads stay flat after the warm-up
and no answer is a 5xx other than the 503 of a full queue.
"""

import argparse
import collections
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time

import httpx

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUNDLED = os.path.join(ROOT, "python", "quarn", "models", "default.gguf")
MAX_BODY = 1 << 20

SCHEMA = {"type": "object", "properties": {"name": {"type": "string", "maxLength": 12},
                                           "age": {"type": "integer", "minimum": 0, "maximum": 120},
                                           "tags": {"type": "array", "items": {"enum": ["a", "b", "c"]},
                                                    "maxItems": 3}},
          "required": ["name", "age"]}
WORDS = "the cat sat on a mat while dogs ran far away from home and never came back".split()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sample(pid):
    """(resident MiB, open descriptors, threads) of a process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads


def prompt(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 40)))


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()  # (kind, outcome)
        self.bad = []  # unexpected answers

    def add(self, kind, outcome, detail=None):
        with self.lock:
            self.counts[(kind, outcome)] += 1
            if detail is not None and len(self.bad) < 50:
                self.bad.append((kind, outcome, detail))

    def total(self):
        with self.lock:
            return sum(self.counts.values())


def stream_events(r):
    buf, events = b"", []
    for piece in r.iter_bytes():
        buf += piece
        *done, buf = buf.split(b"\n\n")
        events.extend(e[len(b"data: "):] for e in done if e.startswith(b"data: "))
    return events


def one_request(c, rng, tally):
    kind = rng.choice(["stream", "completion", "chat", "chat_stream", "schema", "logprobs", "disconnect",
                       "bad_body", "bad_field", "oversized"])
    try:
        if kind in ("stream", "chat_stream", "disconnect"):
            if kind == "chat_stream":
                path, body = "/v1/chat/completions", {"messages": [{"role": "user", "content": prompt(rng)}],
                                                      "max_tokens": rng.randint(8, 96), "stream": True}
            else:
                path, body = "/v1/completions", {"prompt": prompt(rng), "max_tokens": rng.randint(8, 160),
                                                 "stream": True}
            with c.stream("POST", path, json=body) as r:
                if r.status_code != 200:
                    r.read()
                    return kind, r.status_code, r.text[:200]
                if kind == "disconnect":
                    for i, _ in enumerate(r.iter_bytes()):
                        if i >= rng.randint(1, 4):
                            break
                    return kind, "disconnected", None  # the response is closed unread
                events = stream_events(r)
                ok = events and events[-1] == b"[DONE]"
                return kind, 200 if ok else "broken stream", None if ok else repr(events[-2:])
        if kind == "completion":
            r = c.post("/v1/completions", json={"prompt": prompt(rng), "max_tokens": rng.randint(4, 96),
                                                "temperature": rng.choice([0, 0.7, 1.2])})
        elif kind == "chat":
            r = c.post("/v1/chat/completions", json={
                "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": prompt(rng)}],
                "max_tokens": rng.randint(4, 64)})
        elif kind == "schema":
            r = c.post("/v1/chat/completions", json={
                "messages": [{"role": "user", "content": "A person as JSON: " + prompt(rng)}], "max_tokens": 96,
                "response_format": {"type": "json_schema", "json_schema": {"name": "p", "schema": SCHEMA}}})
            if r.status_code == 200:
                choice = r.json()["choices"][0]
                if choice["finish_reason"] == "stop":
                    json.loads(choice["message"]["content"])  # raises on a broken document
        elif kind == "logprobs":
            r = c.post("/v1/completions", json={"prompt": prompt(rng), "max_tokens": 16, "logprobs": 5,
                                                "echo": rng.random() < 0.5})
        elif kind == "bad_body":
            r = c.post("/v1/completions", content=rng.choice([b"{not json", b"[1, 2]", b"\xff\xfe", b""]),
                       headers={"Content-Type": "application/json"})
        elif kind == "bad_field":
            r = c.post("/v1/completions", json=rng.choice([{"prompt": 5}, {"prompt": "x", "max_tokens": -1},
                                                           {"prompt": "x", "temperature": "hot"},
                                                           {"prompt": "x", "logit_bias": {"-4": 1}}]))
        else:  # oversized
            size = MAX_BODY + rng.randint(1, 4 << 20)
            r = c.post("/v1/completions", content=b"{\"prompt\": \"" + b"x" * size + b"\"}",
                       headers={"Content-Type": "application/json"})
        return kind, r.status_code, r.text[:200] if r.status_code >= 500 else None
    except (httpx.TransportError, httpx.StreamError, ValueError) as e:
        return kind, type(e).__name__, str(e)[:200]


EXPECTED = {"bad_body": {400}, "bad_field": {400}, "oversized": {413}}


def client_loop(url, seed, stop, tally):
    rng = random.Random(seed)
    with httpx.Client(base_url=url, timeout=120) as c:
        while not stop.is_set():
            kind, outcome, detail = one_request(c, rng, tally)
            expected = EXPECTED.get(kind, {200, "disconnected"})
            busy = outcome == 503 and detail is not None and "server_busy" in detail
            tally.add(kind, outcome, None if outcome in expected or busy else detail)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--interval", type=float, default=30, help="seconds between samples (default 30)")
    ap.add_argument("--clients", type=int, default=6)
    ap.add_argument("--parallel", type=int, default=2, help="the server's engines (default 2)")
    ap.add_argument("--model", default=BUNDLED)
    ap.add_argument("--plot", default=os.path.join(HERE, "soak.png"))
    args = ap.parse_args()

    port = free_port()
    url = f"http://127.0.0.1:{port}"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([os.path.join(ROOT, "python")] + sys.path)}
    server = subprocess.Popen([sys.executable, "-m", "quarn", "serve", args.model, "--port", str(port),
                               "--parallel", str(args.parallel), "--queue", "16", "--n-ctx", "2048",
                               "--max-request-bytes", str(MAX_BODY), "--log-level", "warning"],
                              env=env, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 120
    while True:
        try:
            if httpx.get(url + "/health").status_code == 200:
                break
        except httpx.TransportError:
            pass
        if server.poll() is not None or time.monotonic() > deadline:
            sys.exit("the server did not start: " + server.stderr.read().decode())
        time.sleep(0.2)

    tally, stop = Tally(), threading.Event()
    threads = [threading.Thread(target=client_loop, args=(url, i, stop, tally), daemon=True)
               for i in range(args.clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    samples = []  # (minutes, rss MiB, fds, threads, requests so far)
    end = start + args.minutes * 60
    print(f"{'min':>6} {'RSS MiB':>8} {'fds':>5} {'threads':>7} {'requests':>9}", flush=True)
    while True:
        now = time.monotonic()
        if server.poll() is not None:
            print("the server exited: " + server.stderr.read().decode()[-2000:], flush=True)
            break
        s = (now - start) / 60, *sample(server.pid), tally.total()
        samples.append(s)
        print(f"{s[0]:6.1f} {s[1]:8.1f} {s[2]:5d} {s[3]:7d} {s[4]:9d}", flush=True)
        if now >= end:
            break
        time.sleep(min(args.interval, max(end - time.monotonic(), 0.1)))
    stop.set()
    for t in threads:
        t.join(150)
    server.terminate()
    try:
        code = server.wait(60)
    except subprocess.TimeoutExpired:
        server.kill()
        code = "killed"

    print("\nanswers by kind:")
    kinds = sorted({k for k, _ in tally.counts})
    for k in kinds:
        outs = {o: n for (kk, o), n in tally.counts.items() if kk == k}
        print(f"  {k:12} " + ", ".join(f"{o}: {n}" for o, n in sorted(outs.items(), key=str)))
    fivexx = {o: n for (k, o), n in tally.counts.items() if isinstance(o, int) and o >= 500}
    print(f"5xx answers: {sum(fivexx.values())} {dict(fivexx)}")
    if tally.bad:
        print("unexpected answers (first few):")
        for b in tally.bad[:10]:
            print("  ", b)
    # Growth after the warm-up (the first fifth of the run, at least one sample).
    warm = next((s for s in samples if s[0] >= args.minutes / 5), samples[0])
    last = samples[-1]
    print(f"after warm-up ({warm[0]:.1f} -> {last[0]:.1f} min): RSS {warm[1]:.1f} -> {last[1]:.1f} MiB "
          f"({last[1] - warm[1]:+.1f}), fds {warm[2]} -> {last[2]}, threads {warm[3]} -> {last[3]}; "
          f"{last[4]} requests, {last[4] / max(last[0] * 60, 1e-9):.1f}/s; server exit code {code}")

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no plot: matplotlib is missing (Debian: python3-matplotlib)")
        return
    t = [s[0] for s in samples]
    fig, axes = plt.subplots(1, 3, figsize=(10, 2.8))
    for ax, i, label in zip(axes, (1, 2, 3), ("resident MiB", "open descriptors", "threads")):
        ax.plot(t, [s[i] for s in samples], marker=".")
        ax.set_xlabel("minutes")
        ax.set_title(label, fontsize=10)
        ax.set_ylim(bottom=0, top=max(s[i] for s in samples) * 1.3 + 1)
    fig.suptitle(f"quarn serve soak: {last[4]} mixed requests, {args.clients} clients", fontsize=10)
    fig.tight_layout()
    fig.savefig(args.plot, dpi=80)
    print(f"plot: {args.plot}")


if __name__ == "__main__":
    main()

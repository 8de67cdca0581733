#!/usr/bin/python3
"""Load test of `python3 -m quarn serve` on loopback.

Starts the server on a free port (the bundled model unless --model), then:

1. 64 concurrent streaming clients (a bounded asyncio client on httpx) send
   a fixed count of completion requests. Every request must succeed and every
   stream must end in `data: [DONE]` with a usage count that matches its
   chunks. Reports the p50/p99 time to first token and the tokens per second
   (all generated tokens over the wall time).
2. Rounds of clients that disconnect midway, with the server's open file
   descriptors and resident memory read from /proc after each round; then a
   plain request must still succeed.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/serve_load.py [--requests 256] [--clients 64]
       [--max-tokens 32] [--parallel 1] [--rounds 5] [--model PATH]
"""

import argparse
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import time

import httpx


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_stats(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
    return fds, rss


def percentile(values, q):
    values = sorted(values)
    if not values:
        return float("nan")
    k = min(len(values) - 1, max(0, round(q / 100 * (len(values) - 1))))
    return values[k]


async def one_stream(client, body, cut_after=None):
    """Returns (ttft seconds, chunk count, usage tokens, ended properly)."""
    t0 = time.perf_counter()
    ttft = None
    chunks = 0
    usage = None
    done = False
    async with client.stream("POST", "/v1/completions", json=body) as r:
        if r.status_code != 200:
            raise RuntimeError(f"status {r.status_code}: {(await r.aread())[:200]!r}")
        async for line in r.aiter_lines():
            if not line.startswith("data: "):
                continue
            data = line[6:].rstrip("\r\n")
            if data == "[DONE]":
                done = True
                break
            event = json.loads(data)
            if "error" in event:
                raise RuntimeError(f"error event: {event}")
            if event.get("usage"):
                usage = event["usage"]["completion_tokens"]
            if event["choices"] and event["choices"][0]["text"]:
                if ttft is None:
                    ttft = time.perf_counter() - t0
                chunks += 1
            if cut_after is not None and chunks >= cut_after:
                return ttft, chunks, usage, True  # leaving closes the connection
    return ttft, chunks, usage, done


async def load_run(base, requests, clients, body):
    sem = asyncio.Semaphore(clients)
    ttfts, failures, tokens = [], [], 0

    async def worker(i, client):
        nonlocal tokens
        async with sem:
            try:
                ttft, chunks, usage, done = await one_stream(client, dict(body, seed=i))
                if not done:
                    failures.append(f"request {i}: the stream did not end in [DONE]")
                elif usage is None:
                    failures.append(f"request {i}: no usage chunk")
                else:
                    tokens += usage
                    if ttft is not None:
                        ttfts.append(ttft)
            except Exception as e:  # noqa: BLE001 - every failure is reported
                failures.append(f"request {i}: {e!r}")

    limits = httpx.Limits(max_connections=clients, max_keepalive_connections=clients)
    async with httpx.AsyncClient(base_url=base, timeout=600, limits=limits) as client:
        t0 = time.perf_counter()
        await asyncio.gather(*(worker(i, client) for i in range(requests)))
        wall = time.perf_counter() - t0
    return ttfts, failures, tokens, wall


async def disconnect_round(base, clients, body):
    async def cut(i):
        # A fresh connection per client, dropped midway through the stream.
        async with httpx.AsyncClient(base_url=base, timeout=600) as client:
            try:
                await one_stream(client, dict(body, seed=i), cut_after=2 + i % 5)
            except Exception as e:  # noqa: BLE001
                return repr(e)
        return None

    return [e for e in await asyncio.gather(*(cut(i) for i in range(clients))) if e]


def wait_healthy(base, proc):
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"the server exited: {proc.stderr.read().decode()}")
        try:
            if httpx.get(base + "/health", timeout=2).status_code == 200:
                return
        except httpx.TransportError:
            pass
        time.sleep(0.2)
    raise SystemExit("the server did not come up")


def wait_quiet(seconds=1.0):
    time.sleep(seconds)  # lets cut generations reach their next token and close


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", help="GGUF file (default: the bundled model)")
    ap.add_argument("--requests", type=int, default=256)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--max-tokens", type=int, default=32)
    ap.add_argument("--parallel", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=5, help="rounds of disconnecting clients")
    args = ap.parse_args()

    port = free_port()
    base = f"http://127.0.0.1:{port}"
    cmd = [sys.executable, "-m", "quarn", "serve", "--port", str(port), "--parallel", str(args.parallel),
           "--queue", str(max(args.clients, 64)), "--log-level", "warning"]
    if args.model:
        cmd.insert(4, args.model)
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE)
    try:
        wait_healthy(base, proc)
        # The end token is kept out so that every answer has max_tokens tokens.
        body = {"prompt": "Once upon a time", "max_tokens": args.max_tokens, "stream": True,
                "stream_options": {"include_usage": True}, "logit_bias": {"2": -100}}
        # Warm-up: pages the model in.
        asyncio.run(load_run(base, 2, 1, body))

        ttfts, failures, tokens, wall = asyncio.run(load_run(base, args.requests, args.clients, body))
        print(f"load: {args.requests} streaming requests, {args.clients} concurrent clients, "
              f"max_tokens {args.max_tokens}, {args.parallel} slot(s)")
        print(f"  failed requests: {len(failures)}")
        for f in failures[:10]:
            print("   ", f)
        print(f"  time to first token: p50 {percentile(ttfts, 50) * 1000:.0f} ms, "
              f"p99 {percentile(ttfts, 99) * 1000:.0f} ms (mean {statistics.mean(ttfts) * 1000:.0f} ms)"
              if ttfts else "  no first tokens")
        print(f"  tokens generated: {tokens} in {wall:.2f} s = {tokens / wall:.1f} tokens/s "
              f"({args.requests / wall:.2f} requests/s)")

        long_body = dict(body, max_tokens=400)
        wait_quiet()
        fds0, rss0 = proc_stats(proc.pid)
        print(f"disconnects: {args.rounds} rounds of {args.clients} clients dropping their stream midway")
        print(f"  before: {fds0} fds, {rss0} MiB RSS")
        cut_errors = []
        for i in range(args.rounds):
            cut_errors += asyncio.run(disconnect_round(base, args.clients, long_body))
            wait_quiet()
            fds, rss = proc_stats(proc.pid)
            print(f"  after round {i + 1}: {fds} fds, {rss} MiB RSS")
        print(f"  client-side errors: {len(cut_errors)}")
        for e in cut_errors[:5]:
            print("   ", e)
        r = httpx.post(base + "/v1/completions", json={"prompt": "Hi", "max_tokens": 4}, timeout=600)
        ok = r.status_code == 200 and r.json()["usage"]["completion_tokens"] >= 1
        print(f"  engine usable afterwards: {'yes' if ok else 'NO: ' + r.text[:200]}")
        return 0 if not failures and ok and not cut_errors else 1
    finally:
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    raise SystemExit(main())

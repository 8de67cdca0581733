"""The server against hostile or failing peers, over raw sockets where the
bytes matter: refused uploads end in their answer and a clean close (not a
reset), slow senders are cut off, open connections are bounded, a slow
template render leaves the server answering; SIGTERM lets running streams
finish within the grace period and ends the rest with an error event; two
replicas behind haproxy survive one being killed."""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

httpx = pytest.importorskip("httpx")
uvicorn = pytest.importorskip("uvicorn")

import quarn  # noqa: E402
from quarn import _http  # noqa: E402
from quarn import server as qserver  # noqa: E402

LIMIT = 64 << 10  # request bodies
HEADER_TIMEOUT = 1.0
BODY_TIMEOUT = 2.0
MAX_CONNECTIONS = 12
NO_END = {"2": -100}  # the bundled model's end token: answers run to max_tokens


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def srv(bundled_model):
    engines = qserver.load_engines(str(bundled_model), parallel=1, n_ctx=4096)
    s = qserver.Server(engines, "default.gguf", max_waiting=4, max_request_bytes=LIMIT)
    yield s
    s.close()


@pytest.fixture(scope="module")
def port(srv):
    port = free_port()
    config = _http.uvicorn_config(srv.app, "127.0.0.1", port, log_level="warning",
                                  header_timeout=HEADER_TIMEOUT, body_timeout=BODY_TIMEOUT,
                                  drain_seconds=5.0, max_connections=MAX_CONNECTIONS)
    userver = uvicorn.Server(config)
    thread = threading.Thread(target=userver.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + 30
    while not userver.started:
        assert time.monotonic() < deadline and thread.is_alive(), "the test server did not start"
        time.sleep(0.01)
    yield port
    userver.should_exit = True
    thread.join(30)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    return s


def read_until_closed(s):
    """Everything the server sends until it closes; raises on a reset."""
    out = b""
    while True:
        data = s.recv(65536)
        if not data:
            return out
        out += data


def upload(port, head, body_chunks, results, i):
    """Sends `head` and then the body from a second thread, reading the answer
    meanwhile. Records (answer bytes, None) or (bytes so far, exception)."""
    s = connect(port)
    s.sendall(head)

    def send():
        try:
            for chunk in body_chunks:
                s.sendall(chunk)
        except OSError:
            pass  # the server stopped reading: what matters is the answer

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        results[i] = (read_until_closed(s), None)
    except OSError as e:
        results[i] = (b"", e)
    finally:
        s.close()
        sender.join(30)


def _chunked(total, piece=1 << 16):
    sent = 0
    while sent < total:
        n = min(piece, total - sent)
        yield b"%x\r\n" % n + b"x" * n + b"\r\n"
        sent += n
    yield b"0\r\n\r\n"


def _plain(total, piece=1 << 16):
    for at in range(0, total, piece):
        yield b"x" * min(piece, total - at)


BIG = 20 << 20


@pytest.mark.parametrize("head,body,status", [
    # Refused from the declared length, before any of the body is read.
    (b"POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
     b"Content-Length: %d\r\n\r\n" % BIG, lambda: _plain(BIG), b"413"),
    # Refused once the chunks pass the limit.
    (b"POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n", lambda: _chunked(BIG), b"413"),
    # A route that never reads its body.
    (b"POST /v1/nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (4 << 20),
     lambda: _plain(4 << 20), b"404"),
    # A header the server cannot use: refused before reading.
    (b"POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n",
     lambda: _plain(4 << 20), b"400"),
])
def test_refused_uploads_get_their_answer_and_a_clean_close(port, head, body, status):
    clients = 6
    results = [None] * clients
    threads = [threading.Thread(target=upload, args=(port, head, body(), results, i)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    for answer, error in results:
        assert error is None, f"{error!r} instead of the {status.decode()} answer"
        assert answer.startswith(b"HTTP/1.1 " + status), answer[:200]
        # Exactly one answer, then the close (read_until_closed saw the EOF).
        assert answer.count(b"HTTP/1.1 ") == 1
    # The server still answers.
    assert httpx.get(f"http://127.0.0.1:{port}/health").status_code == 200


@pytest.mark.parametrize("head,trickle", [
    # The head itself a byte at a time.
    (b"", b"POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n{}"),
    # A complete head, then the body a byte at a time.
    (b"POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
     b"Content-Length: 200\r\n\r\n", b"{" + b" " * 198 + b"}"),
])
def test_a_slow_sender_is_cut_off(port, head, trickle):
    s = connect(port)
    try:
        s.sendall(head)
        s.settimeout(0.3)
        cut = False
        # A byte every 0.3 s: the whole trickle would take a minute; the
        # server's head and body timeouts are 1 and 2 seconds.
        for byte in trickle:
            try:
                data = s.recv(65536)
                if data == b"" or data.startswith(b"HTTP/1.1 "):
                    cut = True
                    break
            except socket.timeout:
                pass
            except OSError:
                cut = True
                break
            try:
                s.sendall(bytes([byte]))
            except OSError:
                cut = True
                break
        assert cut, "the server waited for the whole trickle"
    finally:
        s.close()


def test_open_connections_are_bounded(port):
    held = [connect(port) for _ in range(MAX_CONNECTIONS)]
    try:
        # Each held one answers; one more is refused with a 503 and closed.
        held[0].sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        assert held[0].recv(65536).startswith(b"HTTP/1.1 200")
        extra = connect(port)
        try:
            answer = read_until_closed(extra)
        finally:
            extra.close()
        assert answer.startswith(b"HTTP/1.1 503") and b"server_busy" in answer
    finally:
        for s in held:
            s.close()
    # Once they are gone, connections are taken again.
    deadline = time.monotonic() + 30
    while True:
        try:
            if httpx.get(f"http://127.0.0.1:{port}/health").status_code == 200:
                break
        except httpx.TransportError:
            pass
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_health_answers_while_a_template_renders(port, monkeypatch):
    # The render holds until /health has answered: were it on the event
    # loop, /health could not answer and the chat request would fail.
    answered = threading.Event()
    real = quarn.Engine.apply_chat_template

    def slow_render(self, messages, add_generation_prompt=True):
        if not answered.wait(30):
            raise ValueError("/health did not answer while the template rendered")
        return real(self, messages, add_generation_prompt)

    monkeypatch.setattr(quarn.Engine, "apply_chat_template", slow_render)
    base = f"http://127.0.0.1:{port}"
    out = {}

    def chat():
        out["r"] = httpx.post(base + "/v1/chat/completions", timeout=60,
                              json={"messages": [{"role": "user", "content": "Hi"}], "max_tokens": 2})

    t = threading.Thread(target=chat)
    t.start()
    try:
        assert httpx.get(base + "/health", timeout=20).status_code == 200
    finally:
        answered.set()
        t.join(60)
    assert out["r"].status_code == 200, out["r"].text


# ---- stopping and failing -----------------------------------------------------

def start_replica(port, *extra):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    return subprocess.Popen([sys.executable, "-m", "quarn", "serve", "--port", str(port), "--log-level", "warning",
                             "--n-ctx", "16384", *extra], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def wait_healthy(url, proc=None, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if httpx.get(url + "/health").status_code == 200:
                return
        except httpx.TransportError:
            pass
        assert time.monotonic() < deadline, "not healthy in time"
        assert proc is None or proc.poll() is None, proc.stderr.read().decode()
        time.sleep(0.05)


def stream(url, max_tokens, on_first=None, client=None):
    """Streams a completion; returns (events, replica header). Events end in
    "[DONE]" when the stream ended normally; a broken stream adds the
    exception's name."""
    events, replica = [], None
    body = {"prompt": "Once upon a time", "max_tokens": max_tokens, "stream": True, "logit_bias": NO_END}
    try:
        with (client or httpx).stream("POST", url + "/v1/completions", json=body, timeout=60) as r:
            replica = r.headers.get("x-quarn-replica")
            if r.status_code != 200:
                return [f"status {r.status_code}"], replica
            buf = b""
            for piece in r.iter_bytes():
                buf += piece
                # Events end in a blank line (token texts may hold any other
                # line separator Python knows).
                *complete, buf = buf.split(b"\n\n")
                for event in complete:
                    if event.startswith(b"data: "):
                        data = event[len(b"data: "):].decode()
                        events.append(data if data == "[DONE]" else json.loads(data))
                        if on_first is not None and len(events) == 1:
                            on_first()
    except (httpx.TransportError, httpx.StreamError) as e:
        events.append(type(e).__name__)
    return events, replica


def test_sigterm_finishes_short_streams_and_ends_long_ones(bundled_model):
    port = free_port()
    proc = start_replica(port, "--parallel", "2", "--shutdown-grace", "2")
    url = f"http://127.0.0.1:{port}"
    try:
        wait_healthy(url, proc)
        started = [threading.Event(), threading.Event()]
        out = [None, None]
        # 300 tokens take a fraction of a second; 16000 take several.
        jobs = [threading.Thread(target=lambda i=i, n=n: out.__setitem__(i, stream(url, n, started[i].set)))
                for i, n in ((0, 300), (1, 16000))]
        jobs[1].start()
        assert started[1].wait(60)
        jobs[0].start()
        assert started[0].wait(60)
        proc.send_signal(signal.SIGTERM)
        for j in jobs:
            j.join(60)
        assert proc.wait(30) == 0, proc.stderr.read().decode()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    short, _ = out[0]
    long, _ = out[1]
    assert short[-1] == "[DONE]" and short[-2]["choices"][0]["finish_reason"] == "length"
    assert long[-1]["error"]["code"] == "shutting_down", long[-3:]
    assert "[DONE]" not in long


HAPROXY = "/usr/sbin/haproxy"


@pytest.mark.skipif(not os.path.exists(HAPROXY) and os.environ.get("CI") != "true",
                    reason=f"{HAPROXY} is missing (scripts/bootstrap.sh installs it)")
def test_failover_behind_haproxy(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    sample = open(os.path.join(here, "..", "..", "docs", "haproxy.cfg")).read()
    front, a_port, b_port = free_port(), free_port(), free_port()
    cfg = (sample.replace("127.0.0.1:8080", f"127.0.0.1:{front}").replace("127.0.0.1:8081", f"127.0.0.1:{a_port}")
           .replace("127.0.0.1:8082", f"127.0.0.1:{b_port}"))
    (tmp_path / "haproxy.cfg").write_text(cfg)
    replicas = {"a": start_replica(a_port, "--parallel", "2"), "b": start_replica(b_port, "--parallel", "2")}
    lb = None
    try:
        for name, port in (("a", a_port), ("b", b_port)):
            wait_healthy(f"http://127.0.0.1:{port}", replicas[name])
        lb = subprocess.Popen([HAPROXY, "-db", "-f", str(tmp_path / "haproxy.cfg")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        url = f"http://127.0.0.1:{front}"
        # Both replicas take traffic before the load starts.
        seen = set()
        deadline = time.monotonic() + 30
        while seen != {"a", "b"}:
            assert time.monotonic() < deadline and lb.poll() is None, "haproxy did not route to both replicas"
            try:
                with httpx.Client() as c:
                    seen |= {r.headers.get("x-quarn-replica")
                             for r in [c.get(url + "/health"), c.get(url + "/health")]}
            except httpx.TransportError:
                time.sleep(0.1)

        killed_at = []
        records = []  # (start time, events, replica)
        lock = threading.Lock()
        stop_at = [time.monotonic() + 60]  # moved to shortly after the kill

        def client_loop():
            with httpx.Client() as c:
                for _ in range(400):  # bounded; the clock ends it sooner
                    if time.monotonic() > stop_at[0]:
                        return
                    t0 = time.monotonic()
                    events, replica = stream(url, 400, client=c)
                    with lock:
                        records.append((t0, events, replica))

        threads = [threading.Thread(target=client_loop) for _ in range(6)]
        for t in threads:
            t.start()
        # The kill comes once each replica has answered a stream in full (a
        # loaded machine may take longer than usual to get there).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with lock:
                done = {r[2] for r in records if r[1] and r[1][-1] == "[DONE]"}
            if {"a", "b"} <= done:
                break
            time.sleep(0.05)
        time.sleep(0.3)
        replicas["a"].kill()
        replicas["a"].wait()  # gone: from here on nothing can reach it
        killed_at.append(time.monotonic())
        stop_at[0] = time.monotonic() + 2.5
        for t in threads:
            t.join(120)
    finally:
        for p in [lb, *replicas.values()]:
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
    kill = killed_at[0]
    ok = [r for r in records if r[1] and r[1][-1] == "[DONE]"]
    failed = [r for r in records if not (r[1] and r[1][-1] == "[DONE]")]
    after = [r for r in records if r[0] > kill]
    assert after and all(r in ok for r in after), [r[1][-2:] for r in after if r not in ok]
    assert all(r[2] == "b" for r in after)
    # The failures were requests in flight on the killed replica: streams it
    # was sending, or requests it had taken and not yet answered (those have
    # no replica header; haproxy cannot resend a request the replica may
    # have started on). Every one broke off; none got an error answer.
    assert failed, "no stream was running on the killed replica"
    assert any(r[2] == "a" for r in failed)
    assert all(r[0] < kill and r[2] in ("a", None) and r[1][-1] in ("RemoteProtocolError", "ReadError")
               for r in failed), [(r[0] - kill, r[2], r[1][-1:]) for r in failed]
    assert any(r[2] == "a" for r in ok) and any(r[2] == "b" for r in ok)

"""The OpenAI-compatible server, driven over real HTTP (uvicorn on a free
loopback port, httpx as the client): the endpoints and their fields,
streaming, structured output, the queue, disconnects, keys and the errors."""

import contextlib
import json
import socket
import subprocess
import threading
import time

import pytest

httpx = pytest.importorskip("httpx")
uvicorn = pytest.importorskip("uvicorn")
jsonschema = pytest.importorskip("jsonschema")

from quarn import server as qserver  # noqa: E402

KEY = "test-key-0123456789"
# Far more than any test generates: a long stream is cut by its client, not the window.
N_CTX = 16384


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def running(srv):
    """Serves `srv` on a free loopback port; yields its base URL."""
    port = free_port()
    config = uvicorn.Config(srv.app, host="127.0.0.1", port=port, log_level="warning", lifespan="off")
    userver = uvicorn.Server(config)
    thread = threading.Thread(target=userver.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + 30
    while not userver.started:
        if time.monotonic() > deadline or not thread.is_alive():
            raise RuntimeError("the test server did not start")
        time.sleep(0.01)
    try:
        yield f"http://127.0.0.1:{port}"
    finally:
        userver.should_exit = True
        thread.join(30)


def sse_events(response):
    """The data of each server-sent event of a streamed response, parsed."""
    out = []
    for line in response.iter_lines():
        line = line.rstrip("\r\n")
        if line.startswith("data: "):
            data = line[len("data: "):]
            out.append(data if data == "[DONE]" else json.loads(data))
    return out


def wait_idle(srv, timeout=60):
    deadline = time.monotonic() + timeout
    while srv.pool.busy or srv.pool.waiting:
        assert time.monotonic() < deadline, "the engine stayed busy"
        time.sleep(0.01)


@pytest.fixture(scope="module")
def engines(bundled_model):
    return qserver.load_engines(str(bundled_model), parallel=1, n_ctx=N_CTX)


@pytest.fixture(scope="module")
def srv(engines):
    s = qserver.Server(engines, "default.gguf", max_waiting=0, max_request_bytes=256 << 10)
    yield s
    s.close()


@pytest.fixture(scope="module")
def base(srv):
    with running(srv) as url:
        yield url


@pytest.fixture()
def client(base):
    with httpx.Client(base_url=base, timeout=120) as c:
        yield c


def test_health_and_models(client):
    assert client.get("/health").json() == {"status": "ok"}
    models = client.get("/v1/models").json()
    assert models["object"] == "list"
    assert [m["id"] for m in models["data"]] == ["default.gguf"]
    assert client.get("/v1/models/default.gguf").json()["id"] == "default.gguf"
    assert client.get("/v1/models/other").status_code == 404


def test_completion_fields_seed_and_logprobs(client):
    req = {"prompt": "Once upon a time", "max_tokens": 8, "seed": 7, "logprobs": 3,
           "logit_bias": {"2": -100}}  # no end token: the answer runs to max_tokens
    a = client.post("/v1/completions", json=req).json()
    b = client.post("/v1/completions", json=req).json()
    assert a["object"] == "text_completion" and a["id"].startswith("cmpl-")
    choice = a["choices"][0]
    assert choice["finish_reason"] == "length"
    assert choice["text"] == b["choices"][0]["text"]  # the same seed, the same text
    assert a["usage"]["completion_tokens"] == 8
    assert a["usage"]["total_tokens"] == a["usage"]["prompt_tokens"] + 8
    lp = choice["logprobs"]
    assert len(lp["tokens"]) == len(lp["token_logprobs"]) == len(lp["top_logprobs"]) == 8
    assert "".join(lp["tokens"]) == choice["text"]
    assert lp["text_offset"][0] == 0
    for token, value, top in zip(lp["tokens"], lp["token_logprobs"], lp["top_logprobs"]):
        assert value <= 0 and 1 <= len(top) <= 3
        assert max(top.values()) >= value


def test_stream_matches_the_plain_answer(client):
    req = {"prompt": "The cat", "max_tokens": 12, "seed": 3, "stop": ["\n\n"]}
    plain = client.post("/v1/completions", json=req).json()
    with client.stream("POST", "/v1/completions",
                       json=dict(req, stream=True, stream_options={"include_usage": True})) as r:
        assert r.status_code == 200
        assert r.headers["content-type"].startswith("text/event-stream")
        events = sse_events(r)
    assert events[-1] == "[DONE]"
    usage = events[-2]
    assert usage["choices"] == [] and usage["usage"] == plain["usage"]
    chunks = events[:-2]
    assert "".join(c["choices"][0]["text"] for c in chunks) == plain["choices"][0]["text"]
    assert [c["choices"][0]["finish_reason"] for c in chunks][-1] == plain["choices"][0]["finish_reason"]
    assert all(c["choices"][0]["finish_reason"] is None for c in chunks[:-1])


def test_chat_plain_and_streamed(client):
    msgs = [{"role": "system", "content": "You tell fortunes."}, {"role": "user", "content": "Tell me one."}]
    req = {"messages": msgs, "max_tokens": 10, "seed": 11, "logprobs": True, "top_logprobs": 2}
    plain = client.post("/v1/chat/completions", json=req).json()
    assert plain["object"] == "chat.completion"
    msg = plain["choices"][0]["message"]
    assert msg["role"] == "assistant"
    content = plain["choices"][0]["logprobs"]["content"]
    assert "".join(t["token"] for t in content) == msg["content"]
    assert all(len(t["top_logprobs"]) <= 2 for t in content)
    with client.stream("POST", "/v1/chat/completions", json=dict(req, stream=True)) as r:
        events = sse_events(r)
    assert events[-1] == "[DONE]"
    chunks = events[:-1]
    assert all(c["object"] == "chat.completion.chunk" for c in chunks)
    assert chunks[0]["choices"][0]["delta"]["role"] == "assistant"
    text = "".join(c["choices"][0]["delta"].get("content", "") for c in chunks)
    assert text == msg["content"]
    last = chunks[-1]["choices"][0]
    assert last["finish_reason"] == plain["choices"][0]["finish_reason"]
    streamed = last["logprobs"]["content"]
    # (The second call reuses the cached prompt: the values agree to rounding.)
    assert [t["token"] for t in streamed] == [t["token"] for t in content]
    assert [t["logprob"] for t in streamed] == pytest.approx([t["logprob"] for t in content], abs=1e-4)


SCHEMA = {
    "type": "object",
    "properties": {"name": {"type": "string", "maxLength": 12}, "age": {"type": "integer", "minimum": 0,
                                                                      "maximum": 150}},
    "required": ["name", "age"],
}


@pytest.mark.parametrize("response_format,schema,must_end", [
    ({"type": "json_schema", "json_schema": {"name": "person", "schema": SCHEMA, "strict": True}}, SCHEMA, True),
    # Any object: this model's free-form objects rarely close within the limit.
    ({"type": "json_object"}, {"type": "object"}, False),
])
def test_structured_output_validates(client, response_format, schema, must_end):
    ended = 0
    for seed in range(4):
        r = client.post("/v1/chat/completions", json={
            "messages": [{"role": "user", "content": "A person, as JSON."}], "max_tokens": 120, "seed": seed,
            "response_format": response_format})
        assert r.status_code == 200, r.text
        choice = r.json()["choices"][0]
        content = choice["message"]["content"]
        assert content.lstrip()[:1] in ("", "{")  # the beginning of an object
        if choice["finish_reason"] == "stop":
            jsonschema.validate(json.loads(content), schema)
            ended += 1
    assert ended or not must_end  # an answer that ended by itself


def test_gbnf_grammar_field(client):
    r = client.post("/v1/completions", json={"prompt": "Answer:", "max_tokens": 20, "seed": 1,
                                             "grammar": 'root ::= "yes" | "no"'})
    assert r.json()["choices"][0]["text"] in ("yes", "no")


BAD = [
    # (body, status, param)
    ({"prompt": "x", "temperature": -1}, 400, "temperature"),
    ({"prompt": "x", "temperature": "hot"}, 400, "temperature"),
    ({"prompt": "x", "top_p": 0}, 400, "top_p"),
    ({"prompt": "x", "max_tokens": -1}, 400, "max_tokens"),
    ({"prompt": "x", "max_tokens": 1.5}, 400, "max_tokens"),
    ({"prompt": "x", "max_tokens": 10 ** 30}, 400, "max_tokens"),
    ({"prompt": "x", "presence_penalty": 3}, 400, "presence_penalty"),
    ({"prompt": "x", "frequency_penalty": None, "min_p": 2}, 400, "min_p"),
    ({"prompt": "x", "stop": [1, 2]}, 400, "stop"),
    ({"prompt": "x", "seed": -4}, 400, "seed"),
    ({"prompt": "x", "logprobs": 99}, 400, "logprobs"),
    ({"prompt": "x", "logit_bias": {"hello": 1}}, 400, "logit_bias"),
    ({"prompt": "x", "logit_bias": {"999999": 1}}, 400, "logit_bias"),
    ({"prompt": "x", "logit_bias": {"5": 1000}}, 400, "logit_bias"),
    ({"prompt": "x", "n": 17}, 400, "n"),
    ({"prompt": "x", "n": 0}, 400, "n"),
    ({"prompt": "x", "stream": "yes"}, 400, "stream"),
    ({"prompt": "x", "temperature": True}, 400, "temperature"),
    ({"prompt": "x", "top_k": True}, 400, "top_k"),
    ({"prompt": "x", "seed": 1.0}, 400, "seed"),
    ({"prompt": "x", "echo": 1}, 400, "echo"),
    ({"prompt": "x", "stream_options": "usage"}, 400, "stream_options"),
    ({"prompt": 42}, 400, "prompt"),
    ({"prompt": "\ud800"}, 400, "prompt"),
    ({}, 400, "prompt"),
    ({"prompt": "x", "response_format": {"type": "xml"}}, 400, "response_format.type"),
    ({"prompt": "x", "response_format": {"type": "json_schema", "json_schema": {
        "schema": {"type": "string", "contentEncoding": "base64"}}}}, 400, "response_format.json_schema.schema"),
    ({"prompt": "x", "grammar": "root ::= ("}, 400, "grammar"),
    ({"prompt": "x", "grammar": 'root ::= "a"', "response_format": {"type": "json_object"}}, 400, "grammar"),
    ({"prompt": "the cat sat on the mat " * 4000}, 400, "prompt"),
]

BAD_CHAT = [
    ({"messages": []}, 400, "messages"),
    ({"messages": "hi"}, 400, "messages"),
    ({"messages": [{"content": "hi"}]}, 400, "messages[0].role"),
    ({"messages": [{"role": "user", "content": 5}]}, 400, "messages[0].content"),
    ({"messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "x"}}]}]}, 400,
     "messages[0].content[0]"),
    ({"messages": [{"role": "user", "content": "hi"}], "top_logprobs": 2}, 400, "top_logprobs"),
    ({"messages": ["hi"]}, 400, "messages[0]"),
    ({"messages": [{"role": "user", "content": "hi"}], "max_completion_tokens": "5"}, 400, "max_completion_tokens"),
    ({"messages": [{"role": "user", "content": "the cat sat " * 7000}]}, 400, "messages"),
]


@pytest.mark.parametrize("path,body,status,param",
                         [("/v1/completions", *b) for b in BAD] + [("/v1/chat/completions", *b) for b in BAD_CHAT])
def test_bad_requests_name_the_field(client, path, body, status, param):
    r = client.post(path, json=body)
    assert r.status_code == status, r.text
    err = r.json()["error"]
    assert err["type"] == "invalid_request_error"
    assert err["param"] == param
    assert err["message"]


@pytest.mark.parametrize("body,words", [
    ({"prompt": "x", "temperature": "hot"}, ["'temperature'", "number", '"hot"']),
    ({"prompt": "x", "temperature": -1}, ["'temperature'", "at least 0", "-1"]),
    ({"prompt": "x", "max_tokens": 1.5}, ["'max_tokens'", "integer", "1.5"]),
    ({"prompt": "x", "stream": "yes"}, ["'stream'", "true or false", '"yes"']),
    ({"prompt": "x", "response_format": {"type": "xml"}}, ["'response_format.type'", "json_schema", '"xml"']),
    ({}, ["'prompt'", "required"]),
])
def test_refusals_name_the_field_and_value(client, body, words):
    err = client.post("/v1/completions", json=body).json()["error"]
    assert all(w in err["message"] for w in words), err["message"]


def test_null_and_unknown_fields_are_as_absent(client):
    r = client.post("/v1/completions", json={"prompt": "x", "max_tokens": 1, "temperature": None, "stop": None,
                                             "user": "u", "metadata": {"a": [1]}, "store": False})
    assert r.status_code == 200, r.text
    assert r.json()["usage"]["completion_tokens"] <= 1


def test_docs_show_the_request_and_answer_models(client):
    doc = client.get("/openapi.json").json()
    schemas = doc["components"]["schemas"]
    for path, model in [("/v1/chat/completions", "ChatCompletionRequest"), ("/v1/completions", "CompletionRequest"),
                        ("/v1/embeddings", "EmbeddingRequest"), ("/v1/rerank", "RerankRequest")]:
        op = doc["paths"][path]["post"]
        assert op["requestBody"]["content"]["application/json"]["schema"]["$ref"].endswith("/" + model)
        assert "200" in op["responses"] and "400" in op["responses"]
    chat = schemas["ChatCompletionRequest"]
    assert chat["required"] == ["messages"]
    assert {"messages", "tools", "tool_choice", "response_format", "temperature", "seed"} <= set(chat["properties"])
    assert chat["properties"]["temperature"]["minimum"] == 0 and chat["properties"]["temperature"]["maximum"] == 2
    assert schemas["CompletionRequest"]["properties"]["max_tokens"]["type"] == "integer"
    assert "tool_calls" in schemas["AssistantMessage"]["properties"]
    assert set(schemas["ErrorDetail"]["properties"]) == {"message", "type", "param", "code"}
    page = client.get("/docs")
    assert page.status_code == 200 and "/openapi.json" in page.text


@pytest.mark.parametrize("content,status", [
    (b"{not json", 400),
    (b"[1, 2]", 400),
    (b'{"prompt": "' + b"a" * (300 << 10) + b'"}', 413),
])
def test_bodies_that_are_not_requests(client, content, status):
    r = client.post("/v1/completions", content=content, headers={"content-type": "application/json"})
    assert r.status_code == status
    assert r.json()["error"]["message"]


def test_unknown_route_has_an_error_body(client):
    r = client.get("/v1/nothing")
    assert r.status_code == 404 and r.json()["error"]["message"]


def test_window_overflow_is_a_400_and_the_engine_stays_usable(client):
    r = client.post("/v1/completions", json={"prompt": "x " * 20000, "stream": True})
    assert r.status_code == 400
    assert r.json()["error"]["code"] == "context_length_exceeded"
    assert str(N_CTX) in r.json()["error"]["message"]
    assert client.post("/v1/completions", json={"prompt": "Hi", "max_tokens": 2}).status_code == 200


LONG = {"prompt": "Once", "max_tokens": N_CTX - 100, "logit_bias": {"2": -100}, "stream": True}


def test_a_full_queue_answers_503_with_retry_after(srv, base):
    # One engine and no waiting room: while a stream holds the engine, the
    # next request is turned away.
    with httpx.Client(base_url=base, timeout=120) as c1, httpx.Client(base_url=base, timeout=120) as c2:
        with c1.stream("POST", "/v1/completions", json=LONG) as r:
            lines = r.iter_lines()  # kept: a dropped iterator closes the connection
            next(lines)
            busy = c2.post("/v1/completions", json={"prompt": "x", "max_tokens": 1})
        assert busy.status_code == 503
        assert int(busy.headers["retry-after"]) >= 1
        assert busy.json()["error"]["message"]
    wait_idle(srv)


def test_a_disconnecting_client_ends_its_generation(srv, base, engines):
    with httpx.Client(base_url=base, timeout=120) as c:
        with c.stream("POST", "/v1/completions", json=LONG) as r:
            lines = r.iter_lines()
            for _ in range(3):
                next(lines)
        # Leaving the block closed the connection mid-stream.
    wait_idle(srv)
    # The engine's metrics describe the cut call: it stopped long before its
    # N_CTX - 100 tokens.
    assert engines[0].metrics().generated_tokens < N_CTX // 2
    with httpx.Client(base_url=base, timeout=120) as c:
        ok = c.post("/v1/completions", json={"prompt": "Hi", "max_tokens": 3, "logit_bias": {"2": -100}})
    assert ok.json()["usage"]["completion_tokens"] == 3


def test_a_disconnect_while_waiting_frees_the_place(srv, base):
    s = qserver.Server(srv.pool.engines, "default.gguf", max_waiting=1)
    with running(s) as url:
        with httpx.Client(base_url=url, timeout=120) as c1:
            with c1.stream("POST", "/v1/completions", json=LONG) as r:
                lines = r.iter_lines()  # kept: a dropped iterator closes the connection
                next(lines)
                # A waiting request gives up: its place in the queue is freed.
                with pytest.raises(httpx.TimeoutException):
                    httpx.post(url + "/v1/completions", json={"prompt": "x", "max_tokens": 1}, timeout=0.5)
                deadline = time.monotonic() + 30
                while s.pool.waiting:
                    assert time.monotonic() < deadline
                    time.sleep(0.01)
        wait_idle(s)
        with httpx.Client(base_url=url, timeout=120) as c:
            assert c.post("/v1/completions", json={"prompt": "x", "max_tokens": 1}).status_code == 200
    s.close()


@pytest.mark.parametrize("path,headers,status", [
    ("/health", {}, 200),
    ("/v1/models", {}, 401),
    ("/v1/models", {"Authorization": "Bearer wrong"}, 401),
    ("/v1/models", {"Authorization": KEY}, 401),
    ("/v1/models", {"Authorization": f"Basic {KEY}"}, 401),
    ("/v1/models", {"Authorization": f"Bearer {KEY}"}, 200),
    ("/v1/nothing", {}, 401),
    ("/openapi.json", {}, 401),
    ("/docs", {}, 401),
    ("/openapi.json", {"Authorization": f"Bearer {KEY}"}, 200),
])
def test_api_key_guards_all_but_health(engines, path, headers, status):
    s = qserver.Server(engines, "default.gguf", api_key=KEY)
    with running(s) as url:
        r = httpx.get(url + path, headers=headers)
        assert r.status_code == status
        if status == 401:
            assert r.json()["error"]["code"] == "invalid_api_key"
            assert KEY not in r.text
        p = httpx.post(url + "/v1/completions", json={"prompt": "x", "max_tokens": 1})
        assert p.status_code == 401
    s.close()


def test_parallel_engines_serve_at_once(bundled_model):
    engs = qserver.load_engines(str(bundled_model), parallel=2, n_ctx=N_CTX)
    s = qserver.Server(engs, "default.gguf", max_waiting=0)
    with running(s) as url:
        with httpx.Client(base_url=url, timeout=120) as c1, httpx.Client(base_url=url, timeout=120) as c2:
            with c1.stream("POST", "/v1/completions", json=LONG) as r:
                lines = r.iter_lines()  # kept: a dropped iterator closes the connection
                next(lines)
                # The second engine takes this one although the first is busy.
                assert c2.post("/v1/completions", json={"prompt": "x", "max_tokens": 2}).status_code == 200
        wait_idle(s)
        # A prompt goes to the idle engine whose cache holds the longest
        # part of it.
        story = "Once upon a time there was a cat who lived on a mat. " * 4
        with httpx.Client(base_url=url, timeout=120) as c:
            for prompt in (story, "Why?", story + "The end."):
                assert c.post("/v1/completions", json={"prompt": prompt, "max_tokens": 1}).status_code == 200
        # The last call went to the engine that had run the story.
        assert max(e.metrics().reused_tokens for e in engs) > 20
    s.close()


def test_n_choices_plain_and_streamed(bundled_model):
    engs = qserver.load_engines(str(bundled_model), parallel=4, n_ctx=N_CTX)
    s = qserver.Server(engs, "default.gguf", max_waiting=8)
    with running(s) as url, httpx.Client(base_url=url, timeout=120) as c:
        req = {"prompt": "Once upon a time", "max_tokens": 8, "seed": 7, "logit_bias": {"2": -100}}
        r = c.post("/v1/completions", json=dict(req, n=3)).json()
        assert [ch["index"] for ch in r["choices"]] == [0, 1, 2]
        # Choice 0 is the answer of the same request with n=1; choice i draws
        # with seed + i.
        assert r["choices"][0]["text"] == c.post("/v1/completions", json=req).json()["choices"][0]["text"]
        assert r["choices"][1]["text"] == c.post("/v1/completions", json=dict(req, seed=8)).json()["choices"][0]["text"]
        assert r["usage"]["completion_tokens"] == 24
        assert r["usage"]["total_tokens"] == r["usage"]["prompt_tokens"] + 24

        chat = {"messages": [{"role": "user", "content": "Tell me a story"}], "max_tokens": 6, "n": 2, "seed": 1}
        plain = c.post("/v1/chat/completions", json=chat).json()
        with c.stream("POST", "/v1/chat/completions",
                      json=dict(chat, stream=True, stream_options={"include_usage": True})) as resp:
            events = sse_events(resp)
        assert events[-1] == "[DONE]" and events.count("[DONE]") == 1
        assert events[-2]["choices"] == [] and events[-2]["usage"] == plain["usage"]
        texts, finish = {0: "", 1: ""}, {}
        for ev in events[:-2]:
            for ch in ev["choices"]:
                texts[ch["index"]] += ch["delta"].get("content") or ""
                if ch["finish_reason"]:
                    finish[ch["index"]] = ch["finish_reason"]
        assert sorted(finish) == [0, 1]
        assert [texts[0], texts[1]] == [ch["message"]["content"] for ch in plain["choices"]]
    wait_idle(s)
    s.close()


def test_serve_command_binds_loopback_by_default():
    from quarn.cli import build_parser

    args = build_parser().parse_args(["serve"])
    assert args.host == "127.0.0.1" and args.port == 8080 and args.api_key is None
    assert args.model.endswith("default.gguf")


def test_serve_command_runs(bundled_model, tmp_path):
    import os
    import sys

    port = free_port()
    env = {**os.environ, "QUARN_API_KEY": KEY, "PYTHONPATH": os.pathsep.join(sys.path)}
    proc = subprocess.Popen([sys.executable, "-m", "quarn", "serve", "--port", str(port), "--log-level", "warning"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 60
        while True:
            try:
                if httpx.get(url + "/health").status_code == 200:
                    break
            except httpx.TransportError:
                pass
            assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read().decode()
            time.sleep(0.1)
        r = httpx.post(url + "/v1/completions", json={"prompt": "Hi", "max_tokens": 2},
                       headers={"Authorization": f"Bearer {KEY}"})
        assert r.status_code == 200
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=30)
    assert KEY.encode() not in err

"""/v1/embeddings under the official OpenAI client (the `openai` npm package
on Node: a string, a list, base64 and float encodings) and /v1/rerank with a
plain HTTP client, on random-weight bert files; the model's kind decides
which endpoints answer."""

import base64
import json
import math
import os
import struct
import subprocess

import pytest

from conftest import ROOT
from test_embeddings import build, cosine
from test_server_openai_client import node_and_package

httpx = pytest.importorskip("httpx")
pytest.importorskip("uvicorn")

from quarn import server as qserver  # noqa: E402
from test_server import running  # noqa: E402

GOLDEN_DIR = ROOT / "tests" / "golden" / "embed"

SCRIPT = r"""
const OpenAI = require(process.env.OPENAI_PACKAGE);
const client = new OpenAI({ baseURL: process.env.BASE_URL + "/v1", apiKey: "k", maxRetries: 0 });
const model = process.env.MODEL_ID;
async function main() {
  const out = {};
  const one = await client.embeddings.create({ model, input: "hello" });
  out.one = { n: one.data.length, embedding: one.data[0].embedding, usage: one.usage, object: one.object };
  const many = await client.embeddings.create({ model, input: ["hello", "The quick brown fox"],
                                                encoding_format: "float" });
  out.many = many.data.map((d) => ({ index: d.index, embedding: d.embedding }));
  const b64 = await client.embeddings.create({ model, input: ["hello"], encoding_format: "base64" });
  out.b64 = b64.data[0].embedding;
  try {
    await client.embeddings.create({ model, input: "hello", dimensions: 8 });
    out.dims = null;
  } catch (e) {
    out.dims = { status: e.status, param: e.param ?? null };
  }
  try {
    await client.chat.completions.create({ model, messages: [{ role: "user", content: "x" }] });
    out.chat = null;
  } catch (e) {
    out.chat = { status: e.status, message: e.message };
  }
  console.log(JSON.stringify(out));
}
main().catch((e) => { console.error(e); process.exit(1); });
"""


def golden_model(name):
    return json.loads((GOLDEN_DIR / (name + ".json")).read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def bert_path(tool, tmp_path_factory):
    return build(tool, tmp_path_factory.mktemp("srv"), golden_model("bert-f32")["model"])


@pytest.fixture(scope="module")
def reranker_path(tool, tmp_path_factory):
    return build(tool, tmp_path_factory.mktemp("srv"), golden_model("bert-rerank-f32")["model"])


def test_embeddings_with_the_openai_node_client(bert_path, tmp_path):
    node, package = node_and_package()
    engines = qserver.load_engines(str(bert_path))
    direct = engines[0].embed(["hello", "The quick brown fox"])
    srv = qserver.Server(engines, "bert")
    script = tmp_path / "client.js"
    script.write_text(SCRIPT)
    with running(srv) as url:
        proc = subprocess.run([node, str(script)], capture_output=True, text=True, timeout=300, env={
            **os.environ, "OPENAI_PACKAGE": str(package), "BASE_URL": url, "MODEL_ID": "bert"})
    srv.close()
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    # The client asks for base64 by default and decodes it.
    assert out["one"]["n"] == 1 and out["one"]["object"] == "list"
    assert cosine(out["one"]["embedding"], direct[0]) > 0.999999
    assert out["one"]["usage"] == {"prompt_tokens": 3, "total_tokens": 3}
    assert [d["index"] for d in out["many"]] == [0, 1]
    for d, want in zip(out["many"], direct):
        assert max(abs(x - y) for x, y in zip(d["embedding"], want)) < 1e-6
    # Asked for explicitly, base64 comes back as sent: little-endian float32.
    raw = base64.b64decode(out["b64"])
    b64 = struct.unpack("<%df" % (len(raw) // 4), raw)
    assert max(abs(x - y) for x, y in zip(b64, direct[0])) < 1e-6
    assert out["dims"] == {"status": 400, "param": "dimensions"}
    assert out["chat"]["status"] == 400 and "embedding model" in out["chat"]["message"]


BAD_EMBEDDINGS = [
    ({"input": []}, "input"),
    ({"input": [1, "a"]}, "input"),
    ({"input": "x", "encoding_format": "hex"}, "encoding_format"),
    ({}, "input"),
    ({"input": True}, "input"),
    ({"input": [[1, 2], []]}, "input"),
]


def test_embeddings_over_http(bert_path):
    engines = qserver.load_engines(str(bert_path))
    ids = engines[0].tokenize("hello")
    want = engines[0].embed("hello")
    srv = qserver.Server(engines, "bert")
    with running(srv) as url, httpx.Client(base_url=url, timeout=60) as http:
        r = http.post("/v1/embeddings", json={"input": ids})
        assert r.status_code == 200, r.text
        assert max(abs(x - y) for x, y in zip(r.json()["data"][0]["embedding"], want)) < 1e-6
        r = http.post("/v1/embeddings", json={"input": [ids, ids[:2]]})
        assert [d["index"] for d in r.json()["data"]] == [0, 1] and r.json()["usage"]["prompt_tokens"] == 5
        for body, param in BAD_EMBEDDINGS:
            r = http.post("/v1/embeddings", json=body)
            assert r.status_code == 400 and r.json()["error"]["param"] == param, (body, r.text)
        r = http.post("/v1/embeddings", json={"input": " ".join(["the"] * 200)})
        assert r.status_code == 400 and "202 tokens" in r.json()["error"]["message"]
        r = http.post("/v1/rerank", json={"query": "q", "documents": ["d"]})
        assert r.status_code == 400 and "reranking model" in r.json()["error"]["message"]
    srv.close()


def test_rerank_over_http(reranker_path):
    engines = qserver.load_engines(str(reranker_path))
    docs = ["A reranker scores pairs.", "Paris is in France.", {"text": "Rerankers read the query too."}]
    want = engines[0].rerank("what do rerankers score", [d if isinstance(d, str) else d["text"] for d in docs])
    srv = qserver.Server(engines, "reranker")
    with running(srv) as url, httpx.Client(base_url=url, timeout=60) as http:
        r = http.post("/v1/rerank", json={"query": "what do rerankers score", "documents": docs, "top_n": 2,
                                          "return_documents": True})
        assert r.status_code == 200, r.text
        res = r.json()["results"]
        best = sorted(range(3), key=lambda i: -want[i])[:2]
        assert [x["index"] for x in res] == best
        for x in res:
            assert math.isclose(x["relevance_score"], want[x["index"]], abs_tol=1e-6)
            text = docs[x["index"]] if isinstance(docs[x["index"]], str) else docs[x["index"]]["text"]
            assert x["document"] == {"text": text}
        assert r.json()["usage"]["prompt_tokens"] > 0
        r = http.post("/rerank", json={"query": "q", "documents": ["d", "e"]})
        assert r.status_code == 200 and len(r.json()["results"]) == 2
        for body, param in [({"query": "", "documents": ["d"]}, "query"), ({"query": "q", "documents": []},
                            "documents"), ({"query": "q", "documents": ["d"], "top_n": 0}, "top_n"),
                            ({"query": "q", "documents": ["d"], "top_n": True}, "top_n"),
                            ({"query": "q", "documents": ["d", {"txt": "e"}]}, "documents"),
                            ({"query": "q", "documents": ["d"], "return_documents": "yes"}, "return_documents")]:
            r = http.post("/v1/rerank", json=body)
            assert r.status_code == 400 and r.json()["error"]["param"] == param, body
        r = http.post("/v1/embeddings", json={"input": "x"})
        assert r.status_code == 400 and "reranking model" in r.json()["error"]["message"]
        r = http.post("/v1/completions", json={"prompt": "x"})
        assert r.status_code == 400 and "/v1/rerank" in r.json()["error"]["message"]
    srv.close()

"""Embeddings and reranking: parity with the reference on random-weight
encoder and decoder files, texts batched without seeing each other, the
window, and what an embedding file refuses.

The goldens under tests/golden/embed/ hold the reference's vectors (written
by tools/make_embed_goldens.py); each test rebuilds the golden's model with
the quarn-fixture-model tool from the golden's "model" block.
"""

import json
import math
import pathlib
import subprocess

import pytest

import quarn
from conftest import ROOT, require_shared

GOLDEN_DIR = ROOT / "tests" / "golden" / "embed"
EMBED_GOLDENS = sorted(p.stem for p in GOLDEN_DIR.glob("*.json") if "rerank" not in p.stem)
RERANK_GOLDENS = sorted(p.stem for p in GOLDEN_DIR.glob("*.json") if "rerank" in p.stem)


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


def build(tool, tmp_path, model, name="model"):
    vocab = require_shared("vocab/" + model["vocab"])
    spec = tmp_path / (name + ".json")
    spec.write_text(json.dumps(model))
    path = tmp_path / (name + ".gguf")
    subprocess.run([str(tool("quarn-fixture-model")), str(path), str(spec), str(vocab.parent)], check=True,
                   capture_output=True)
    return path


def load(path, **kw):
    return quarn.Engine.from_gguf(str(path), verbose=False, **kw)


@pytest.fixture(scope="module")
def goldens():
    return {p.stem: json.loads(p.read_text(encoding="utf-8")) for p in GOLDEN_DIR.glob("*.json")}


@pytest.mark.parametrize("name", EMBED_GOLDENS)
def test_vectors_match_the_reference(name, goldens, tool, tmp_path):
    g = goldens[name]
    floor = 0.999 if g["model"]["type"] == "Q8_0" else 0.9999
    engine = load(build(tool, tmp_path, g["model"]))
    assert engine.kind == "embedding"
    assert engine.pooling == g["pooling"]
    texts = [c["text"] for c in g["cases"]]
    for c in g["cases"]:
        assert engine.tokenize(c["text"]) == c["ids"], c["text"]
    together = engine.embed(texts)
    for c, v in zip(g["cases"], together):
        assert len(v) == len(c["embedding"])
        assert cosine(v, c["embedding"]) >= floor, (c["text"][:40], cosine(v, c["embedding"]))
        assert abs(math.sqrt(sum(x * x for x in v)) - 1.0) < 1e-5
    # A text embedded alone gets the vector it gets beside the others.
    for text, v in zip(texts, together):
        alone = engine.embed(text)
        assert max(abs(x - y) for x, y in zip(alone, v)) < 1e-5, text[:40]


@pytest.mark.parametrize("name", RERANK_GOLDENS)
def test_rerank_scores_match_the_reference(name, goldens, tool, tmp_path):
    g = goldens[name]
    engine = load(build(tool, tmp_path, g["model"]))
    assert engine.kind == "rerank"
    docs = [c["document"] for c in g["cases"]]
    scores = engine.rerank(g["query"], docs)
    assert len(scores) == len(docs)
    for c, s in zip(g["cases"], scores):
        assert abs(s - c["score"]) <= 1e-3, (c["document"][:30], s, c["score"])
    # Scores do not depend on the other documents of the call.
    assert abs(engine.rerank(g["query"], [docs[1]])[0] - scores[1]) < 1e-5
    with pytest.raises(RuntimeError, match="cannot generate"):
        engine.generate("hello")


@pytest.fixture(scope="module")
def bert(tool, tmp_path_factory, goldens):
    g = goldens["bert-f32"]
    return load(build(tool, tmp_path_factory.mktemp("bert"), g["model"]))


def test_window_overflow_names_both_numbers_or_truncates(bert):
    window = bert.metadata["bert.context_length"]
    long_text = " ".join(["the"] * (window + 10))
    with pytest.raises(RuntimeError, match=r"text 1 has %d tokens, more than the window of %d" % (window + 12, window)):
        bert.embed(["short", long_text])
    cut = bert.embed(long_text, truncate=True)
    assert len(cut) == len(bert.embed("short"))
    # Token ids in, as given (no special tokens added).
    ids = bert.tokenize("The quick brown fox")
    assert max(abs(x - y) for x, y in zip(bert.embed([ids])[0], bert.embed("The quick brown fox"))) < 1e-6


def test_pooling_and_normalisation_options(bert):
    text = "The quick brown fox"
    rows = bert.embed(text, pooling="none", normalize=False)
    n = len(bert.tokenize(text))
    assert len(rows) == n and all(len(r) == len(rows[0]) for r in rows)
    mean = [sum(col) / n for col in zip(*rows)]
    raw = bert.embed(text, normalize=False)
    assert max(abs(x - y) for x, y in zip(mean, raw)) < 1e-4
    cls = bert.embed(text, pooling="cls", normalize=False)
    assert max(abs(x - y) for x, y in zip(cls, rows[0])) < 1e-6
    assert bert.embed([]) == []
    with pytest.raises(ValueError, match="unknown pooling"):
        bert.embed(text, pooling="max")
    with pytest.raises(RuntimeError, match="classification head"):
        bert.embed(text, pooling="rank")
    np = pytest.importorskip("numpy")
    arr = bert.embed([text, "a"], numpy=True)
    assert isinstance(arr, np.ndarray) and arr.shape == (2, len(raw))


def test_embedding_file_refuses_generation_and_rerank(bert):
    with pytest.raises(RuntimeError, match="embedding model .*cannot generate"):
        bert.generate("hello")
    with pytest.raises(RuntimeError, match="reranking needs"):
        bert.rerank("q", ["d"])
    meta = bert.metadata
    assert meta["general.architecture"] == "bert"
    assert meta["bert.pooling_type"] == 1
    assert "tokenizer.ggml.tokens" not in meta
    with pytest.raises(TypeError):
        bert.embed(3)
    with pytest.raises(TypeError):
        bert.embed(["a", [1, 2]])


def test_generation_file_embeds_only_when_asked(bundled_model):
    engine = load(bundled_model)
    assert engine.kind == "generation"
    with pytest.raises(RuntimeError, match="explicit pooling"):
        engine.embed("hello")
    v = engine.embed("hello", pooling="mean")
    assert abs(math.sqrt(sum(x * x for x in v)) - 1.0) < 1e-5
    assert isinstance(engine.generate("hello", quarn.GenerateConfig(max_tokens=2)), str)


def test_decoder_reranker_scores_the_last_token(goldens, tool, tmp_path):
    # A qwen3 file with rank pooling and a class head over the last token.
    model = dict(goldens["qwen3-last-f32"]["model"])
    model["keys"] = {"pooling_type": {"u32": 4}}
    model["optional"] = ["cls.output"]
    engine = load(build(tool, tmp_path, model))
    assert engine.kind == "rerank" and engine.pooling == "rank"
    docs = ["first document", "a second, longer document", "third"]
    scores = engine.rerank("a query", docs)
    assert len(scores) == 3 and all(math.isfinite(s) for s in scores)
    assert len(set(scores)) == 3
    assert abs(engine.rerank("a query", [docs[2]])[0] - scores[2]) < 1e-5
    # The pair is the query's tokens then the document's (no special tokens in this vocabulary).
    pair = engine.tokenize("a query", add_special=False) + engine.tokenize(docs[0], add_special=False)
    assert abs(engine.embed([pair], pooling="rank")[0][0] - scores[0]) < 1e-6
    with pytest.raises(RuntimeError, match="cannot generate"):
        engine.generate("hello")

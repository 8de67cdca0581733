#!/usr/bin/python3
"""Regenerates the embedding and reranking goldens under tests/golden/embed/.

Run by hand (never by the build or the tests):

    /usr/bin/python3 tools/make_embed_goldens.py --build build [--oracle PATH] [--only NAME,...]

For every fixture it writes the random-weight model with the built
quarn-fixture-model tool (from the "model" block the golden keeps, so the
tests rebuild the same file without the reference), runs the reference
engine's `embed` over the table of texts and stores the token ids and the
L2-normalised vectors (6 significant digits). Rerankers: the reference
offers no rank pooling, so their golden holds the reference's raw token rows
put through the file's classification head here (numpy, weights read from
the f32 file): score = cls_out . tanh(cls . h[0] + cls_b) + cls_out_b.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_DIR = os.path.join(ROOT, "tests", "golden", "embed")
ORACLE_HOME = os.environ.get("ORACLE_HOME", os.path.expanduser("~/.cache/quarn-oracle"))

SHAPE = dict(hidden=64, layers=2, heads=4, kv_heads=4, ffn=128, ctx=128)
LONG = ("Retrieval systems embed documents and queries into one space, then rank the documents "
        "by the cosine of their vectors; a reranker reads each query and document pair together "
        "and scores how well the document answers the query. Both run on small encoders.")
TEXTS_WPM = [
    "hello",
    "a",
    "The quick brown fox jumps over the lazy dog.",
    "Gr\u00fc\u00dfe aus Z\u00fcrich \u2014 caf\u00e9 na\u00efve, \u6771\u4eac and \u041c\u043e\u0441\u043a\u0432\u0430!",
    LONG,
    " ".join(["the"] * 126),  # 128 tokens with [CLS] and [SEP]: the whole window
]
TEXTS_BPE = [
    "hello",
    "The quick brown fox jumps over the lazy dog.",
    "Gr\u00fc\u00dfe aus Z\u00fcrich \u2014 caf\u00e9 na\u00efve, \u6771\u4eac and \u041c\u043e\u0441\u043a\u0432\u0430!",
    LONG,
    " ".join(["the"] * 128),  # 128 tokens: the whole window
]
TYPES = ["F32", "F16", "Q8_0"]
FIXTURES = [
    # (name prefix, model block without type, texts, pooling)
    ("bert", dict(arch="bert", vocab="ggml-vocab-bert-bge.gguf", seed=41, eps=1e-12,
                  keys={"pooling_type": {"u32": 1}, "attention.causal": {"bool": False}}), TEXTS_WPM, "mean"),
    ("bert-cls", dict(arch="bert", vocab="ggml-vocab-bert-bge.gguf", seed=42, eps=1e-12,
                      keys={"pooling_type": {"u32": 2}, "attention.causal": {"bool": False}}), TEXTS_WPM, "cls"),
    ("nomic-bert", dict(arch="nomic-bert", vocab="ggml-vocab-bert-bge.gguf", seed=43, eps=1e-12, rope_base=1000.0,
                        keys={"pooling_type": {"u32": 1}, "attention.causal": {"bool": False}}), TEXTS_WPM, "mean"),
    ("qwen3-last", dict(arch="qwen3", vocab="ggml-vocab-gpt-2.gguf", seed=44, head_dim=32, kv_heads=2,
                        rope_base=1e6, eps=1e-6, keys={"pooling_type": {"u32": 3}}), TEXTS_BPE, "last"),
]
RERANK = ("bert-rerank", dict(arch="bert", vocab="ggml-vocab-bert-bge.gguf", seed=45, eps=1e-12,
                              optional=["cls"], keys={"pooling_type": {"u32": 4},
                                                      "attention.causal": {"bool": False}}))
QUERY = "what do rerankers score"
DOCUMENTS = [
    "A reranker scores each query and document pair.",
    "Paris is the capital of France.",
    "",
    LONG,
]


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(map(str, cmd)), r.stderr.decode(errors="replace")))
    return r.stdout


def oracle_embed(oracle, path, texts, tmp, pooling, extra=()):
    f = os.path.join(tmp, "texts.json")
    with open(f, "w", encoding="utf-8") as fh:
        json.dump(texts, fh, ensure_ascii=False)
    out = json.loads(run([oracle, "embed", path, f, "--pooling", pooling, "--threads", "2"] + list(extra)))
    return out


def rounded(v):
    return [float("%.6g" % x) for x in v]


def write(name, doc):
    lines = ["{", '  "model": %s,' % json.dumps(doc["model"], ensure_ascii=False)]
    for k in ("pooling", "query"):
        if k in doc:
            lines.append('  "%s": %s,' % (k, json.dumps(doc[k], ensure_ascii=False)))
    lines.append('  "cases": [')
    for i, c in enumerate(doc["cases"]):
        lines.append("    %s%s" % (json.dumps(c, ensure_ascii=False), "," if i + 1 < len(doc["cases"]) else ""))
    lines.append("  ]")
    lines.append("}")
    os.makedirs(OUT_DIR, exist_ok=True)
    with open(os.path.join(OUT_DIR, name + ".json"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("wrote", name)


def make(writer, vocab_dir, tmp, model, name):
    path = os.path.join(tmp, name + ".gguf")
    spec = os.path.join(tmp, "model.json")
    with open(spec, "w", encoding="utf-8") as f:
        json.dump(model, f)
    run([writer, path, spec, vocab_dir])
    return path


def rerank_golden(args, writer, tmp):
    import numpy as np
    sys.path.insert(0, os.path.join(ORACLE_HOME, "llama-src", "gguf-py"))
    import gguf
    prefix, block = RERANK
    model = dict(SHAPE)
    model.update(block)
    model["type"] = "F32"
    name = prefix + "-f32"
    path = make(writer, args.vocab_dir, tmp, model, name)
    r = gguf.GGUFReader(path)
    t = {x.name: np.array(x.data, dtype=np.float64) for x in r.tensors}
    d = SHAPE["hidden"]
    W = t["cls.weight"].reshape(d, d)
    Wo = t["cls.output.weight"].reshape(-1, d)
    # The pair [CLS] query [SEP] document, as special tokens in the text.
    texts = ["[CLS] %s [SEP] %s" % (QUERY, doc) if doc else "[CLS] %s [SEP]" % QUERY for doc in DOCUMENTS]
    out = oracle_embed(args.oracle, path, texts, tmp, "none", ["--no-bos", "--parse-special", "--normalize", "-1"])
    cases = []
    for doc, res in zip(DOCUMENTS, out["results"]):
        h = np.array(res["token_embeddings"][0], dtype=np.float64)
        score = Wo @ np.tanh(W @ h + t["cls.bias"]) + t["cls.output.bias"]
        cases.append({"document": doc, "ids": res["ids"], "score": float("%.7g" % score[0])})
    write(name, {"model": model, "query": QUERY, "cases": cases})


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--oracle", default=os.path.join(ORACLE_HOME, "bin", "oracle"))
    ap.add_argument("--vocab-dir", default=os.path.join(os.path.dirname(ROOT), "shared", "vocab"))
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    only = set(x for x in args.only.split(",") if x)
    writer = os.path.join(args.build, "tools", "quarn-fixture-model")
    with tempfile.TemporaryDirectory() as tmp:
        for prefix, block, texts, pooling in FIXTURES:
            for t in TYPES:
                name = "%s-%s" % (prefix, t.lower())
                if only and name not in only and prefix not in only:
                    continue
                model = dict(SHAPE)
                model.update(block)
                model["type"] = t
                path = make(writer, args.vocab_dir, tmp, model, name)
                out = oracle_embed(args.oracle, path, texts, tmp, pooling)
                cases = [{"text": txt, "ids": res["ids"], "embedding": rounded(res["embedding"])}
                         for txt, res in zip(texts, out["results"])]
                write(name, {"model": model, "pooling": pooling, "cases": cases})
        if not only or RERANK[0] in only:
            rerank_golden(args, writer, tmp)


if __name__ == "__main__":
    main()

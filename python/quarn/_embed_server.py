"""The server's embedding and reranking endpoints.

``POST /v1/embeddings`` (OpenAI's shape: ``input`` as a string, a list of
strings, a list of token ids or a list of such lists; ``encoding_format``
``float`` or ``base64``; ``usage``) answers when the model is an embedding
model, ``POST /v1/rerank`` (also ``/rerank``: ``query``, ``documents``,
``top_n``, ``return_documents``; results with ``index`` and
``relevance_score``, best first) when it is a reranker. The model's kind
decides: any other endpoint of the three kinds answers 400 naming why.
"""

import base64
import struct

from fastapi import Request
from fastapi.responses import JSONResponse

ENDPOINT_OF_KIND = {
    "generation": "/v1/completions and /v1/chat/completions",
    "embedding": "/v1/embeddings",
    "rerank": "/v1/rerank",
}
ARTICLE = {"generation": "a generation", "embedding": "an embedding", "rerank": "a reranking"}


def require_kind(server, kind, endpoint):
    """Raises a 400 when the served model is not of `kind`."""
    from quarn.server import ApiError

    actual = server.pool.engines[0].kind
    if actual != kind:
        raise ApiError(400, f"{endpoint} needs {ARTICLE[kind]} model, but '{server.model_id}' is {ARTICLE[actual]} "
                       f"model; it answers {ENDPOINT_OF_KIND[actual]}", code="wrong_model_kind")


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def embedding_inputs(body):
    """The texts (list of str) or token lists (list of list of int) of a request."""
    from quarn.server import invalid

    if "input" not in body:
        raise invalid("input", "'input' is required")
    x = body["input"]
    if isinstance(x, str):
        return [x]
    if not isinstance(x, list) or not x:
        raise invalid("input", "'input' must be a string, a list of strings or token ids, and not empty")
    if all(isinstance(t, str) for t in x):
        return x
    if all(_is_int(t) for t in x):
        return [x]
    if all(isinstance(t, list) and t and all(_is_int(i) for i in t) for t in x):
        return x
    raise invalid("input", "'input' must be a string, a list of strings, a list of token ids or a list of "
                  "non-empty lists of token ids")


def _encode(vector, fmt):
    if fmt == "base64":
        return base64.b64encode(struct.pack("<%df" % len(vector), *vector)).decode("ascii")
    return vector


async def _run(server, fn):
    """Runs fn(engine) on a free engine, off the event loop."""
    from quarn.server import ApiError, QueueFull, RETRY_AFTER_SECONDS

    try:
        engine = await server.pool.acquire()
    except QueueFull:
        raise ApiError(503, "the server is busy; retry later", code="server_busy",
                       headers={"Retry-After": str(RETRY_AFTER_SECONDS)}) from None
    try:
        return await server._off_loop(fn, engine)
    except RuntimeError as e:
        raise ApiError(400, str(e)) from None
    finally:
        server.pool.release(engine)


async def embeddings(server, request):
    from quarn.server import invalid

    body = await server._read_json(request)
    require_kind(server, "embedding", "/v1/embeddings")
    inputs = embedding_inputs(body)
    fmt = body.get("encoding_format", "float")
    if fmt not in ("float", "base64"):
        raise invalid("encoding_format", "'encoding_format' must be 'float' or 'base64'")
    if body.get("dimensions") is not None:
        raise invalid("dimensions", "'dimensions' is not supported: this model's embeddings cannot be shortened")
    if any(isinstance(t, str) and not t for t in inputs):
        raise invalid("input", "'input' holds an empty string")
    for t in inputs:
        if isinstance(t, str):
            try:
                t.encode("utf-8")
            except UnicodeEncodeError:
                raise invalid("input", "'input' holds text that is not valid Unicode (a lone surrogate)") from None
    vectors, counts, _, _ = await _run(server, lambda e: e._embed(inputs))
    data = [{"object": "embedding", "index": i, "embedding": _encode(v, fmt)} for i, v in enumerate(vectors)]
    used = sum(counts)
    return JSONResponse({"object": "list", "data": data, "model": server.model_id,
                         "usage": {"prompt_tokens": used, "total_tokens": used}})


def _document_text(d):
    if isinstance(d, str):
        return d
    if isinstance(d, dict) and isinstance(d.get("text"), str):
        return d["text"]
    return None


async def rerank(server, request):
    from quarn.server import invalid

    body = await server._read_json(request)
    require_kind(server, "rerank", "/v1/rerank")
    query = body.get("query")
    if not isinstance(query, str) or not query:
        raise invalid("query", "'query' must be a non-empty string")
    docs = body.get("documents")
    if not isinstance(docs, list) or not docs:
        raise invalid("documents", "'documents' must be a non-empty list of strings")
    texts = [_document_text(d) for d in docs]
    if any(t is None for t in texts):
        raise invalid("documents", "each document must be a string or an object with a 'text' string")
    top_n = body.get("top_n")
    if top_n is not None and (not _is_int(top_n) or top_n < 1):
        raise invalid("top_n", "'top_n' must be a positive integer")
    return_documents = body.get("return_documents", False)
    if not isinstance(return_documents, bool):
        raise invalid("return_documents", "'return_documents' must be a boolean")
    for t in [query] + texts:
        try:
            t.encode("utf-8")
        except UnicodeEncodeError:
            raise invalid("documents", "the request holds text that is not valid Unicode (a lone surrogate)") from None

    def work(engine):
        scores = engine.rerank(query, texts)
        q = len(engine.tokenize(query, add_special=False))
        used = sum(q + len(engine.tokenize(t, add_special=True)) for t in texts)
        return scores, used

    scores, used = await _run(server, work)
    order = sorted(range(len(texts)), key=lambda i: -scores[i])
    if top_n is not None:
        order = order[:top_n]
    results = []
    for i in order:
        r = {"index": i, "relevance_score": scores[i]}
        if return_documents:
            r["document"] = {"text": texts[i]}
        results.append(r)
    return JSONResponse({"object": "list", "model": server.model_id, "results": results,
                         "usage": {"prompt_tokens": used, "total_tokens": used}})


def add_routes(app, server):
    @app.post("/v1/embeddings")
    async def embeddings_route(request: Request):
        return await embeddings(server, request)

    @app.post("/v1/rerank")
    async def rerank_route(request: Request):
        return await rerank(server, request)

    @app.post("/rerank")
    async def rerank_alias(request: Request):
        return await rerank(server, request)

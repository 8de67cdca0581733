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

from quarn import _api_models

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
    from quarn.server import checked, invalid

    body = await server._read_json(request)
    require_kind(server, "embedding", "/v1/embeddings")
    req = checked(_api_models.EmbeddingRequest, body)
    inputs, fmt = req.input, req.encoding_format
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


async def rerank(server, request):
    from quarn.server import checked, invalid

    body = await server._read_json(request)
    require_kind(server, "rerank", "/v1/rerank")
    req = checked(_api_models.RerankRequest, body)
    query, texts, top_n, return_documents = req.query, req.texts, req.top_n, req.return_documents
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
    @app.post("/v1/embeddings", responses={200: {"model": _api_models.EmbeddingList}})
    async def embeddings_route(request: Request):
        return await embeddings(server, request)

    @app.post("/v1/rerank", responses={200: {"model": _api_models.RerankList}})
    async def rerank_route(request: Request):
        return await rerank(server, request)

    @app.post("/rerank", include_in_schema=False)
    async def rerank_alias(request: Request):
        return await rerank(server, request)

"""An OpenAI-compatible HTTP server: ``python3 -m quarn serve``.

Endpoints: ``GET /health``, ``GET /v1/models``, ``POST /v1/completions`` and
``POST /v1/chat/completions`` (``"stream": true`` sends server-sent events
ending in ``data: [DONE]``). Chat takes ``tools`` / ``tool_choice`` and
answers with ``tool_calls``; thinking models' reasoning comes apart as
``reasoning_content`` (see quarn._tools). ``POST /v1/embeddings`` and
``POST /v1/rerank`` serve embedding and reranking models (see _embed_server).

The server keeps no state between requests. It holds one engine with
``parallel`` slots: up to that many requests are decoded together, and
further requests wait for a slot in arrival order in a bounded queue (a full
queue answers 503 with Retry-After). Engine calls run on worker threads, never on the event
loop. A client that goes away ends its generation at the next token.
"""

import asyncio
import collections
import concurrent.futures
import hmac
import json
import os
import re
import time
import uuid

import anyio
from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse, Response
from starlette.exceptions import HTTPException as StarletteHTTPException

import quarn
from quarn import Engine, GbnfConstraint, GenerateConfig, _api_models, _embed_server, _http, _tools

DEFAULT_MAX_REQUEST_BYTES = 4 << 20
DEFAULT_QUEUE = 64
RETRY_AFTER_SECONDS = 1
SEND_TIMEOUT_SECONDS = 60
# "max_tokens" absent from a chat request: generate until an end token or
# the context window ends the answer.
UNTIL_THE_WINDOW = _api_models.UNTIL_THE_WINDOW
# Refusing a body that is still coming in: the connection ends after the
# answer (the server reads and drops what is left first).
_CLOSE = {"Connection": "close"}


class ApiError(Exception):
    """A request the server refuses, with the OpenAI error body's fields."""

    def __init__(self, status, message, param=None, code=None, kind=None, headers=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.param = param
        self.code = code
        self.kind = kind or ("invalid_request_error" if status < 500 else "server_error")
        self.headers = headers

    def body(self):
        return {"error": {"message": self.message, "type": self.kind, "param": self.param, "code": self.code}}

    def response(self):
        return JSONResponse(self.body(), status_code=self.status, headers=self.headers)


def invalid(param, message, code=None):
    return ApiError(400, message, param=param, code=code)


# ---- the engines and their queue ---------------------------------------------

class QueueFull(Exception):
    pass


def _common_prefix(a, b):
    n = min(len(a), len(b))
    if a[:n] == b[:n]:
        return n
    lo, hi = 0, n  # a[:lo] == b[:lo], a[:hi] != b[:hi]
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if a[:mid] == b[:mid]:
            lo = mid
        else:
            hi = mid
    return lo


class EnginePool:
    """Idle engines and the requests waiting for one, served first come,
    first served. Lives on the event loop's thread (no locks)."""

    def __init__(self, engines, max_waiting):
        self.engines = list(engines)
        self._idle = list(engines)
        self._waiting = collections.deque()
        self.max_waiting = max_waiting
        self._last = {}  # id(engine) -> the prompt it last ran

    @property
    def waiting(self):
        return len(self._waiting)

    @property
    def busy(self):
        return len(self.engines) - len(self._idle)

    def _pick(self, prompt):
        # Among idle engines, the one whose last prompt shares the longest
        # beginning with this one: its cache already holds that prefix.
        best = max(range(len(self._idle)),
                   key=lambda i: _common_prefix(self._last.get(id(self._idle[i]), ""), prompt))
        engine = self._idle.pop(best)
        self._last[id(engine)] = prompt
        return engine

    async def acquire(self, prompt=""):
        if self._idle and not self._waiting:
            return self._pick(prompt)
        if len(self._waiting) >= self.max_waiting:
            raise QueueFull()
        turn = asyncio.get_running_loop().create_future()
        self._waiting.append(turn)
        try:
            engine = await turn
            self._last[id(engine)] = prompt
            return engine
        except BaseException:
            if turn.done() and not turn.cancelled():
                self.release(turn.result())  # handed over as we were cancelled
            else:
                turn.cancel()
                try:
                    self._waiting.remove(turn)
                except ValueError:
                    pass
            raise

    def release(self, engine):
        while self._waiting:
            turn = self._waiting.popleft()
            if not turn.done():
                turn.set_result(engine)
                return
        self._idle.append(engine)


# ---- request validation ------------------------------------------------------
# What each endpoint accepts is declared in quarn._api_models.

def checked(model, body):
    """`body` checked as `model` (one of quarn._api_models), or a 400 naming the field."""
    try:
        return _api_models.parse(model, body)
    except _api_models.RequestError as e:
        raise invalid(e.param, str(e)) from None


def build_constraint(spec):
    """Compiles what Params.grammar names (may take a while: run off the loop)."""
    if spec is None:
        return None
    try:
        if spec[0] == "grammar":
            return GbnfConstraint.from_grammar(spec[1])
        if spec[0] == "json_object":
            return GbnfConstraint.json_object()
        return GbnfConstraint.from_json_schema(spec[1])
    except (ValueError, TypeError, RuntimeError) as e:
        param = {"grammar": "grammar", "json_object": "response_format"}.get(spec[0]) or spec[2]
        raise invalid(param, f"'{param}' cannot be used: {e}") from None


def _stop_list(stop):
    if stop is None:
        return []
    return [stop] if isinstance(stop, str) else stop


class Params:
    """What a request asks for, checked."""

    def __init__(self, body, chat, vocab_size):
        self.chat = chat
        req = checked(_api_models.ChatCompletionRequest if chat else _api_models.CompletionRequest, body)
        self.stream = req.stream
        self.include_usage = req.include_usage
        self.n = req.n
        if chat:
            self.max_tokens = UNTIL_THE_WINDOW if req.limit is None else req.limit
            self.tools = req.tool_dicts(req.tools)
            self.tool_choice = req.tool_choice
            self.parallel_tool_calls = req.parallel_tool_calls
            self.chat_template_kwargs = req.chat_template_kwargs
            self.reasoning = _api_models.REASONING_FORMATS[req.reasoning_format]
            self.echo = False
            self.logprobs = req.top_logprobs if req.logprobs else None
        else:
            self.max_tokens = req.max_tokens
            self.echo = req.echo
            self.logprobs = req.logprobs
        bias = req.logit_bias
        for token in bias or ():
            if token < 0 or token >= vocab_size:
                raise invalid("logit_bias", f"'logit_bias' names token {token}, outside the vocabulary of {vocab_size}")
        # OpenAI's defaults for its own fields; the extra ones are off unless given.
        self.config = dict(
            max_tokens=self.max_tokens,
            temperature=float(req.temperature),
            top_p=float(req.top_p),
            top_k=req.top_k,
            min_p=float(req.min_p),
            repetition_penalty=float(req.penalty),
            presence_penalty=float(req.presence_penalty),
            frequency_penalty=float(req.frequency_penalty),
            stop_strings=[s for s in _stop_list(req.stop) if s] or None,
            seed=req.seed,
            logit_bias=bias,
            logprobs=self.logprobs,
        )
        self.grammar = req.grammar_spec()
        if chat:
            self.messages = [m.chat() for m in req.messages]
        else:
            self.prompt = req.prompt

    def generate_config(self, constraint, choice=0):
        kw = {k: v for k, v in self.config.items() if v is not None}
        if choice and "seed" in kw:
            # The choices of one request differ even with a seed: choice i
            # draws with seed + i.
            kw["seed"] = (kw["seed"] + choice) % (1 << 64)
        try:
            return GenerateConfig(grammar=constraint, **kw)
        except (ValueError, TypeError, OverflowError) as e:
            raise invalid(None, str(e)) from None


# ---- responses -----------------------------------------------------------------

def _sse(obj):
    return b"data: " + json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode() + b"\n\n"


SSE_DONE = b"data: [DONE]\n\n"


class SSEResponse(Response):
    """Streams the chunks of `chunks` (bytes) as server-sent events. When the
    client disconnects, the stream stops; `cleanup` runs in every case,
    even when the response never started."""

    media_type = "text/event-stream"

    def __init__(self, chunks, cleanup):
        # No body: no Content-Length.
        self.status_code = 200
        self.background = None
        self.init_headers({"Cache-Control": "no-cache", "X-Accel-Buffering": "no"})
        self.chunks = chunks
        self.cleanup = cleanup

    async def __call__(self, scope, receive, send):
        try:
            async with anyio.create_task_group() as tg:
                async def watch():
                    while (await receive())["type"] != "http.disconnect":
                        pass
                    tg.cancel_scope.cancel()

                tg.start_soon(watch)
                await send({"type": "http.response.start", "status": self.status_code,
                            "headers": self.raw_headers})
                async for chunk in self.chunks:
                    # A client that stops reading would hold the engine
                    # forever: past the timeout it is dropped.
                    with anyio.fail_after(SEND_TIMEOUT_SECONDS):
                        await send({"type": "http.response.body", "body": chunk, "more_body": True})
                await send({"type": "http.response.body", "body": b"", "more_body": False})
                tg.cancel_scope.cancel()
        except (OSError, TimeoutError):
            pass  # the connection broke, or the client stopped reading: as a disconnect
        finally:
            await self.chunks.aclose()
            self.cleanup()


class _Lease:
    """An engine taken from the pool; released once."""

    def __init__(self, pool, engine):
        self.pool = pool
        self.engine = engine

    def release(self):
        if self.engine is not None:
            engine, self.engine = self.engine, None
            self.pool.release(engine)


async def _until_disconnect(request, work):
    """Runs `work()` (a coroutine function); returns (True, its result), or
    (False, None) if the client disconnects first (which cancels it)."""
    outcome = []
    async with anyio.create_task_group() as tg:
        async def watch():
            while (await request.receive())["type"] != "http.disconnect":
                pass
            tg.cancel_scope.cancel()

        tg.start_soon(watch)
        outcome.append(await work())
        tg.cancel_scope.cancel()
    return (True, outcome[0]) if outcome else (False, None)


class _Generation:
    """One generation of a request (one choice): a slot taken from the pool
    and the channel its pieces come through."""

    def __init__(self, server, params, prompt, turn, config):
        self.server, self.params, self.prompt, self.turn, self.config = server, params, prompt, turn, config
        self.lease = None
        self.channel = None

    async def start(self):
        """Takes a slot, opens the channel; returns the first piece."""
        server = self.server
        try:
            engine = await server.pool.acquire(self.prompt)
        except QueueFull:
            raise ApiError(503, "the server is busy; retry later", code="server_busy",
                           headers={"Retry-After": str(RETRY_AFTER_SECONDS)}) from None
        self.lease = _Lease(server.pool, engine)
        # A channel opened after this request was given up is closed at once.
        opening = quarn._Opening()
        turn, config, prompt = self.turn, self.config, self.prompt
        try:
            if turn is not None:
                self.channel = await server._off_loop(lambda: opening.opened(turn.open(engine, config)))
            else:
                self.channel = await server._off_loop(lambda: opening.opened(engine._stream_channel(prompt, config)))
        except BaseException:
            opening.abandon()
            raise
        server._active.add(self.channel)
        if server.stopping:
            self.channel.close()
        return await server._receive(self.channel, self.params)

    def cleanup(self):
        if self.channel is not None:
            self.channel.close()  # stops the generation at its next token
            self.server._active.discard(self.channel)
        if self.lease is not None:
            self.lease.release()


class Server:
    """The application and what it serves from."""

    def __init__(self, engines, model_id, api_key=None, max_waiting=DEFAULT_QUEUE,
                 max_request_bytes=DEFAULT_MAX_REQUEST_BYTES):
        if not engines:
            raise ValueError("the server needs at least one engine")
        self.pool = EnginePool(engines, max_waiting)
        self.model_id = model_id
        self.api_key = api_key
        self.max_request_bytes = max_request_bytes
        self.created = int(time.time())
        # Each running request has at most two calls in flight on these
        # threads (opening its channel, waiting for a piece).
        self.executor = concurrent.futures.ThreadPoolExecutor(max_workers=2 * len(engines) + 4,
                                                              thread_name_prefix="quarn-engine")
        probe = engines[0]
        self.vocab_size = self._vocab_size(probe)
        self._token_text = {}
        # The channels of the running generations, closed on shutdown.
        self._active = set()
        self.stopping = False
        self.draining = False  # asked to stop: running requests may finish
        self.app = self._build_app()

    @staticmethod
    def _vocab_size(engine):
        # The engine's representation names its vocabulary's size.
        m = re.search(r"vocab_size=(\d+)", repr(engine))
        if m is None:
            raise RuntimeError(f"cannot tell the vocabulary size from {engine!r}")
        return int(m.group(1))

    async def _off_loop(self, fn, *args):
        return await asyncio.get_running_loop().run_in_executor(self.executor, fn, *args)

    def shutdown(self):
        """Ends every running generation at its next token (on the loop's thread)."""
        self.stopping = True
        for channel in list(self._active):
            channel.close()

    def close(self):
        self.shutdown()
        self.executor.shutdown(wait=False, cancel_futures=True)

    # -- the ASGI application --

    def _build_app(self):
        # /docs and /openapi.json show the request and answer models; with
        # an API key set they need it, as every path but /health does.
        app = FastAPI(title="quarn", version=quarn.__version__, docs_url="/docs", redoc_url=None,
                      openapi_url="/openapi.json", description="An OpenAI-compatible server.")
        m = _api_models

        @app.exception_handler(ApiError)
        async def api_error(request, exc):
            return exc.response()

        @app.exception_handler(StarletteHTTPException)
        async def http_error(request, exc):
            kind = "not_found_error" if exc.status_code == 404 else "invalid_request_error"
            return ApiError(exc.status_code, str(exc.detail), kind=kind).response()

        @app.exception_handler(Exception)
        async def internal_error(request, exc):
            return ApiError(500, "internal server error").response()

        @app.get("/health", include_in_schema=False)
        async def health():
            if self.draining or self.stopping:
                return JSONResponse({"status": "shutting down"}, status_code=503)
            return {"status": "ok"}

        @app.get("/v1/models", responses={200: {"model": m.ModelList}})
        async def models():
            return {"object": "list", "data": [self._model_card()]}

        @app.get("/v1/models/{model_id:path}",
                 responses={200: {"model": m.ModelCard}, 404: {"model": m.ErrorBody}})
        async def model(model_id: str):
            if model_id != self.model_id:
                raise ApiError(404, f"The model '{model_id}' does not exist", param="model",
                               code="model_not_found")
            return self._model_card()

        @app.post("/v1/completions", responses={200: {"model": m.Completion}})
        async def completions(request: Request):
            return await self._handle(request, chat=False)

        @app.post("/v1/chat/completions", responses={200: {"model": m.ChatCompletion}})
        async def chat_completions(request: Request):
            return await self._handle(request, chat=True)

        # Embedding and reranking models answer their own endpoints.
        _embed_server.add_routes(app, self)
        m.openapi_requests(app, {"/v1/completions": m.CompletionRequest,
                                 "/v1/chat/completions": m.ChatCompletionRequest,
                                 "/v1/embeddings": m.EmbeddingRequest, "/v1/rerank": m.RerankRequest})
        return _Auth(app, self.api_key)

    def _model_card(self):
        return {"id": self.model_id, "object": "model", "created": self.created, "owned_by": "quarn"}

    async def _read_json(self, request):
        length = request.headers.get("content-length")
        if length is not None:
            try:
                declared = int(length)
            except ValueError:
                raise ApiError(400, "invalid Content-Length header", headers=_CLOSE) from None
            if declared > self.max_request_bytes:
                raise ApiError(413, f"the request body is {declared} bytes; the limit is "
                               f"{self.max_request_bytes}", code="request_too_large", headers=_CLOSE)
        chunks, size = [], 0
        async for chunk in request.stream():
            size += len(chunk)
            if size > self.max_request_bytes:
                raise ApiError(413, f"the request body exceeds the limit of {self.max_request_bytes} bytes",
                               code="request_too_large", headers=_CLOSE)
            chunks.append(chunk)
        try:
            body = json.loads(b"".join(chunks))
        except (ValueError, RecursionError):
            raise ApiError(400, "the request body is not valid JSON") from None
        if not isinstance(body, dict):
            raise ApiError(400, "the request body must be a JSON object")
        return body

    async def _handle(self, request, chat):
        body = await self._read_json(request)
        _embed_server.require_kind(self, "generation", "/v1/chat/completions" if chat else "/v1/completions")
        params = Params(body, chat, self.vocab_size)
        probe = self.pool.engines[0]
        constraint = await self._off_loop(build_constraint, params.grammar)
        turn = None
        if chat:
            def make_turn():
                return _tools.ChatTurn(probe, params.messages, tools=params.tools, tool_choice=params.tool_choice,
                                       parallel_tool_calls=params.parallel_tool_calls,
                                       chat_template_kwargs=params.chat_template_kwargs,
                                       reasoning=params.reasoning, grammar=constraint)

            try:
                turn = await self._off_loop(make_turn)
            except (_tools.ToolSpecError, _tools.ToolSchemaError) as e:
                raise invalid(e.param, str(e)) from None
            except ValueError as e:
                raise invalid("messages", str(e)) from None
            prompt = turn.prompt
        else:
            prompt = params.prompt
        try:
            prompt.encode("utf-8")
        except UnicodeEncodeError:
            param = "messages" if chat else "prompt"
            raise invalid(param, f"'{param}' holds text that is not valid Unicode (a lone surrogate)") from None
        # One generation per choice ('n'), each on a slot of its own.
        gens = [_Generation(self, params, prompt, turn, params.generate_config(constraint, i))
                for i in range(params.n)]

        async def start():
            firsts = await asyncio.gather(*(g.start() for g in gens), return_exceptions=True)
            for f in firsts:
                if isinstance(f, BaseException):
                    raise f
            return firsts

        def cleanup():
            for g in gens:
                g.cleanup()

        try:
            connected, firsts = await _until_disconnect(request, start)
        except BaseException:
            cleanup()
            raise
        if not connected:
            cleanup()
            return Response(status_code=499)
        rid = ("chatcmpl-" if chat else "cmpl-") + uuid.uuid4().hex
        created = int(time.time())
        if params.stream:
            if len(gens) == 1:
                chunks = self._stream(rid, created, params, prompt, gens[0].channel, firsts[0], turn)
            else:
                chunks = self._stream_choices(rid, created, params, prompt, gens, firsts, turn)
            return SSEResponse(chunks, cleanup)

        async def collect():
            return await asyncio.gather(*(self._collect(rid, created, params, prompt, g.channel, f, i)
                                          for i, (g, f) in enumerate(zip(gens, firsts))))

        try:
            connected, results = await _until_disconnect(request, collect)
        finally:
            cleanup()
        if not connected:
            return Response(status_code=499)
        result = results[0]
        if len(results) > 1:
            result["choices"] = [r["choices"][0] for r in results]
            completion = sum(r["usage"]["completion_tokens"] for r in results)
            result["usage"] = dict(result["usage"], completion_tokens=completion,
                                   total_tokens=result["usage"]["prompt_tokens"] + completion)
        return JSONResponse(result)

    async def _receive(self, channel, params):
        """The next piece, or None at the end; engine failures become ApiErrors."""
        try:
            return await self._off_loop(channel.recv_sync)
        except RuntimeError as e:
            text = str(e)
            if "context window" in text:
                raise ApiError(400, text, param="messages" if params.chat else "prompt",
                               code="context_length_exceeded") from None
            raise ApiError(500, text) from None

    def _token(self, engine, token_id):
        text = self._token_text.get(token_id)
        if text is None:
            text = engine.detokenize([token_id])
            self._token_text[token_id] = text
        return text

    def _logprobs(self, entries, chat, offset):
        engine = self.pool.engines[0]
        if chat:
            def item(e):
                t = self._token(engine, e["id"])
                return {"token": t, "logprob": e["logprob"], "bytes": list(t.encode("utf-8", "replace"))}

            return {"content": [dict(item(e), top_logprobs=[item(a) for a in e["top_logprobs"]])
                                for e in entries]}
        tokens, lps, tops, offsets = [], [], [], []
        for e in entries:
            t = self._token(engine, e["id"])
            tokens.append(t)
            lps.append(e["logprob"])
            top = {}
            for a in e["top_logprobs"]:
                top.setdefault(self._token(engine, a["id"]), a["logprob"])
            tops.append(top)
            offsets.append(offset)
            offset += len(t)
        return {"tokens": tokens, "token_logprobs": lps, "top_logprobs": tops, "text_offset": offsets}

    @staticmethod
    def _usage(result):
        return {"prompt_tokens": result.prompt_tokens, "completion_tokens": result.completion_tokens,
                "total_tokens": result.prompt_tokens + result.completion_tokens}

    @staticmethod
    def _finish(result):
        # OpenAI knows "stop", "length" and "tool_calls"; a grammar that allows
        # nothing further ended the answer as an end token would.
        if result.finish_reason == "tool_calls":
            return "tool_calls"
        return "length" if result.finish_reason == "length" else "stop"

    async def _drain(self, channel, params, first):
        piece = first
        pieces = []
        while piece is not None:
            pieces.append(piece)
            piece = await self._receive(channel, params)
        return pieces

    async def _collect(self, rid, created, params, prompt, channel, first, index=0):
        await self._drain(channel, params, first)
        result = channel.result()
        if self.stopping:
            raise ApiError(503, "the server is shutting down", code="shutting_down")
        if result is None:
            raise ApiError(500, "the generation ended without a result")
        text = result.text
        if params.chat:
            message = {"role": "assistant", "content": text}
            if result.reasoning is not None:
                message["reasoning_content"] = result.reasoning
            if result.tool_calls:
                message["content"] = text or None
                message["tool_calls"] = result.tool_calls
            choice = {"index": index, "message": message, "logprobs": None, "finish_reason": self._finish(result)}
            if params.logprobs is not None:
                choice["logprobs"] = self._logprobs(result.logprobs or [], True, 0)
            obj = "chat.completion"
        else:
            lead = prompt if params.echo else ""
            choice = {"index": index, "text": lead + text, "logprobs": None, "finish_reason": self._finish(result)}
            if params.logprobs is not None:
                choice["logprobs"] = self._logprobs(result.logprobs or [], False, len(lead))
            obj = "text_completion"
        return {"id": rid, "object": obj, "created": created, "model": self.model_id, "choices": [choice],
                "usage": self._usage(result), "system_fingerprint": f"quarn-{quarn.__version__}"}

    @staticmethod
    def _delta(kind, value):
        # A content or reasoning delta, as chunk() arguments.
        return {"text": value} if kind == "content" else {"delta": {"reasoning_content": value}}

    async def _stream(self, rid, created, params, prompt, channel, first, turn=None, index=0, final=True):
        """The chunks of one choice; `final`: then the usage chunk (when
        asked for) and [DONE]."""
        base = {"id": rid, "object": "chat.completion.chunk" if params.chat else "text_completion",
                "created": created, "model": self.model_id}

        def chunk(text=None, finish=None, logprobs=None, role=False, delta=None):
            if params.chat:
                delta = dict(delta or {})
                if role:
                    delta["role"] = "assistant"
                if text is not None:
                    delta["content"] = text
                c = {"index": index, "delta": delta, "logprobs": logprobs, "finish_reason": finish}
            else:
                c = {"index": index, "text": text or "", "logprobs": logprobs, "finish_reason": finish}
            out = dict(base, choices=[c])
            if params.include_usage:
                out["usage"] = None
            return _sse(out)

        try:
            if params.chat:
                yield chunk("", role=True)
            elif params.echo and prompt:
                yield chunk(prompt)
            splitter = _tools.StreamSplitter(turn) if turn is not None else None
            piece = first
            while piece is not None:
                if splitter is None:
                    yield chunk(piece)
                else:
                    for kind, value in splitter.feed(piece):
                        yield chunk(**self._delta(kind, value))
                piece = await self._receive(channel, params)
            result = channel.result()
            if splitter is not None and result is not None:
                for kind, value in splitter.finish(result):
                    if kind == "tool_calls":
                        for i, call in enumerate(value):
                            fn = call["function"]
                            yield chunk(delta={"tool_calls": [{"index": i, "id": call["id"], "type": "function",
                                                               "function": {"name": fn["name"], "arguments": ""}}]})
                            yield chunk(delta={"tool_calls": [{"index": i,
                                                               "function": {"arguments": fn["arguments"]}}]})
                    else:
                        yield chunk(**self._delta(kind, value))
            if self.stopping:
                raise ApiError(503, "the server is shutting down", code="shutting_down")
            if result is None:
                raise ApiError(500, "the generation ended without a result")
            logprobs = None
            if params.logprobs is not None:
                # The pieces of a stream need not match tokens one to one: the
                # whole answer's log-probabilities come with its last chunk.
                logprobs = self._logprobs(result.logprobs or [], params.chat, len(prompt) if params.echo else 0)
            yield chunk(None if params.chat else "", finish=self._finish(result), logprobs=logprobs)
            if final:
                if params.include_usage:
                    yield _sse(dict(base, choices=[], usage=self._usage(result)))
                yield SSE_DONE
        except ApiError as e:
            yield _sse(e.body())

    async def _stream_choices(self, rid, created, params, prompt, gens, firsts, turn):
        """The chunks of several choices as they come, each with its index;
        then one usage chunk for all of them (when asked for) and [DONE]."""
        queue = asyncio.Queue()

        async def pump(i):
            try:
                async for c in self._stream(rid, created, params, prompt, gens[i].channel, firsts[i], turn,
                                            index=i, final=False):
                    await queue.put(c)
            finally:
                await queue.put(None)

        tasks = [asyncio.ensure_future(pump(i)) for i in range(len(gens))]
        try:
            left = len(tasks)
            while left:
                c = await queue.get()
                if c is None:
                    left -= 1
                else:
                    yield c
            if params.include_usage:
                results = [g.channel.result() for g in gens]
                if all(r is not None for r in results):
                    completion = sum(r.completion_tokens for r in results)
                    usage = {"prompt_tokens": results[0].prompt_tokens, "completion_tokens": completion,
                             "total_tokens": results[0].prompt_tokens + completion}
                    yield _sse({"id": rid, "object": "chat.completion.chunk" if params.chat else "text_completion",
                                "created": created, "model": self.model_id, "choices": [], "usage": usage})
            yield SSE_DONE
        finally:
            for t in tasks:
                t.cancel()


class _Auth:
    """Requires ``Authorization: Bearer KEY`` on every path but /health."""

    def __init__(self, app, key):
        self.app = app
        self.key = key.encode() if key else None

    async def __call__(self, scope, receive, send):
        if self.key is not None and scope["type"] == "http" and scope.get("path") != "/health":
            given = b""
            for name, value in scope.get("headers", ()):
                if name == b"authorization":
                    given = value
                    break
            scheme, _, token = given.partition(b" ")
            if not (scheme.lower() == b"bearer" and hmac.compare_digest(token.strip(), self.key)):
                err = ApiError(401, "a valid API key is required: send 'Authorization: Bearer KEY'",
                               code="invalid_api_key", headers={"WWW-Authenticate": "Bearer"})
                await err.response()(scope, receive, send)
                return
        await self.app(scope, receive, send)


# ---- start-up ----------------------------------------------------------------

def load_engines(model_path, parallel=4, n_ctx=None, seed=None, use_mmap=True):
    kw = {"verbose": False, "temperature": 1.0, "top_p": 1.0, "top_k": 0, "repetition_penalty": 1.0}
    if not use_mmap:
        kw["use_mmap"] = False
    if n_ctx is not None:
        kw["n_ctx"] = n_ctx
    if seed is not None:
        kw["seed"] = seed
    # One engine with `parallel` slots: the requests it runs at once are
    # decoded together, one pass over the weights for all of them. The pool
    # below hands out its slots (the engine appears once per slot).
    kw["n_parallel"] = parallel
    engine = Engine.from_gguf(model_path, **kw)
    return [engine] * parallel


LOOPBACK = ("127.0.0.1", "::1", "localhost")


def serve(args):
    """Runs the server until interrupted (the `serve` command)."""
    import sys

    import uvicorn

    key = args.api_key or os.environ.get("QUARN_API_KEY") or None
    engines = load_engines(args.model, args.parallel, args.n_ctx, args.seed, use_mmap=not args.no_mmap)
    model_id = args.alias or os.path.basename(os.fspath(args.model))
    server = Server(engines, model_id, api_key=key, max_waiting=args.queue,
                    max_request_bytes=args.max_request_bytes)
    if args.host not in LOOPBACK and key is None:
        print(f"warning: serving on {args.host} without an API key: anyone who can reach this port can use it",
              file=sys.stderr)
    print(f"quarn: serving {model_id} on http://{args.host}:{args.port} "
          f"({args.parallel} slot{'s' if args.parallel != 1 else ''}, "
          f"{'API key required' if key else 'no API key'})", file=sys.stderr, flush=True)
    config = _http.uvicorn_config(server.app, args.host, args.port, log_level=args.log_level,
                                  max_connections=getattr(args, "max_connections", _http.DEFAULT_MAX_CONNECTIONS))
    grace = getattr(args, "shutdown_grace", DEFAULT_SHUTDOWN_GRACE)
    try:
        _graceful_server(uvicorn, server, grace)(config).run()
    finally:
        server.close()
    return 0


DEFAULT_SHUTDOWN_GRACE = 5.0


def _graceful_server(uvicorn, server, grace):
    """uvicorn's server, stopping gracefully: the first SIGTERM or Ctrl-C
    stops accepting and lets running requests finish for `grace` seconds;
    then (or at a second signal) the generations still running end at their
    next token, streams with a final error event."""

    class Graceful(uvicorn.Server):
        def handle_exit(self, sig, frame):
            if self.should_exit:
                server.shutdown()
            else:
                server.draining = True
                asyncio.get_running_loop().call_later(max(grace, 0.0), server.shutdown)
            super().handle_exit(sig, frame)

    return Graceful

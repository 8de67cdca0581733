"""quarn: LLM inference on the CPU from GGUF files.

    import quarn
    engine = quarn.Engine.from_gguf("model.gguf")
    print(engine.generate("Hello"))

    async for piece in quarn.astream(engine, "Once upon a time"):
        print(piece, end="", flush=True)
"""

import asyncio
import threading

import _quarn

from quarn import _batch
from quarn import _chat
from quarn import _embed

Engine = _quarn.PyEngine
GenerateConfig = _quarn.PyGenerateConfig
GbnfConstraint = _quarn.PyGbnfConstraint
Metrics = _quarn.PyMetrics
TokenChannel = _quarn.PyTokenChannel
PanicException = _quarn.PanicException

__version__ = _quarn.__version__

__all__ = ["Engine", "GenerateConfig", "GbnfConstraint", "Metrics", "TokenChannel", "astream", "__version__"]

# Chat prompts are rendered here, in Python, with Jinja's sandbox.
_chat.install(Engine)
# Embeddings and reranking (Engine.embed, Engine.rerank, Engine.kind, ...).
_embed.install(Engine)
# Several prompts at once (Engine.generate_batch, Engine.n_parallel, ...).
_batch.install(Engine)
# The type of Engine.complete's (and Engine.chat's) results.
Completion = _quarn._completion_type()
# The type of Engine.chat's results: content, reasoning and tool calls apart.
from quarn._tools import ChatCompletion  # noqa: E402


class _Opening:
    """Hand-over of a channel opened on an executor thread to a consumer
    that may have been cancelled meanwhile."""

    def __init__(self):
        self.lock = threading.Lock()
        self.channel = None
        self.abandoned = False

    def opened(self, channel):
        with self.lock:
            if self.abandoned:
                channel.close()
            else:
                self.channel = channel
        return channel

    def abandon(self):
        with self.lock:
            self.abandoned = True
            if self.channel is not None:
                self.channel.close()


async def astream(engine, prompt, config=None):
    """Stream the pieces of a generation without blocking the event loop.

    ::

        async for piece in quarn.astream(engine, "prompt"):
            print(piece, end="", flush=True)

    The generation runs on a background thread; waiting for the engine and
    for each piece happens on the loop's default executor. Leaving the loop
    early (``break``, an exception, or cancelling the task) ends the
    generation at its next token; use ``contextlib.aclosing`` to make that
    happen at once rather than when the generator is collected.

    Parameters
    ----------
    engine : Engine
    prompt : str
    config : GenerateConfig, optional

    Yields
    ------
    str
        One decoded token per step.

    Raises
    ------
    RuntimeError
        If generation fails or the engine mutex is poisoned.
    ValueError
        If the config's grammar cannot be built.
    """
    loop = asyncio.get_running_loop()
    opening = _Opening()
    # Opening waits for the engine (another call may hold it), so it runs on
    # the executor as well.
    try:
        channel = await loop.run_in_executor(
            None, lambda: opening.opened(engine._stream_channel(prompt, config)))
    except BaseException:
        opening.abandon()
        raise
    try:
        while True:
            piece = await loop.run_in_executor(None, channel.recv_sync)
            if piece is None:
                return
            yield piece
    finally:
        # Wakes an executor thread still waiting in recv_sync and stops the
        # generation at its next token.
        channel.close()

import asyncio
import contextlib
import inspect

import pytest

import _quarn
import quarn


def test_public_names():
    assert quarn.__all__ == ["Engine", "GenerateConfig", "GbnfConstraint", "Metrics", "TokenChannel", "astream",
                             "__version__"]
    assert (quarn.Engine, quarn.GenerateConfig, quarn.GbnfConstraint, quarn.Metrics, quarn.TokenChannel) == (
        _quarn.PyEngine, _quarn.PyGenerateConfig, _quarn.PyGbnfConstraint, _quarn.PyMetrics, _quarn.PyTokenChannel)
    assert _quarn.__all__ == ["PyEngine", "PyGenerateConfig", "PyGbnfConstraint", "PyMetrics", "PyTokenChannel",
                              "__version__"]
    assert quarn.__version__ == _quarn.__version__ == "1.3.0"


@pytest.mark.parametrize("func, params", [
    (quarn.GenerateConfig, "(max_tokens=512, temperature=0.7, top_p=0.9, top_k=40, repetition_penalty=1.1, "
                           "stop_strings=None, grammar=None)"),
    (quarn.Engine.from_gguf, "(path, temperature=0.7, top_p=0.9, top_k=40, repetition_penalty=1.1)"),
    (quarn.Engine.generate, "(self, /, prompt, config=None)"),
    (quarn.Engine.stream_to_list, "(self, /, prompt, config=None)"),
    (quarn.Engine._stream_channel, "(self, /, prompt, config=None)"),
    (quarn.Engine.set_grammar, "(self, /, constraint)"),
    (quarn.Engine.clear_grammar, "(self, /)"),
    (quarn.Engine.has_grammar, "(self, /)"),
    (quarn.Engine.reset, "(self, /)"),
    (quarn.Engine.metrics, "(self, /)"),
    (quarn.GbnfConstraint.json_mode, "()"),
    (quarn.GbnfConstraint.choice, "(options)"),
    (quarn.GbnfConstraint.from_grammar, "(grammar)"),
    (quarn.TokenChannel.recv_sync, "(self, /)"),
    (quarn.TokenChannel.recv_or_stop, "(self, /)"),
    (quarn.astream, "(engine, prompt, config=None)"),
])
def test_signatures(func, params):
    assert str(inspect.signature(func)) == params


def test_docstrings():
    assert quarn.Engine.__doc__.startswith("High-performance LLM inference engine backed by Quarn.")
    assert quarn.GenerateConfig.__doc__.startswith("Sampling parameters for a single generation call.")
    assert quarn.Metrics.__doc__.startswith("Inference performance metrics from the last generation call.")
    assert quarn.GbnfConstraint.__doc__.startswith("GBNF grammar constraint for structured text generation.")
    assert "quarn.astream(engine, \"prompt\")" in quarn.TokenChannel.__doc__
    assert "releases the interpreter lock" in quarn.TokenChannel.recv_sync.__doc__.replace("\n", " ") or \
        "interpreter lock is released" in quarn.TokenChannel.recv_sync.__doc__.replace("\n", " ")


class FakeEngine:
    """Stands in for an Engine: astream only needs _stream_channel."""

    def __init__(self, pieces, **kw):
        self.pieces, self.kw, self.calls = pieces, kw, []

    def _stream_channel(self, prompt, config=None):
        self.calls.append((prompt, config))
        return _quarn._test_channel(self.pieces, **self.kw)


def run(coro):
    return asyncio.run(coro)


async def collect(agen):
    return [p async for p in agen]


def test_astream_yields_every_piece():
    pieces = [f"{i} " for i in range(100)]
    engine = FakeEngine(pieces)
    config = quarn.GenerateConfig(max_tokens=5)
    assert run(collect(quarn.astream(engine, "hello", config))) == pieces
    assert engine.calls == [("hello", config)]


def test_astream_raises_generation_failure():
    async def main():
        out = []
        with pytest.raises(RuntimeError, match="boom"):
            async for p in quarn.astream(FakeEngine(["a"], fail="boom"), "x"):
                out.append(p)
        return out

    assert run(main()) == ["a"]


def test_astream_early_exit_stops_generation():
    async def main():
        async with contextlib.aclosing(quarn.astream(FakeEngine([str(i) for i in range(10000)]), "x")) as s:
            async for p in s:
                if p == "3":
                    break

    run(main())
    assert _quarn._wait_idle(30)


def test_astream_does_not_block_the_loop_and_cancels():
    async def main():
        consumer = asyncio.ensure_future(collect(quarn.astream(FakeEngine(["never"], hold=True), "x")))
        ticks = 0
        for _ in range(20):  # the loop keeps running while the stream waits
            await asyncio.sleep(0.001)
            ticks += 1
        consumer.cancel()
        with pytest.raises(asyncio.CancelledError):
            await consumer
        return ticks

    assert run(main()) == 20
    assert _quarn._wait_idle(30)

"""Speculative decoding from Python: the `speculative` keyword on a call's
config and on from_gguf, the same greedy text on every path whether it is on
or off, and the drafted/accepted counts in the metrics. The bundled model's
greedy continuation loops, so its drafts are mostly accepted."""

import pytest

from quarn import Engine, GenerateConfig

PROMPT = "Once upon a time"


@pytest.fixture(scope="module")
def greedy(bundled_model):
    return Engine.from_gguf(str(bundled_model), temperature=0.0, repetition_penalty=1.0, verbose=False)


def config(spec, n=120, **kw):
    return GenerateConfig(max_tokens=n, temperature=0.0, repetition_penalty=1.0, speculative=spec, **kw)


@pytest.mark.parametrize("path", ["generate", "stream_to_list", "stream"])
def test_same_text_with_and_without_speculation(greedy, path):
    def run(spec):
        greedy.reset()  # from an empty cache each time (no reused prompt prefix)
        if path == "generate":
            return greedy.generate(PROMPT, config(spec))
        if path == "stream_to_list":
            return "".join(greedy.stream_to_list(PROMPT, config(spec)))
        return "".join(greedy._stream_channel(PROMPT, config(spec)))

    plain = run(False)
    m = greedy.metrics()
    assert (m.drafted_tokens, m.accepted_tokens) == (0, 0)
    fast = run(True)
    m = greedy.metrics()
    assert fast == plain
    assert m.generated_tokens == 120
    assert 0 < m.accepted_tokens <= m.drafted_tokens


def test_limits_hold_with_speculation(greedy):
    greedy.reset()
    plain = greedy.complete(PROMPT, config(False, n=37, stop_strings=["time."]))
    greedy.reset()
    fast = greedy.complete(PROMPT, config(True, n=37, stop_strings=["time."]))
    assert fast == plain
    assert fast.completion_tokens <= 37
    for n in (1, 2, 9):
        r = greedy.complete(PROMPT, config(True, n=n))
        assert r.completion_tokens == n and r.finish_reason == "length"


def test_keyword_on_config_and_engine(bundled_model):
    c = GenerateConfig()
    assert c.speculative is None
    c.speculative = True
    assert c.speculative is True
    c.speculative = None
    assert c.speculative is None
    with pytest.raises(TypeError, match="speculative"):
        GenerateConfig(speculative=1)
    with pytest.raises(TypeError, match="speculative"):
        c.speculative = "yes"
    with pytest.raises(TypeError, match="speculative"):
        Engine.from_gguf(str(bundled_model), speculative="on")
    # The engine's setting applies to calls that do not choose.
    off = Engine.from_gguf(str(bundled_model), temperature=0.0, repetition_penalty=1.0, verbose=False,
                           speculative=False)
    off.generate(PROMPT, GenerateConfig(max_tokens=60, temperature=0.0, repetition_penalty=1.0))
    assert off.metrics().drafted_tokens == 0
    off.generate(PROMPT, config(True, n=60))
    assert off.metrics().drafted_tokens > 0

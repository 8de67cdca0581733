"""Engine methods on a small generated model: locking, streaming, grammar slot,
metrics, per-call settings, poisoning."""

import asyncio
import contextlib
import json
import os
import re
import subprocess
import sys
import threading

import pytest

import _quarn
import quarn
from quarn import Engine, GbnfConstraint, GenerateConfig


@pytest.fixture(scope="module")
def model(tool, tmp_path_factory):
    path = tmp_path_factory.mktemp("engine") / "demo.gguf"
    subprocess.run([str(tool("quarn-gguf-write")), "demo", str(path)], check=True, capture_output=True)
    return str(path)


@pytest.fixture(scope="module")
def greedy(model):
    return Engine.from_gguf(model, temperature=0.0)


def stream(engine, prompt, config=None):
    return list(engine._stream_channel(prompt, config))


def test_load_and_repr(greedy):
    assert re.fullmatch(r"Engine\(vocab_size=[1-9]\d*\)", repr(greedy))
    tokens = greedy.tokenize("hello world", add_special=False)
    assert tokens and all(isinstance(t, int) for t in tokens)


def test_load_errors(tmp_path):
    with pytest.raises(RuntimeError, match="^Failed to open GGUF file: "):
        Engine.from_gguf(str(tmp_path / "missing.gguf"))
    with pytest.raises(OverflowError):
        Engine.from_gguf(str(tmp_path / "missing.gguf"), top_k=-1)  # before any file is opened
    with pytest.raises(TypeError, match="path"):
        Engine.from_gguf(3)
    with pytest.raises(TypeError, match="temperature"):
        Engine.from_gguf("x.gguf", temperature="hot")


def test_fresh_metrics_are_zero(model):
    m = Engine.from_gguf(model).metrics()
    assert (m.tokens_per_second, m.time_to_first_token_ms, m.total_time_ms) == (0.0, 0.0, 0.0)
    assert (m.prompt_tokens, m.generated_tokens) == (0, 0)
    assert repr(m) == "Metrics(tps=0.0, ttft=0.0ms, total=0.0ms, prompt_tokens=0, gen_tokens=0)"
    with pytest.raises(AttributeError):
        m.prompt_tokens = 3


def test_generate_stream_and_list_agree(greedy):
    config = GenerateConfig(max_tokens=40)
    text = greedy.generate("Once upon", config)
    assert greedy.stream_to_list("Once upon", config) == [text]
    assert "".join(stream(greedy, "Once upon", config)) == text


def test_streams_are_not_cut_at_the_channel_size(greedy):
    # More pieces than the channel holds: every one arrives.
    config = GenerateConfig(max_tokens=80)
    pieces = stream(greedy, "The", config)
    assert greedy.metrics().generated_tokens == 80
    assert len(pieces) > 40


def test_metrics_are_snapshots(greedy):
    greedy.generate("a", GenerateConfig(max_tokens=3))
    first = greedy.metrics()
    assert first.prompt_tokens > 0 and first.generated_tokens > 0
    values = (first.prompt_tokens, first.generated_tokens, first.total_time_ms)
    greedy.generate("a much longer prompt than before", GenerateConfig(max_tokens=6))
    assert (first.prompt_tokens, first.generated_tokens, first.total_time_ms) == values
    greedy.reset()
    assert greedy.metrics().generated_tokens == 0


def test_argument_errors(greedy):
    with pytest.raises(TypeError, match="config"):
        greedy.generate("x", 5)
    with pytest.raises(TypeError, match="config"):
        greedy._stream_channel("x", GbnfConstraint.integer())
    with pytest.raises(TypeError, match="prompt"):
        greedy.generate(b"x")
    with pytest.raises(TypeError, match="constraint"):
        greedy.set_grammar("root ::= [a]")


def test_grammar_slot(greedy):
    greedy.set_grammar(GbnfConstraint.integer())
    assert greedy.has_grammar()
    greedy.generate("x", GenerateConfig(max_tokens=2))  # a call without a grammar empties the slot
    assert not greedy.has_grammar()
    greedy.generate("x", GenerateConfig(max_tokens=2, grammar=GbnfConstraint.integer()))
    assert greedy.has_grammar()  # the call's grammar stays
    greedy.clear_grammar()
    assert not greedy.has_grammar()


@pytest.mark.parametrize("constraint, pattern", [
    (GbnfConstraint.integer(), r"-?[0-9]+"),
    (GbnfConstraint.identifier(), r"[a-zA-Z_][a-zA-Z0-9_]*"),
    (GbnfConstraint.choice(["yes", "no", "maybe"]), r"yes|no|maybe"),
])
def test_grammar_constrains_output(greedy, constraint, pattern):
    config = GenerateConfig(max_tokens=12, grammar=constraint)
    text = greedy.generate("Answer:", config)
    assert re.fullmatch(pattern, text), text
    assert "".join(stream(greedy, "Answer:", config)) == text


def test_json_mode_output_parses_unless_cut(greedy):
    text = greedy.generate("{", GenerateConfig(max_tokens=60, grammar=GbnfConstraint.json_mode()))
    try:
        json.loads(text)
    except ValueError:
        assert greedy.metrics().generated_tokens >= 60, text  # only max_tokens may cut it


def test_per_call_sampling_values_apply(model):
    # An engine that samples, a config that asks for greedy decoding.
    hot = Engine.from_gguf(model, temperature=1.5, top_k=0, top_p=1.0)
    config = GenerateConfig(max_tokens=24, temperature=0.0)
    first = hot.generate("Greedy please", config)
    assert hot.generate("Greedy please", config) == first
    assert Engine.from_gguf(model, temperature=0.0).generate("Greedy please", GenerateConfig(max_tokens=24)) == first


def test_stop_strings_end_generation_before_the_match(greedy):
    full = greedy.generate("Stop", GenerateConfig(max_tokens=60))
    if len(full) < 12:
        pytest.skip("the demo model ended too early")
    stop = full[6:9]
    cut = full[:full.index(stop)]
    config = GenerateConfig(max_tokens=60, stop_strings=["\x00never", stop])
    assert greedy.generate("Stop", config) == cut
    assert "".join(stream(greedy, "Stop", config)) == cut


def test_threads_share_an_engine(greedy):
    config = GenerateConfig(max_tokens=30)
    expected = {p: greedy.generate(p, config) for p in ("one", "two", "three")}
    results = {}

    def worker(p):
        if p == "two":
            results[p] = "".join(stream(greedy, p, config))
        else:
            results[p] = greedy.generate(p, config)

    threads = [threading.Thread(target=worker, args=(p,)) for p in expected for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


@pytest.mark.parametrize("how", ["close", "drop", "with"])
def test_ending_a_stream_frees_the_engine(greedy, how):
    ch = greedy._stream_channel("Long story", GenerateConfig(max_tokens=500))
    if how == "close":
        assert ch.recv_sync() is not None
        ch.close()
        assert ch.recv_sync() is None
    elif how == "drop":
        del ch  # never read: the producer waits on a full channel until this
    else:
        with ch:
            ch.recv_sync()
    # The next call gets the engine: the stream's generation has stopped.
    assert greedy.generate("x", GenerateConfig(max_tokens=2)) is not None
    assert _quarn._wait_idle(60)


def test_astream_matches_generate_and_cancels(greedy):
    config = GenerateConfig(max_tokens=40)
    expected = greedy.generate("async", config)

    async def main():
        got = [p async for p in quarn.astream(greedy, "async", config)]
        async with contextlib.aclosing(quarn.astream(greedy, "async", GenerateConfig(max_tokens=500))) as s:
            async for _ in s:
                break
        first = asyncio.Event()

        async def consume():
            async for _ in quarn.astream(greedy, "cancel me", GenerateConfig(max_tokens=500)):
                first.set()

        task = asyncio.ensure_future(consume())
        await first.wait()
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task
        return got

    assert "".join(asyncio.run(main())) == expected
    assert greedy.generate("after", GenerateConfig(max_tokens=2)) is not None
    assert _quarn._wait_idle(60)


def test_poisoned_engine(model):
    engine = Engine.from_gguf(model)
    with pytest.raises(_quarn.PanicException):
        _quarn._test_fault(engine)
    calls = [
        lambda: engine.generate("x"),
        lambda: engine.stream_to_list("x"),
        lambda: engine._stream_channel("x"),
        lambda: engine.set_grammar(GbnfConstraint.integer()),
        engine.clear_grammar,
        engine.has_grammar,
        engine.reset,
        engine.metrics,
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^Engine mutex poisoned$"):
            call()
    assert repr(engine).startswith("Engine(vocab_size=")


def test_vocabulary_only_file_tokenizes_but_cannot_generate(shared_file):
    path = shared_file("vocab/ggml-vocab-gpt-2.gguf")
    engine = Engine.from_gguf(str(path))
    assert engine.tokenize("Hello world", add_special=False) == [15496, 995]
    assert engine.detokenize([15496, 995]) == "Hello world"
    with pytest.raises(RuntimeError):
        engine.generate("Hello")


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "quarn", *args], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


def test_cli_tokenize_prints_only_the_ids(shared_file):
    path = shared_file("vocab/ggml-vocab-gpt-2.gguf")
    r = run_cli("tokenize", str(path), "Hello world", "--no-special")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == [15496, 995]


def test_cli_generate(model, greedy, tmp_path):
    grammar = tmp_path / "words.gbnf"
    grammar.write_text("root ::= [a-z] [a-z ]*\n")
    config = GenerateConfig(max_tokens=8, grammar=GbnfConstraint.from_grammar(grammar.read_text()))
    expected = greedy.generate("Hi", config)
    r = run_cli("generate", "Hi", "--model", model, "--temperature", "0", "--max-tokens", "8",
                "--grammar", str(grammar))
    assert r.returncode == 0, r.stderr
    assert expected in r.stdout  # echoed as it came, after the load lines
    assert r.stdout.index(expected) < r.stdout.index("Inference Metrics")
    r = run_cli("generate", "Hi", "--model", model, "--grammar", str(tmp_path / "missing.gbnf"))
    assert r.returncode == 1 and r.stderr.startswith("error: ")
    r = run_cli("generate", "Hi", "--model", model, "--grammar", str(grammar), "--json")
    assert r.returncode == 1 and "exclude" in r.stderr

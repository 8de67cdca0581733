"""Several calls on one engine at once (n_parallel slots)."""

import threading

import pytest

import quarn

PROMPTS = ["Once upon a time", "The little dog", "Hello", "In a small town there lived", "Tom said", "Lily and"]


@pytest.fixture(scope="module")
def engines(bundled_model):
    solo = quarn.Engine.from_gguf(str(bundled_model), verbose=False, temperature=0.0, n_ctx=512, n_parallel=1)
    batched = quarn.Engine.from_gguf(str(bundled_model), verbose=False, temperature=0.0, n_ctx=512, n_parallel=4)
    yield solo, batched
    solo.close()
    batched.close()


def test_batched_calls_give_the_solo_results(engines):
    solo, batched = engines
    assert (solo.n_parallel, batched.n_parallel) == (1, 4)
    configs = [quarn.GenerateConfig(max_tokens=30 + 5 * i) for i in range(len(PROMPTS))]
    configs[1] = quarn.GenerateConfig(max_tokens=40, temperature=0.9, seed=7)
    configs[3] = quarn.GenerateConfig(max_tokens=20, grammar=quarn.GbnfConstraint.integer())
    want = [solo.complete(p, c) for p, c in zip(PROMPTS, configs)]
    # More prompts than slots: the last two wait for freed slots.
    got = batched.complete_batch(PROMPTS, configs)
    assert [g.text for g in got] == [w.text for w in want]
    assert [g.finish_reason for g in got] == [w.finish_reason for w in want]
    assert got[3].text.lstrip("-").isdigit()
    assert batched.generate_batch(PROMPTS[:2]) == solo.generate_batch(PROMPTS[:2])
    assert batched.generate_batch([]) == []


def test_streams_run_together(engines):
    _, batched = engines
    cfg = quarn.GenerateConfig(max_tokens=200)
    # A slow consumer holds up only its own stream: the other three finish
    # while the first has read one piece.
    slow = batched._stream_channel("Once upon a time", cfg)
    first = slow.recv_sync()
    assert first is not None
    results = {}

    def run(i):
        results[i] = "".join(batched._stream_channel(PROMPTS[i], quarn.GenerateConfig(max_tokens=20)))

    threads = [threading.Thread(target=run, args=(i,)) for i in (1, 2, 3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert sorted(results) == [1, 2, 3]
    slow.close()  # a consumer that goes away ends only its stream
    assert batched.generate("Hello", quarn.GenerateConfig(max_tokens=5))


@pytest.mark.parametrize("value, error", [(0, ValueError), (1000, ValueError), ("4", TypeError), (-1, OverflowError)])
def test_n_parallel_is_checked(bundled_model, value, error):
    with pytest.raises(error):
        quarn.Engine.from_gguf(str(bundled_model), verbose=False, n_parallel=value)


def test_batch_arguments_are_checked(engines):
    _, batched = engines
    with pytest.raises(TypeError):
        batched.generate_batch("one prompt")
    with pytest.raises(TypeError):
        batched.generate_batch(["ok", 3])
    with pytest.raises(ValueError):
        batched.generate_batch(["a", "b"], [quarn.GenerateConfig()])

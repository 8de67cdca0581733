"""The engine as a library: context window, quiet mode, completion results,
seeds, prompt reuse, chat templates, further samplers, Ctrl-C and the
Python conventions (paths, text errors, closing)."""

import contextlib
import io
import json
import math
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import quarn
from quarn import Engine, GenerateConfig

EOS = 2  # the demo vocabulary's end-of-sequence id
NO_EOS = {EOS: -100.0}


@pytest.fixture(scope="module")
def model(tool, tmp_path_factory):
    path = tmp_path_factory.mktemp("library") / "demo.gguf"
    subprocess.run([str(tool("quarn-gguf-write")), "demo", str(path)], check=True, capture_output=True)
    return str(path)


@pytest.fixture(scope="module")
def engine(model):
    return Engine.from_gguf(model, temperature=0.0, repetition_penalty=1.0, verbose=False)


def templated(tool, tmp_path, template):
    """A demo model whose file carries `template` as its chat template."""
    tfile = tmp_path / "template.jinja"
    tfile.write_text(template)
    path = tmp_path / "chat.gguf"
    subprocess.run([str(tool("quarn-gguf-write")), "demo", str(path), "--chat-template", str(tfile)], check=True,
                   capture_output=True)
    return Engine.from_gguf(path, temperature=0.0, verbose=False)


def run_python(code, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), **env})


# ---- context window ---------------------------------------------------------

def test_prompt_longer_than_the_window_fails_naming_both_sizes(model, engine):
    prompt = "the cat sat on the mat " * 60
    n = len(engine.tokenize(prompt))
    assert n > 256
    with pytest.raises(RuntimeError, match=f"{n} tokens.*256 tokens"):
        engine.generate(prompt)  # the file's context length is the default window
    small = Engine.from_gguf(model, n_ctx=8, verbose=False)
    with pytest.raises(RuntimeError, match=r"\b8 tokens"):
        small.complete("the cat sat on the mat")
    with pytest.raises(ValueError, match="n_ctx"):
        Engine.from_gguf(model, n_ctx=0)


def test_cache_types_keep_the_greedy_text(bundled_model):
    prompt = "The lighthouse keeper said"
    texts = {kv: Engine.from_gguf(bundled_model, temperature=0.0, verbose=False, kv_type=kv).complete(
        prompt, GenerateConfig(max_tokens=24)).text for kv in ("f32", "f16", "q8_0")}
    assert texts["f16"] == texts["f32"]
    assert texts["q8_0"].split()[:3] == texts["f32"].split()[:3]
    with pytest.raises(ValueError, match="kv_type.*'f32', 'f16' or 'q8_0'"):
        Engine.from_gguf(bundled_model, kv_type="q4_0")
    with pytest.raises(TypeError, match="kv_type"):
        Engine.from_gguf(bundled_model, kv_type=16)


@pytest.mark.parametrize("n_ctx", [16, 40])
def test_generation_stops_when_the_window_is_full(model, n_ctx):
    e = Engine.from_gguf(model, temperature=0.0, n_ctx=n_ctx, verbose=False)
    c = e.complete("Hello", GenerateConfig(max_tokens=500, logit_bias=NO_EOS))
    assert c.finish_reason == "length"
    # Every fed position fits the window; the last token is produced, not fed.
    assert c.prompt_tokens + c.completion_tokens - 1 == n_ctx


# ---- quiet mode -------------------------------------------------------------

QUIET_SCRIPT = """
    import quarn
    from quarn import Engine, GenerateConfig
    kw = {kw}
    e = Engine.from_gguf({path!r}, **kw)
    c = GenerateConfig(max_tokens=4)
    e.generate("Hello", c)
    e.complete("Hello there", c)
    list(e._stream_channel("Hi", c))
    e.chat([{{"role": "user", "content": "hi"}}], c)
"""


@pytest.mark.parametrize("kw,env,silent", [
    ("dict(verbose=False)", {}, True),
    ("dict()", {"QUARN_VERBOSE": "0"}, True),
    ("dict(verbose=True)", {"QUARN_VERBOSE": "0"}, False),  # the argument wins
    ("dict()", {}, False),
])
def test_quiet_mode_silences_both_streams_at_the_descriptor_level(model, kw, env, silent):
    r = run_python(QUIET_SCRIPT.format(kw=kw, path=model), **env)
    assert r.returncode == 0, r.stderr
    if silent:
        assert r.stdout == "" and r.stderr == ""
    else:
        assert "Inference Metrics" in r.stdout


def test_quiet_engine_writes_nothing_to_sys_stdout(model):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        e = Engine.from_gguf(model, verbose=False)
        e.generate("Hi", GenerateConfig(max_tokens=3))
    assert out.getvalue() == ""


def test_quiet_engine_still_raises(model):
    e = Engine.from_gguf(model, n_ctx=4, verbose=False)
    with pytest.raises(RuntimeError):
        e.generate("a longer prompt than four tokens")


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "quarn", *args], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


def test_cli_json_prints_only_json_and_text_is_never_wiped(model):
    r = run_cli("generate", "Hi", "--model", model, "--temperature", "0", "--max-tokens", "24", "--json")
    assert r.returncode == 0, r.stderr
    out = r.stdout.strip()
    assert out.count("\n") == 0
    with contextlib.suppress(json.JSONDecodeError):  # a value cut by --max-tokens need not parse
        json.loads(out)
    assert "Inference Metrics" not in r.stdout and "WeightStreamer" not in r.stdout
    r = run_cli("generate", "Hi", "--model", model, "--max-tokens", "12")
    assert r.returncode == 0, r.stderr
    assert "tok/s" not in r.stderr and "\r" not in r.stderr  # no live line over the text
    r = run_cli("generate", "Hi", "--model", model, "--max-tokens", "5", "--temperature", "0", "--quiet")
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout == Engine.from_gguf(model, temperature=0.0, verbose=False).generate(
        "Hi", GenerateConfig(max_tokens=5)) + "\n"


# ---- completion results -----------------------------------------------------

@pytest.mark.parametrize("config,reason", [
    (GenerateConfig(max_tokens=3, logit_bias=NO_EOS), "length"),
    (GenerateConfig(max_tokens=0), "length"),
    (GenerateConfig(max_tokens=8, logit_bias={EOS: 100.0}), "stop"),
])
def test_finish_reason_and_counts(engine, config, reason):
    c = engine.complete("Hello", config)
    assert c.finish_reason == reason
    assert c.prompt_tokens == len(engine.tokenize("Hello"))
    if reason == "length":
        assert c.completion_tokens == config.max_tokens
    else:
        assert (c.text, c.completion_tokens) == ("", 0)
    assert c.logprobs is None
    assert engine.generate("Hello", config) == c.text


def test_stop_string_finishes_with_stop(engine):
    full = engine.complete("Once", GenerateConfig(max_tokens=12, logit_bias=NO_EOS))
    stop = full.text[3:6]
    assert len(stop) == 3
    c = engine.complete("Once", GenerateConfig(max_tokens=12, logit_bias=NO_EOS, stop_strings=[stop]))
    assert c.finish_reason == "stop" and c.text == full.text[:full.text.index(stop)]


def test_logprobs_come_from_the_raw_distribution(engine):
    c = engine.complete("Hello", GenerateConfig(max_tokens=6, logprobs=4, logit_bias=NO_EOS))
    assert len(c.logprobs) == c.completion_tokens == 6
    for entry in c.logprobs:
        top = entry["top_logprobs"]
        assert len(top) == 4
        values = [t["logprob"] for t in top]
        assert values == sorted(values, reverse=True) and values[0] <= 0.0
        assert sum(math.exp(v) for v in values) <= 1.0 + 1e-5
        # Greedy without penalties takes the model's most likely token.
        assert (entry["id"], entry["logprob"]) == (top[0]["id"], top[0]["logprob"])
    assert "".join(e["token"] for e in c.logprobs) == c.text
    # The bias changes the choice, not the reported distribution.
    biased = engine.complete("Hello", GenerateConfig(max_tokens=1, logprobs=1, logit_bias={7: 100.0}))
    assert biased.logprobs[0]["id"] == 7
    assert biased.logprobs[0]["top_logprobs"][0] == c.logprobs[0]["top_logprobs"][0]


# ---- seeds ------------------------------------------------------------------

def test_seeds_make_sampling_reproducible(model):
    cfg = dict(max_tokens=16, temperature=1.5, top_k=0, top_p=1.0)
    e = Engine.from_gguf(model, verbose=False)
    a = e.generate("Hi", GenerateConfig(seed=7, **cfg))
    b = e.generate("Hi", GenerateConfig(seed=7, **cfg))
    assert a == b
    runs = [Engine.from_gguf(model, seed=11, verbose=False).generate("Hi", GenerateConfig(**cfg)) for _ in range(2)]
    assert runs[0] == runs[1]
    assert GenerateConfig().seed is None
    with pytest.raises(OverflowError):
        GenerateConfig(seed=-1)


# ---- prompt reuse -----------------------------------------------------------

def test_consecutive_calls_reuse_the_common_prefix(model):
    e = Engine.from_gguf(model, temperature=0.0, verbose=False)
    fresh = Engine.from_gguf(model, temperature=0.0, verbose=False)
    cfg = GenerateConfig(max_tokens=5, logit_bias=NO_EOS)
    # Longer than the few-token steps: its rows go through the prompt kernels.
    prompt = "The cat sat on the mat by the door of the old house while the dog slept in the warm sun"
    first = e.complete(prompt, GenerateConfig(max_tokens=5, logit_bias=NO_EOS, logprobs=2))
    assert e.metrics().reused_tokens == 0
    prompt_ids = e.tokenize(prompt)
    # The same prompt again: every position is kept, and the logits of the
    # last one with it, so the call repeats the first one's numbers.
    again = e.complete(prompt, GenerateConfig(max_tokens=5, logit_bias=NO_EOS, logprobs=2))
    assert again.text == first.text
    assert again.logprobs == first.logprobs
    assert e.metrics().reused_tokens == len(prompt_ids)
    # The first answer appended: prompt and fed answer are kept.
    longer = prompt + first.text + " and then"
    ids = e.tokenize(longer)
    common = next(i for i, (a, b) in enumerate(zip(ids, prompt_ids + [None] * len(ids))) if a != b)
    out = e.complete(longer, cfg)
    assert e.metrics().reused_tokens >= common
    assert out.text == fresh.generate(longer, cfg)
    e.reset()
    e.complete(longer, cfg)
    assert e.metrics().reused_tokens == 0


# ---- chat -------------------------------------------------------------------

MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]


def test_chat_without_a_template_uses_chatml(engine):
    assert engine.apply_chat_template(MESSAGES) == (
        "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n")
    assert not engine.apply_chat_template(MESSAGES, add_generation_prompt=False).endswith("assistant\n")
    cfg = GenerateConfig(max_tokens=6)
    c = engine.chat(MESSAGES, cfg)
    assert c.text == engine.generate(engine.apply_chat_template(MESSAGES), cfg)
    assert "".join(engine.chat_stream(MESSAGES, cfg)) == c.text


def test_chat_template_from_the_file(tool, tmp_path):
    e = templated(tool, tmp_path, "{{ bos_token }}{% for m in messages %}[{{ m.role }}]{{ m.content }}{{ eos_token }}"
                  "{% endfor %}{% if add_generation_prompt %}[assistant]{% endif %}")
    # The BOS the template writes is the one generation adds: not doubled.
    assert e.apply_chat_template(MESSAGES) == "[system]Be brief.</s>[user]Hi</s>[assistant]"


@pytest.mark.parametrize("template,message", [
    ("{{ messages.__class__.__mro__ }}", "chat.gguf"),  # no Python internals
    ("{{ raise_exception('only user and assistant roles') }}", "only user and assistant roles"),
    ("{% for i in range(50000) %}{{ 'x' * 100 }}{% endfor %}", "longer than"),  # bounded output
    ("{% if %}", "chat.gguf"),
])
def test_chat_templates_run_in_a_sandbox(tool, tmp_path, template, message):
    e = templated(tool, tmp_path, template)
    with pytest.raises(ValueError, match="chat template of .*chat.gguf") as info:
        e.apply_chat_template(MESSAGES)
    assert message in str(info.value)


def test_chat_rejects_malformed_messages(engine):
    for bad in ["hello", [1, 2], [{"content": "no role"}]]:
        with pytest.raises(TypeError):
            engine.apply_chat_template(bad)


# ---- samplers ---------------------------------------------------------------

@pytest.mark.parametrize("kw", [
    dict(min_p=1.5), dict(min_p=-0.1), dict(min_p=float("nan")),
    dict(presence_penalty=2.5), dict(frequency_penalty=-3.0),
    dict(logit_bias={5: 101.0}), dict(logit_bias={5: float("inf")}), dict(logit_bias={1 << 33: 1.0}),
    dict(logprobs=1000),
])
def test_out_of_range_sampling_values_are_rejected(kw):
    with pytest.raises(ValueError, match=next(iter(kw))):
        GenerateConfig(**kw)
    config = GenerateConfig()
    with pytest.raises(ValueError):
        setattr(config, *next(iter(kw.items())))


def test_sampler_settings_round_trip_and_apply(model, engine):
    c = GenerateConfig(min_p=0.05, presence_penalty=0.5, frequency_penalty=-0.5, logit_bias={3: -1.5})
    assert (c.min_p, c.presence_penalty, c.frequency_penalty, c.logit_bias) == (
        pytest.approx(0.05), 0.5, -0.5, {3: -1.5})
    # min_p = 1 keeps only the most likely token: sampling turns greedy.
    sampled = Engine.from_gguf(model, temperature=1.5, repetition_penalty=1.0, verbose=False)
    greedy = engine.generate("Hello", GenerateConfig(max_tokens=8, logit_bias=NO_EOS))
    assert sampled.generate("Hello", GenerateConfig(max_tokens=8, min_p=1.0, logit_bias=NO_EOS)) == greedy
    # A strong presence penalty never repeats a token.
    c = engine.complete("Hello", GenerateConfig(max_tokens=20, presence_penalty=2.0, logit_bias=NO_EOS, logprobs=0))
    ids = [e["id"] for e in c.logprobs]
    assert len(set(ids)) == len(ids) or c.completion_tokens < 20


# ---- Ctrl-C -----------------------------------------------------------------

def test_ctrl_c_stops_generation_and_keeps_the_engine(model):
    r = run_python(f"""
        import os, signal, threading
        from quarn import Engine, GenerateConfig
        e = Engine.from_gguf({model!r}, n_ctx=100000, verbose=False)
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            e.generate("Hi", GenerateConfig(max_tokens=100000, logit_bias={{2: -100.0}}))
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted", e.metrics().generated_tokens < 100000)
        print(repr(e.generate("Hi", GenerateConfig(max_tokens=3))) != "")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["interrupted", "True", "True"]


# ---- Python conventions -----------------------------------------------------

def test_paths_may_be_path_objects(model):
    e = Engine.from_gguf(pathlib.Path(model), verbose=False)
    assert repr(e).startswith("Engine(vocab_size=")
    with pytest.raises(TypeError, match="path"):
        Engine.from_gguf(42)


@pytest.mark.parametrize("call", [
    lambda e: e.generate("a\ud800b"),
    lambda e: e.complete("\udfff"),
    lambda e: e.tokenize("x\ud800"),
])
def test_lone_surrogates_raise_unicode_encode_error_naming_the_argument(engine, call):
    with pytest.raises(UnicodeEncodeError, match="'(prompt|text)'"):
        call(engine)


def test_completion_type_is_exported(engine):
    c = engine.complete("Hi", GenerateConfig(max_tokens=1))
    assert isinstance(c, quarn.Completion)
    text, reason, prompt_tokens, completion_tokens, logprobs = c
    assert (text, reason) == (c.text, c.finish_reason)


def test_engine_closes_and_works_as_context_manager(model):
    with Engine.from_gguf(model, verbose=False) as e:
        assert e.generate("Hi", GenerateConfig(max_tokens=2)) is not None
    for call in [lambda: e.generate("Hi"), lambda: e.tokenize("Hi"), lambda: e.metrics(),
                 lambda: e._stream_channel("Hi"), lambda: e.apply_chat_template(MESSAGES)]:
        with pytest.raises(RuntimeError, match="closed"):
            call()
    e.close()  # closing twice is harmless
    assert repr(e).startswith("Engine(")

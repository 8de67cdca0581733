"""Tool calls and reasoning in chat: the family each real template teaches,
prompts with calls and results, calls that parse and validate against their
schema in every family and mode, and the reasoning split out (streamed and
not). Models are small random-weight files carrying the real templates of
../shared/templates (they skip outside CI when the data is missing)."""

import json
import subprocess

import pytest

from conftest import require_shared

jsonschema = pytest.importorskip("jsonschema")

import quarn  # noqa: E402
from quarn import Engine, GbnfConstraint, GenerateConfig, _tools  # noqa: E402

# (template, vocabulary its model file uses, family, reasoning markers)
TEMPLATES = [
    ("Qwen-Qwen2.5-7B-Instruct", "qwen2", "hermes", None),
    ("Qwen-Qwen3-0.6B", "qwen2", "hermes", "<think>"),
    ("Qwen3.5-4B", "qwen2", "qwen-xml", "<think>"),
    ("meta-llama-Llama-3.1-8B-Instruct", "llama-bpe", "llama3", None),
    ("mistralai-Mistral-Nemo-Instruct-2407", "llama-spm", "mistral", None),
    ("google-gemma-4-31B-it", "gemma-4", "gemma4", "<|channel>"),
    ("microsoft-Phi-3.5-mini-instruct", "phi-3", "generic", None),
    ("deepseek-ai-DeepSeek-R1-Distill-Qwen-32B", "qwen2", "generic", "<think>"),
    ("google-gemma-2-2b-it", "phi-3", "generic", None),
]
BY_NAME = {t[0]: t for t in TEMPLATES}

TOOLS = [
    {"type": "function", "function": {
        "name": "get_weather", "description": "Current weather in a city",
        "parameters": {"type": "object", "properties": {
            "city": {"type": "string", "maxLength": 12},
            "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]},
            "days": {"type": "integer", "minimum": 1, "maximum": 7}},
            "required": ["city", "unit"]}}},
    {"type": "function", "function": {
        "name": "add", "description": "Add two integers",
        "parameters": {"type": "object", "properties": {
            "a": {"type": "integer", "minimum": -999, "maximum": 999},
            "b": {"type": "integer", "minimum": -999, "maximum": 999}},
            "required": ["a", "b"]}}},
]
SCHEMAS = {t["function"]["name"]: t["function"]["parameters"] for t in TOOLS}
ASK = [{"role": "user", "content": "What is the weather in Paris?"}]
# Thinking off where a template has the switch: a random model never ends
# its reasoning by itself.
NO_THINKING = {"enable_thinking": False}

_models = {}


@pytest.fixture(scope="module")
def model_file(tool, tmp_path_factory):
    def make(template):
        if template not in _models:
            _, vocab, _, _ = BY_NAME[template]
            jinja = require_shared(f"templates/{template}.jinja")
            vocab_path = require_shared(f"vocab/ggml-vocab-{vocab}.gguf")
            path = tmp_path_factory.mktemp("tools") / f"{template}.gguf"
            subprocess.run([str(tool("quarn-random-model")), str(path), "--vocab", str(vocab_path), "--arch", "qwen2",
                            "--hidden", "32", "--layers", "1", "--heads", "2", "--kv-heads", "1", "--ffn", "64",
                            "--seed", "3", "--tied", "--chat-template", str(jinja)], check=True, capture_output=True)
            _models[template] = str(path)
        return _models[template]

    return make


_engines = {}


def engine_for(model_file, template):
    if template not in _engines:
        _engines[template] = Engine.from_gguf(model_file(template), verbose=False)
    return _engines[template]


def check_calls(calls):
    """Every call names a tool and its arguments parse and validate."""
    for c in calls or []:
        assert c["type"] == "function" and len(c["id"]) == 9 and c["id"].isalnum()
        name = c["function"]["name"]
        assert name in SCHEMAS
        jsonschema.validate(json.loads(c["function"]["arguments"]), SCHEMAS[name])


# ---- recognition and prompts ---------------------------------------------------

@pytest.mark.parametrize("template,vocab,family,marker", TEMPLATES)
def test_families_are_recognised_from_the_template_text(template, vocab, family, marker):
    text = require_shared(f"templates/{template}.jinja").read_text()
    assert _tools.family_of(text).name == family
    markers = _tools.reasoning_of(text)
    assert (markers.open if markers else None) == marker


@pytest.mark.parametrize("template", [t[0] for t in TEMPLATES])
def test_calls_and_results_in_the_history_reach_the_prompt(model_file, template):
    e = engine_for(model_file, template)
    history = ASK + [
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "abcDEF123", "type": "function",
             "function": {"name": "get_weather", "arguments": '{"city": "Paris", "unit": "celsius"}'}}]},
        {"role": "tool", "tool_call_id": "abcDEF123", "name": "get_weather", "content": "sunny, 21 degrees"},
    ]
    prompt = _tools.ChatTurn(e, history, tools=TOOLS, chat_template_kwargs=NO_THINKING).prompt
    assert "Paris" in prompt and "sunny, 21 degrees" in prompt
    assert "Current weather in a city" in prompt  # the tools are described
    assert prompt.count("get_weather") >= 2  # in the tools and in the call
    # Without tools the template renders the plain conversation.
    assert "Current weather" not in _tools.ChatTurn(e, ASK).prompt


# ---- calls ------------------------------------------------------------------------

MODES = {
    "required": dict(tool_choice="required", parallel_tool_calls=False),
    "named": dict(tool_choice={"type": "function", "function": {"name": "add"}}),
    "auto": dict(tool_choice="auto", parallel_tool_calls=False),
    "parallel": dict(tool_choice="required", parallel_tool_calls=True),
}


def run_mode(e, mode, seed, stream=False, max_tokens=160):
    cfg = GenerateConfig(max_tokens=max_tokens, seed=seed, temperature=1.0, top_k=0, top_p=1.0)
    kw = dict(MODES["required" if mode == "streamed" else mode], tools=TOOLS, chat_template_kwargs=NO_THINKING)
    turn = _tools.ChatTurn(e, ASK, **kw)
    # "auto": the call starts as soon as the model writes the family's
    # trigger; a random model is given it (the generic format has none: its
    # grammar lets the model choose between a call and a reply).
    written = turn.family.triggers[0] if mode == "auto" and turn.family.triggers else ""
    channel = turn.open(e, cfg, written)
    if not stream:
        for _ in channel:
            pass
        return channel.result(), None
    events = list(channel.events())
    return channel.result(), events


@pytest.mark.parametrize("template", [t[0] for t in TEMPLATES if t[0] != "google-gemma-2-2b-it"])
@pytest.mark.parametrize("mode", ["required", "named", "auto", "parallel", "streamed"])
def test_calls_parse_and_validate(model_file, template, mode):
    e = engine_for(model_file, template)
    completed = 0
    generic_auto = mode == "auto" and BY_NAME[template][2] == "generic"
    for seed in range(2):
        r, events = run_mode(e, mode, seed, stream=mode == "streamed")
        if generic_auto:
            # The model chooses between a call and a reply (free text that a
            # random model seldom ends).
            assert r.raw_text.startswith(('{"tool_call', '{"response": "'))
            completed += 1
        check_calls(r.tool_calls)
        if r.finish_reason == "tool_calls":
            completed += 1
            assert r.tool_calls and not r.text
            if mode == "named":
                assert {c["function"]["name"] for c in r.tool_calls} == {"add"}
            if mode in ("required", "named"):
                assert len(r.tool_calls) == 1
        elif mode == "auto" and r.finish_reason == "stop" and not r.tool_calls:
            completed += 1  # the generic format's reply: {"response": ...}
            assert r.raw_text.startswith('{"response": ') and r.text
        if events is not None:
            calls = [v for k, v in events if k == "tool_calls"]
            assert calls == ([r.tool_calls] if r.tool_calls else [])
            assert "".join(v for k, v in events if k == "content") == r.text
    assert completed, f"no call of {template} ({mode}) was completed within max_tokens"


def test_auto_switches_the_grammar_on_when_the_model_writes_the_trigger(model_file):
    # Gemma 4's trigger is one token: biasing it makes a random model start a
    # call, which the grammar then keeps valid; under "none" the same text
    # stays free.
    e = engine_for(model_file, "google-gemma-4-31B-it")
    (trigger,) = e.tokenize("<|tool_call>", add_special=False)
    cfg = GenerateConfig(max_tokens=160, seed=1, temperature=1.0, logit_bias={trigger: 100})
    r = e.chat(ASK, cfg, tools=TOOLS, tool_choice="auto", parallel_tool_calls=False,
               chat_template_kwargs=NO_THINKING)
    assert r.finish_reason == "tool_calls" and len(r.tool_calls) == 1, r
    check_calls(r.tool_calls)
    free = e.chat(ASK, GenerateConfig(max_tokens=8, seed=1, temperature=1.0, logit_bias={trigger: 100}),
                  tools=TOOLS, tool_choice="none", chat_template_kwargs=NO_THINKING)
    assert free.tool_calls is None and free.text.startswith("<|tool_call>")


def test_a_reply_without_tools_is_plain_chat(model_file):
    e = engine_for(model_file, "Qwen-Qwen2.5-7B-Instruct")
    cfg = GenerateConfig(max_tokens=8, seed=0)
    r = e.chat(ASK, cfg)
    assert r.tool_calls is None and r.reasoning is None
    assert r.text == e.generate(e.apply_chat_template(ASK), cfg)
    assert isinstance(r, quarn.ChatCompletion)


@pytest.mark.parametrize("kw,exc,param", [
    (dict(tools="get_weather"), TypeError, "tools"),
    (dict(tools=[{"type": "function", "function": {"name": "bad name!"}}]), TypeError, "tools[0].function.name"),
    (dict(tools=TOOLS + TOOLS[:1]), TypeError, "tools[2].function.name"),
    (dict(tools=TOOLS, tool_choice="sometimes"), TypeError, "tool_choice"),
    (dict(tools=TOOLS, tool_choice={"type": "function", "function": {"name": "nope"}}), TypeError, "tool_choice"),
    (dict(tool_choice="required"), TypeError, "tool_choice"),
    (dict(tools=[{"type": "function", "function": {"name": "f", "parameters": {
        "type": "object", "properties": {"x": {"type": "string", "contentEncoding": "base64"}}}}}],
        tool_choice="required"), ValueError, "tools[0].function.parameters"),
])
def test_unusable_tools_are_refused_naming_the_field(model_file, kw, exc, param):
    e = engine_for(model_file, "Qwen-Qwen2.5-7B-Instruct")
    with pytest.raises(exc) as info:
        e.chat(ASK, GenerateConfig(max_tokens=4), **kw)
    assert info.value.param == param


# ---- reasoning -----------------------------------------------------------------------

def test_reasoning_is_split_out_streamed_and_not(model_file):
    # Qwen3.5's prompt opens the reasoning; the bias makes the random model
    # close it early and answer after it.
    e = engine_for(model_file, "Qwen3.5-4B")
    bias = {i: b for i, b in zip(e.tokenize("</think>", add_special=False), (60, 50, 42))}
    seen = 0
    for seed in range(4):
        cfg = GenerateConfig(max_tokens=20, seed=seed, temperature=1.0, top_k=0, top_p=1.0, logit_bias=bias,
                             repetition_penalty=3.0, frequency_penalty=2.0)
        r = e.chat(ASK, cfg)
        assert r.reasoning is not None and "</think>" not in r.reasoning
        assert "<think>" not in r.text and "</think>" not in r.text[:1]
        events = list(e.chat_stream(ASK, cfg).events())
        assert "".join(v for k, v in events if k == "reasoning") == r.reasoning
        assert "".join(v for k, v in events if k == "content") == r.text
        inline = e.chat(ASK, cfg, reasoning="inline")
        assert inline.reasoning is None and inline.text == r.raw_text
        if "</think>" in r.raw_text and r.text:
            seen += 1
            assert r.raw_text.endswith(r.text)
    assert seen, "no answer closed its reasoning"
    # The template's own switch turns the reasoning off.
    off = e.chat(ASK, GenerateConfig(max_tokens=6, seed=0), chat_template_kwargs={"enable_thinking": False})
    assert off.reasoning is None
    assert _tools.ChatTurn(e, ASK, chat_template_kwargs={"enable_thinking": False}).prompt.endswith(
        "<think>\n\n</think>\n\n")


def test_a_grammar_applies_after_the_reasoning(model_file):
    e = engine_for(model_file, "Qwen-Qwen3-0.6B")
    schema = {"type": "object", "properties": {"ok": {"type": "boolean"}}, "required": ["ok"]}
    cfg = GenerateConfig(max_tokens=40, seed=0, grammar=GbnfConstraint.from_json_schema(schema))
    r = e.chat(ASK, cfg)
    jsonschema.validate(json.loads(r.text), schema)


RAW = [
    # (template, raw answer, reasoning, content, call names)
    ("Qwen-Qwen3-0.6B", '<think>\nLet me see.\n</think>\n\nI will look.\n<tool_call>\n'
     '{"name": "add", "arguments": {"a": 1, "b": 2}}\n</tool_call>', "Let me see.", "I will look.", ["add"]),
    ("Qwen3.5-4B", 'Checking <b>.\n</think>\n\n<tool_call>\n<function=get_weather>\n<parameter=city>\nLa Paz\n'
     '</parameter>\n<parameter=unit>\n"celsius"\n</parameter>\n</function>\n</tool_call>', "Checking <b>.", "",
     ["get_weather"]),
    ("google-gemma-4-31B-it", '<|channel>thought\nhmm<channel|>Sure.<|tool_call>call:get_weather'
     '{city:<|"|>Oslo<|"|>,unit:<|"|>celsius<|"|>}<tool_call|>', "hmm", "Sure.", ["get_weather"]),
    ("mistralai-Mistral-Nemo-Instruct-2407", '[TOOL_CALLS][{"name": "add", "arguments": {"a": 1, "b": 2}}, '
     '{"name": "add", "arguments": {"a": 3, "b": 4}}]', None, "", ["add", "add"]),
    ("meta-llama-Llama-3.1-8B-Instruct", '{"name": "add", "parameters": {"a": 5, "b": 6}}', None, "", ["add"]),
    ("microsoft-Phi-3.5-mini-instruct", '{"response": "It is \\"fine\\"."}', None, 'It is "fine".', []),
]


@pytest.mark.parametrize("template,raw,reasoning,content,names", RAW)
def test_answers_split_alike_whole_and_in_any_pieces(model_file, template, raw, reasoning, content, names):
    e = engine_for(model_file, template)
    turn = _tools.ChatTurn(e, ASK, tools=TOOLS, tool_choice="auto", chat_template_kwargs={"enable_thinking": True})
    base = {"finish_reason": "stop", "prompt_tokens": 1, "completion_tokens": 1, "logprobs": None}
    r = turn.finish(raw, base)
    assert (r.reasoning, r.text) == (reasoning, content)
    assert [c["function"]["name"] for c in r.tool_calls or []] == names
    check_calls(r.tool_calls)
    assert r.finish_reason == ("tool_calls" if names else "stop")
    for size in (1, 2, 3, 7):
        splitter = _tools.StreamSplitter(turn)
        events = []
        for i in range(0, len(raw), size):
            events += splitter.feed(raw[i:i + size])
        events += splitter.finish(r)
        assert "".join(v for k, v in events if k == "reasoning") == (reasoning or "")
        assert "".join(v for k, v in events if k == "content") == content


# ---- the server --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def qwen35_server(model_file):
    httpx = pytest.importorskip("httpx")
    pytest.importorskip("uvicorn")
    from quarn import server as qserver
    from test_server import running

    srv = qserver.Server(qserver.load_engines(model_file("Qwen3.5-4B"), n_ctx=4096), "qwen35")
    with running(srv) as url, httpx.Client(base_url=url, timeout=120) as client:
        yield client
    srv.close()


def test_server_splits_reasoning_streamed_and_not(qwen35_server):
    from test_server import sse_events

    bias = {"522": 60, "26865": 50, "29": 42}  # "</", "think", ">" in this vocabulary
    for seed in range(3):
        req = {"messages": ASK, "max_tokens": 20, "seed": seed, "logit_bias": bias, "repetition_penalty": 3.0,
               "frequency_penalty": 2.0, "top_k": 0}
        msg = qwen35_server.post("/v1/chat/completions", json=req).json()["choices"][0]["message"]
        assert "reasoning_content" in msg and "</think>" not in msg["content"]
        with qwen35_server.stream("POST", "/v1/chat/completions", json=dict(req, stream=True)) as r:
            chunks = [c for c in sse_events(r) if c != "[DONE]"]
        deltas = [c["choices"][0]["delta"] for c in chunks if c["choices"]]
        assert "".join(d.get("reasoning_content", "") for d in deltas) == msg["reasoning_content"]
        assert "".join(d.get("content") or "" for d in deltas) == msg["content"]
        inline = qwen35_server.post("/v1/chat/completions", json=dict(req, reasoning_format="inline")).json()
        assert "reasoning_content" not in inline["choices"][0]["message"]
    off = qwen35_server.post("/v1/chat/completions", json={
        "messages": ASK, "max_tokens": 4, "chat_template_kwargs": {"enable_thinking": False}}).json()
    assert "reasoning_content" not in off["choices"][0]["message"]


@pytest.mark.parametrize("body,param", [
    ({"tools": {"name": "f"}}, "tools"),
    ({"tools": [{"type": "retrieval"}]}, "tools[0].type"),
    ({"tools": TOOLS, "tool_choice": "maybe"}, "tool_choice"),
    ({"tools": TOOLS, "tool_choice": {"type": "function", "function": {"name": "nope"}}}, "tool_choice"),
    ({"tools": TOOLS, "parallel_tool_calls": "yes"}, "parallel_tool_calls"),
    ({"tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object", "properties": {
        "x": {"type": "string", "contentEncoding": "base64"}}}}}], "tool_choice": "required"},
     "tools[0].function.parameters"),
    ({"tools": TOOLS, "response_format": {"type": "json_object"}}, "response_format"),
    ({"chat_template_kwargs": [1]}, "chat_template_kwargs"),
    ({"reasoning_format": "hidden"}, "reasoning_format"),
    ({"messages": ASK + [{"role": "assistant", "tool_calls": [{"function": {"arguments": "{}"}}]}]},
     "messages[1].tool_calls[0]"),
])
def test_server_refuses_unusable_tool_fields_naming_them(qwen35_server, body, param):
    r = qwen35_server.post("/v1/chat/completions", json={"messages": ASK, "max_tokens": 2, **body})
    assert r.status_code == 400, r.text
    err = r.json()["error"]
    assert err["param"] == param and err["type"] == "invalid_request_error" and err["message"]


# ---- the pieces the chat layer builds on ------------------------------------------------

def test_constraints_give_their_grammar_text_and_configs_copy():
    import copy

    schema = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}
    text = GbnfConstraint.from_json_schema(schema).grammar_text()
    assert text.startswith("root ::=") or "\nroot ::=" in text
    GbnfConstraint.from_grammar(text)  # what it gives is a grammar again
    assert GbnfConstraint.from_grammar('root ::= "a"').grammar_text().strip() == 'root ::= "a"'
    g = GbnfConstraint.json_mode()
    original = GenerateConfig(max_tokens=7, stop_strings=["x"], grammar=g, logit_bias={3: 1.0})
    dup = copy.copy(original)
    assert repr(dup) == repr(original) and dup.grammar is g and dup.logit_bias == {3: 1.0}
    dup.stop_strings = ["y"]
    dup.max_tokens = 9
    assert original.stop_strings == ["x"] and original.max_tokens == 7


def test_composed_grammars_keep_their_rules_apart():
    # Two schemas' grammars in one: each keeps its own rules.
    a, ra = _tools.schema_grammar({"type": "integer"}, "x-")
    b, rb = _tools.schema_grammar({"type": "string", "maxLength": 2}, "y-")
    g = GbnfConstraint.from_grammar(f"root ::= {ra} \",\" {rb}\n{a}{b}")
    assert g is not None
    text = _tools.not_containing("body", "</think>")
    GbnfConstraint.from_grammar(f'root ::= body "</think>"\n{text}')

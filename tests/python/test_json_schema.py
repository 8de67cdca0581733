"""JSON Schema constraints.

The table of schemas and texts that the C++ grammar tests run
(src/gbnf/testdata/json_schema_cases.json) is checked here against a JSON
Schema validator, so that "accept" really means valid and "reject" invalid;
refused schemas raise ValueError naming the keyword; and sampled generations
on random-weight models end, when they end by themselves, in text that
parses and validates."""

import datetime
import json
import os
import pathlib
import re
import subprocess

import jsonschema
import pytest

from quarn import Engine, GbnfConstraint, GenerateConfig

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHARED = pathlib.Path(os.environ.get("QUARN_SHARED_DIR", ROOT.parent / "shared"))
CASES = json.loads((ROOT / "src" / "gbnf" / "testdata" / "json_schema_cases.json").read_text(encoding="utf-8"))

# jsonschema checks "time" and "date-time" only with an optional package that
# Debian lacks: RFC 3339 by hand.
FORMATS = jsonschema.FormatChecker()
_TIME = re.compile(r"([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d)", re.ASCII)


@FORMATS.checks("time")
def _is_time(value):
    return not isinstance(value, str) or _TIME.fullmatch(value) is not None


@FORMATS.checks("date-time", raises=ValueError)
def _is_date_time(value):
    if not isinstance(value, str):
        return True
    date, sep, time = value.partition("T") if "T" in value else value.partition("t")
    return (bool(sep) and re.fullmatch(r"\d{4}-\d{2}-\d{2}", date, re.ASCII) is not None
            and datetime.date.fromisoformat(date) is not None and _TIME.fullmatch(time) is not None)


def is_valid(schema, instance):
    cls = jsonschema.validators.validator_for(schema)
    return cls(schema, format_checker=FORMATS).is_valid(instance)


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_case_table_agrees_with_the_validator(case):
    schema = case["schema"]
    jsonschema.validators.validator_for(schema).check_schema(schema)
    GbnfConstraint.from_json_schema(schema)
    for text in case["accept"]:
        assert is_valid(schema, json.loads(text)), text
    for text in case["reject"]:
        try:
            value = json.loads(text)
        except ValueError:
            continue
        assert not is_valid(schema, value), text
    # Valid texts that the grammar leaves out on purpose (another property
    # order, another escape, more white space, items a closed tuple drops).
    for text in case["narrower"]:
        assert is_valid(schema, json.loads(text)), text


@pytest.mark.parametrize("schema, message", [
    ({"not": {"type": "null"}}, "keyword 'not' is not supported (at #)"),
    ({"properties": {"a": {"type": "integer", "multipleOf": 3}}},
     "keyword 'multipleOf' is not supported (at #/properties/a)"),
    ({"type": "array", "items": {"type": "integer"}, "uniqueItems": True}, "'uniqueItems': true is not supported"),
    ({"type": "string", "format": "email"}, "format 'email' is not supported"),
    ({"type": "string", "pattern": "(?=x)"}, "lookaround assertions are not supported"),
    ({"type": "string", "pattern": "^\\w+\\b"}, "word boundaries"),
    ({"oneOf": [{"type": "integer"}, {"type": "number"}]}, "'oneOf' branches 0 and 1 may both match"),
    ({"$ref": "https://example.com/s.json"}, "only references within the schema"),
    ({"$ref": "#/$defs/nope"}, "does not point into the schema"),
    ({"type": "integer", "minimum": 5, "maximum": 4}, "the schema admits no value"),
    ({"$defs": {"loop": {"anyOf": [{"$ref": "#/$defs/loop"}, {"type": "null"}]}}, "$ref": "#/$defs/loop"},
     "a $ref cycle comes back to itself"),
    ('{"type": ', "JSON schema: not valid JSON"),
    ("[1, 2]", "a schema must be an object or a boolean"),
])
def test_refused_schemas_name_the_keyword(schema, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        GbnfConstraint.from_json_schema(schema)


def test_arguments_and_representation():
    text = '{"type": "object", "properties": {"a": {"const": "\\u00e9"}}}'
    assert repr(GbnfConstraint.from_json_schema(text)) == f"GbnfConstraint.from_json_schema({json.dumps(text)})"
    from_dict = GbnfConstraint.from_json_schema(schema=json.loads(text))
    assert repr(from_dict) == repr(GbnfConstraint.from_json_schema(json.dumps(json.loads(text))))
    assert repr(GbnfConstraint.from_json_schema(True)) == 'GbnfConstraint.from_json_schema("true")'
    assert repr(GbnfConstraint.json_object()) == "GbnfConstraint.json_object()"
    with pytest.raises(ValueError, match="admits no value"):
        GbnfConstraint.from_json_schema(False)
    with pytest.raises(TypeError, match="schema"):
        GbnfConstraint.from_json_schema(["type", "object"])
    with pytest.raises(ValueError, match="Out of range float"):
        GbnfConstraint.from_json_schema({"type": "number", "maximum": float("nan")})
    config = GenerateConfig(grammar=GbnfConstraint.json_object())
    assert repr(config.grammar) == "GbnfConstraint.json_object()"


# ---------------------------------------------------------------- sampling

# Strings are bounded (maxLength, enum, format, pattern): on a random model a
# free string's closing quote is one token among thousands and rarely comes.
SAMPLED = {
    "person": {
        "type": "object",
        "properties": {
            "name": {"type": "string", "minLength": 1, "maxLength": 6},
            "age": {"type": "integer", "minimum": 0, "maximum": 130},
            "email": {"type": ["string", "null"], "pattern": "^[a-z]{1,5}@[a-z]{1,5}\\.(com|org)$"},
            "tags": {"type": "array", "items": {"enum": ["a\"b", "c\\d", "\u00e9\n"]}, "maxItems": 3},
        },
        "required": ["name", "age"],
    },
    "tree": {
        "$defs": {"node": {"type": "object",
                           "properties": {"v": {"type": "integer", "minimum": -9, "maximum": 9},
                                          "kids": {"type": "array", "items": {"$ref": "#/$defs/node"},
                                                   "maxItems": 2}},
                           "required": ["v"]}},
        "$ref": "#/$defs/node",
    },
    "shapes": {
        "type": "array", "minItems": 1, "maxItems": 3,
        "items": {"oneOf": [
            {"type": "object", "properties": {"kind": {"const": "circle"},
                                              "r": {"type": "number", "exclusiveMinimum": 0, "maximum": 10}},
             "required": ["kind", "r"]},
            {"type": "object", "properties": {"kind": {"const": "square"},
                                              "side": {"type": "number", "minimum": -2.5,
                                                       "exclusiveMaximum": 2.5}},
             "required": ["kind", "side"]},
        ]},
    },
    "formats": {
        "type": "object",
        "properties": {"day": {"type": "string", "format": "date"}, "at": {"type": "string", "format": "time"},
                       "when": {"type": "string", "format": "date-time"},
                       "id": {"type": "string", "format": "uuid"}},
        "required": ["day", "at", "when", "id"],
    },
    "tuple": {
        "type": "array",
        "prefixItems": [{"type": "integer", "exclusiveMinimum": -3, "exclusiveMaximum": 3},
                        {"anyOf": [{"type": "boolean"}, {"type": "null"}]},
                        {"type": "string", "pattern": "^[A-F]\\d?-[^a-z\"]$"}],
    },
    "merged": {
        "allOf": [{"type": "object", "properties": {"a": {"type": "integer", "minimum": 0}}, "required": ["a"]},
                  {"properties": {"a": {"maximum": 20}, "b": {"enum": [1.5, None, "x"]}}}],
    },
    "extra_keys": {
        "type": "object", "properties": {"id": {"type": "integer"}},
        "additionalProperties": {"type": "boolean"}, "required": ["id"],
    },
    "scalar_types": {"type": ["integer", "null", "boolean"], "minimum": 10, "maximum": 99},
}
MAX_TOKENS = 160
RUNS = 10


@pytest.fixture(scope="module", params=[23, 5], ids=["model-seed-23", "model-seed-5"])
def engine(request, tool, tmp_path_factory):
    vocab = SHARED / "vocab" / "ggml-vocab-llama-spm.gguf"
    if not vocab.exists():
        if os.environ.get("CI") in ("true", "1"):
            pytest.fail(f"reference data missing under CI: {vocab}")
        pytest.skip(f"{vocab} is absent")
    path = tmp_path_factory.mktemp("schema") / f"random-{request.param}.gguf"
    subprocess.run([str(tool("quarn-random-model")), str(path), "--vocab", str(vocab), "--hidden", "64",
                    "--layers", "2", "--ffn", "128", "--seed", str(request.param)], check=True, capture_output=True)
    return Engine.from_gguf(str(path))


def sample(engine, constraint, runs):
    """The outputs of runs that ended by themselves (before max_tokens)."""
    config = GenerateConfig(max_tokens=MAX_TOKENS, temperature=1.0, top_k=0, top_p=1.0, repetition_penalty=1.0,
                            grammar=constraint)
    ended = []
    for i in range(runs):
        text = engine.generate("{" if i % 2 else "Data:", config)
        if engine.metrics().generated_tokens < MAX_TOKENS:
            ended.append(text)
    return ended


@pytest.mark.parametrize("name", list(SAMPLED))
def test_sampled_generations_validate(engine, name):
    schema = SAMPLED[name]
    ended = sample(engine, GbnfConstraint.from_json_schema(schema), RUNS)
    for text in ended:
        value = json.loads(text)
        assert is_valid(schema, value), text
    print(f"{name}: {len(ended)}/{RUNS} runs ended by themselves, all valid")
    # Every string here is bounded, so on these models nearly every run ends;
    # none at all would mean the grammar traps the sampler.
    assert ended, f"{name}: no run ended within {MAX_TOKENS} tokens"


def test_sampled_json_object_mode(engine):
    for text in sample(engine, GbnfConstraint.json_object(), RUNS):
        assert isinstance(json.loads(text), dict), text


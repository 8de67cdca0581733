"""Sampled generation under JSON grammars on a random-weight model: every run
that max_tokens did not cut returns text json.loads takes."""

import json
import subprocess

import pytest

from quarn import Engine, GbnfConstraint, GenerateConfig


@pytest.fixture(scope="module")
def engine(tool, tmp_path_factory, bundled_model):
    # random weights over the bundled model's SentencePiece vocabulary
    path = tmp_path_factory.mktemp("structured") / "random.gguf"
    subprocess.run([str(tool("quarn-random-model")), str(path), "--vocab", str(bundled_model), "--hidden", "64",
                    "--layers", "2", "--ffn", "128", "--seed", "23"], check=True, capture_output=True)
    return Engine.from_gguf(str(path))


@pytest.mark.parametrize("grammar", ["json_mode", "json.gbnf"])
def test_sampled_json_parses(engine, grammar, shared_file):
    if grammar == "json_mode":
        constraint = GbnfConstraint.json_mode()
    else:
        constraint = GbnfConstraint.from_grammar(shared_file("grammars/json.gbnf").read_text())
    max_tokens = 64
    config = GenerateConfig(max_tokens=max_tokens, temperature=1.0, top_k=0, top_p=1.0, repetition_penalty=1.0,
                            grammar=constraint)
    parsed = 0
    for i in range(24):
        text = engine.generate("{" if i % 2 else "Data:", config)
        try:
            json.loads(text)
            parsed += 1
        except ValueError:
            # only max_tokens may leave a value unfinished
            assert engine.metrics().generated_tokens >= max_tokens, text
    # Seeds come from the kernel, so the count varies. JSON mode takes any
    # value at the top level: on this model about half the runs finish one (a
    # number, a literal) and pad with whitespace, so none at all is a fault.
    # json.gbnf wants an object, whose random string keys rarely close in 64
    # tokens: there only the per-run check above applies.
    if grammar == "json_mode":
        assert parsed > 0

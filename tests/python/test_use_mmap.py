"""Weights read into memory (use_mmap=False, --no-mmap) against the map: the
same completions and log-probabilities, the argument's checks, load errors."""

import os
import subprocess
import sys

import pytest

from quarn import Engine, GenerateConfig
from quarn import cli


@pytest.fixture(scope="module")
def model(tool, tmp_path_factory):
    path = tmp_path_factory.mktemp("use_mmap") / "demo.gguf"
    subprocess.run([str(tool("quarn-gguf-write")), "demo", str(path)], check=True, capture_output=True)
    return str(path)


def completion(path, use_mmap):
    engine = Engine.from_gguf(path, temperature=0.0, verbose=False, use_mmap=use_mmap)
    return engine.complete("The weights of", GenerateConfig(max_tokens=16, logprobs=3))


@pytest.mark.parametrize("which", ["demo", "bundled"])
def test_same_completion_and_logprobs_as_the_map(which, model, bundled_model):
    path = model if which == "demo" else str(bundled_model)
    mapped, read = completion(path, True), completion(path, False)
    assert read.text == mapped.text
    assert read.logprobs == mapped.logprobs  # floats compared exactly
    assert len(mapped.logprobs) > 0


@pytest.mark.parametrize("value", ["no", 0, 1, 0.0, [False]])
def test_use_mmap_must_be_a_bool(value, model):
    with pytest.raises(TypeError, match="use_mmap"):
        Engine.from_gguf(model, use_mmap=value)


def test_file_cut_short_is_a_load_error(model, tmp_path):
    data = open(model, "rb").read()
    cut = tmp_path / "cut.gguf"
    cut.write_bytes(data[: len(data) * 2 // 3])
    with pytest.raises(RuntimeError, match="beyond the end of the file"):
        Engine.from_gguf(str(cut), verbose=False, use_mmap=False)


def test_cli_no_mmap(model):
    expected = Engine.from_gguf(model, temperature=0.0, verbose=False).generate("Hi", GenerateConfig(max_tokens=8))
    r = subprocess.run([sys.executable, "-m", "quarn", "generate", "Hi", "--model", model, "--temperature", "0",
                        "--max-tokens", "8", "--no-mmap", "-q"], capture_output=True, text=True,
                       env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert r.returncode == 0, r.stderr
    assert r.stdout == expected + "\n"
    assert cli.build_parser().parse_args(["serve", model, "--no-mmap"]).no_mmap
    assert not cli.build_parser().parse_args(["serve", model]).no_mmap


def test_load_reports_the_read_only_when_verbose(model, capfd):
    Engine.from_gguf(model, verbose=True, use_mmap=False)
    out, err = capfd.readouterr()
    assert "Reading weights: " in err
    assert "into memory" in out
    last = err.rsplit("\r", 1)[-1]
    assert last.startswith("Read ") and " MB of weights in " in last and "GB/s)" in last
    Engine.from_gguf(model, verbose=False, use_mmap=False)
    assert capfd.readouterr() == ("", "")
    Engine.from_gguf(model, verbose=True)
    assert "Reading weights" not in capfd.readouterr().err

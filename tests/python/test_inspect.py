"""`_quarn._inspect_gguf` and `python3 -m quarn inspect` on generated models."""

import os
import re
import subprocess
import sys

import pytest

import _quarn


@pytest.fixture(scope="module")
def demo_model(tool, tmp_path_factory):
    path = tmp_path_factory.mktemp("inspect") / "demo.gguf"
    subprocess.run([str(tool("quarn-gguf-write")), "demo", str(path)], check=True, capture_output=True)
    return path


@pytest.fixture(scope="module")
def seeds(tool, tmp_path_factory):
    d = tmp_path_factory.mktemp("seeds")
    subprocess.run([str(tool("quarn-gguf-write")), "seeds", str(d)], check=True, capture_output=True)
    return d


def test_demo_model_report(demo_model):
    text = _quarn._inspect_gguf(str(demo_model))
    lines = text.splitlines()
    assert lines[1].startswith("reader: standard GGUF (GGUF v3, alignment 32)")
    assert '  general.architecture: str = "llama"' in lines
    assert "  llama.block_count: u32 = 2" in lines
    # long arrays: type, length and the first few items
    tokens = next(l for l in lines if l.startswith("  tokenizer.ggml.tokens:"))
    assert re.fullmatch(r'  tokenizer\.ggml\.tokens: arr\[str,\d+\] = \["<unk>", "<s>", "</s>", "<0x00>", "<0x01>", \.\.\.\]',
                        tokens), tokens
    assert "[Quarn] config: h=64 heads=4 kv_heads=2 layers=2 h_dim=16" in lines
    assert "[Quarn] arch=Llama norm=RMSNorm ffn=SwiGLU" in lines
    rows = {l.split()[0]: l.split() for l in lines if l.startswith("  token_embd.") or l.startswith("  blk.0.attn_k.")}
    assert rows["token_embd.weight"][1] == "Q8_0"
    assert rows["token_embd.weight"][4] == "0"  # first tensor at offset 0
    assert rows["blk.0.attn_k.weight"][1:4] == ["Q8_0", "[64,", "32]"]
    assert int(rows["blk.0.attn_k.weight"][-1]) == 64 * 32 // 32 * 34
    n_tensors = int(re.search(r"^tensors \((\d+),", text, re.M).group(1))
    assert n_tensors == 2 + 2 * 9 + 1  # embeddings, output head, 9 per layer, final norm


def test_demo_model_is_deterministic(tool, demo_model, tmp_path):
    again = tmp_path / "again.gguf"
    subprocess.run([str(tool("quarn-gguf-write")), "demo", str(again)], check=True, capture_output=True)
    assert again.read_bytes() == demo_model.read_bytes()


def test_compatibility_reader_report(seeds):
    text = _quarn._inspect_gguf(seeds / "prism_align64.gguf")  # os.PathLike works too
    assert ("reader: vantor compatibility (GGUF v3, alignment 64, arch tag llama); the standard GGUF reader "
            "failed: unknown dtype for tensor blk.0.attn_q.weight") in text
    assert re.search(r"^  blk\.0\.attn_q\.weight +Q1_0 +\[128, 1\] ", text, re.M)
    assert re.search(r"^  blk\.0\.odd\.weight +code 99 \(unknown\) +\[8\] ", text, re.M)


def test_gemma4_report_has_the_dual_rope_line(seeds):
    text = _quarn._inspect_gguf(str(seeds / "gemma4.gguf"))
    assert "[loader] DualRopeCache: local \u03b8=10000, global \u03b8=1000000, head_dim=8" in text
    assert "[Quarn] arch=Gemma4 norm=RMSNorm ffn=GeGLU [sliding_window=16]" in text


@pytest.mark.parametrize(
    "content, message",
    [
        (b"GGU", "vantor GGUF parse failed: need 24 bytes, got 3"),
        (b"GGML" + bytes(20), "vantor GGUF parse failed: bad GGUF magic: 0x4C4D4747"),
    ],
)
def test_unreadable_files_raise(tmp_path, content, message):
    path = tmp_path / "bad.gguf"
    path.write_bytes(content)
    with pytest.raises(RuntimeError) as e:
        _quarn._inspect_gguf(str(path))
    assert str(e.value) == message


def test_missing_file_raises(tmp_path):
    with pytest.raises(RuntimeError, match=r"^Failed to open GGUF file: .*missing\.gguf: No such file or directory$"):
        _quarn._inspect_gguf(str(tmp_path / "missing.gguf"))


def test_cli(build_dir, demo_model, tmp_path):
    env = dict(os.environ, PYTHONPATH=str(build_dir / "python"))
    ok = subprocess.run([sys.executable, "-m", "quarn", "inspect", str(demo_model)], env=env,
                        capture_output=True, text=True)
    assert ok.returncode == 0, ok.stderr
    assert ok.stdout == _quarn._inspect_gguf(str(demo_model))
    bad = tmp_path / "empty.gguf"
    bad.write_bytes(b"")
    err = subprocess.run([sys.executable, "-m", "quarn", "inspect", str(bad)], env=env,
                         capture_output=True, text=True)
    assert err.returncode == 1
    assert err.stderr == "error: vantor GGUF parse failed: need 24 bytes, got 0\n"

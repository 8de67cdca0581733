#!/usr/bin/python3
"""Regenerates the greedy-generation parity goldens under tests/golden/parity/.

Run by hand (never by the build or the tests):

    /usr/bin/python3 tools/make_parity_goldens.py --build build [--oracle PATH] [--only NAME,...]

For every fixture it writes the random-weight model with the built
quarn-random-model tool into a temporary folder, runs the reference engine's
greedy generation on each prompt (f32 KV cache, without its flash-attention
path, whose f16 rounding moves logits by up to ~0.03; top-5 logits per step) and
stores prompt, prompt ids, generated ids and per-step margin and top logits
in tests/golden/parity/<name>.json. The engine test rebuilds the same model
from the "model" block of the golden and compares.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_DIR = os.path.join(ROOT, "tests", "golden", "parity")
STEPS = 32
TOPK = 5

# One shape for every weight type: K-quants need rows that are multiples of 256.
SHAPE = dict(hidden=256, layers=2, heads=4, kv_heads=2, ffn=512, ctx=2048)
VOCABS = [
    # (name prefix, arch, vocab file, seed)
    ("llama-spm", "llama", "ggml-vocab-llama-spm.gguf", 11),
    ("llama-bpe", "llama", "ggml-vocab-llama-bpe.gguf", 12),
    ("qwen2", "qwen2", "ggml-vocab-qwen2.gguf", 13),
]
TYPES = ["F32", "F16", "Q8_0", "Q4_K", "Q4_0"]

# The other families: files written by quarn-fixture-model from each family's
# own tensor declarations. Shapes keep every row a multiple of 256 so the
# K-quants apply; windows are short so that the long prompts cross them.
# Q6_K: the type of the output and of some V / down rows in the K_M mixes,
# and where quantized files of the newer families used to part from the
# reference.
FAMILY_TYPES = ["F32", "F16", "Q8_0", "Q4_K", "Q6_K"]
QWEN35_KEYS = {
    "ssm.conv_kernel": {"u32": 4}, "ssm.state_size": {"u32": 64}, "ssm.group_count": {"u32": 2},
    "ssm.time_step_rank": {"u32": 4}, "ssm.inner_size": {"u32": 256}, "full_attention_interval": {"u32": 4},
    "rope.dimension_sections": {"i32s": [11, 11, 10, 0]},
}
GEMMA4_KEYS = {
    "attention.sliding_window": {"u32": 32},
    "attention.sliding_window_pattern": {"bools": [True, True, True, False]},
    "attention.head_count_kv": {"i32s": [2, 2, 2, 1]},
    "attention.key_length_swa": {"u32": 64}, "attention.value_length_swa": {"u32": 64},
    "rope.dimension_count_swa": {"u32": 64}, "rope.freq_base_swa": {"f32": 10000.0},
    "embedding_length_per_layer_input": {"u32": 0},
}
FAMILIES = [
    # (name prefix, model block without type, types)
    ("mistral3", dict(arch="mistral3", vocab="ggml-vocab-llama-spm.gguf", seed=21, rope_base=1e6, keys={
        "rope.scaling.type": {"str": "yarn"}, "rope.scaling.factor": {"f32": 4.0},
        "rope.scaling.original_context_length": {"u32": 512}, "rope.scaling.yarn_beta_fast": {"f32": 32.0},
        "rope.scaling.yarn_beta_slow": {"f32": 1.0}, "rope.scaling.yarn_log_multiplier": {"f32": 1.0},
        "attention.temperature_scale": {"f32": 0.1}}), FAMILY_TYPES),
    ("phi2", dict(arch="phi2", vocab="ggml-vocab-gpt-2.gguf", seed=22, rot_dims=32), FAMILY_TYPES),
    ("phi3", dict(arch="phi3", vocab="ggml-vocab-phi-3.gguf", seed=23, keys={
        "rope.scaling.original_context_length": {"u32": 2048}}), FAMILY_TYPES),
    # Phi-3.5 / Phi-4-mini style: partial rotation and LongRoPE factors, the
    # long set chosen because the context (4096) is above the original 1024.
    ("phi3-longrope", dict(arch="phi3", vocab="ggml-vocab-phi-3.gguf", seed=24, ctx=4096, rot_dims=32,
                           optional=["rope_factors_long", "rope_factors_short"], keys={
        "rope.scaling.original_context_length": {"u32": 1024}, "rope.scaling.attn_factor": {"f32": 1.19}}),
     ["F32", "Q4_K"]),
    ("qwen2-yarn", dict(arch="qwen2", vocab="ggml-vocab-qwen2.gguf", seed=25, rope_base=1e6, keys={
        "rope.scaling.type": {"str": "yarn"}, "rope.scaling.factor": {"f32": 4.0},
        "rope.scaling.original_context_length": {"u32": 256}}), ["F32"]),
    ("qwen3", dict(arch="qwen3", vocab="ggml-vocab-gpt-2.gguf", seed=26, head_dim=128, rope_base=1e6, eps=1e-6),
     FAMILY_TYPES),
    ("gemma", dict(arch="gemma", vocab="ggml-vocab-llama-spm.gguf", seed=27, head_dim=64, eps=1e-6), FAMILY_TYPES),
    ("gemma2", dict(arch="gemma2", vocab="ggml-vocab-llama-spm.gguf", seed=28, head_dim=64, eps=1e-6, keys={
        "attention.sliding_window": {"u32": 32}, "attn_logit_softcapping": {"f32": 5.0},
        "final_logit_softcapping": {"f32": 30.0}}), FAMILY_TYPES),
    ("gemma3", dict(arch="gemma3", vocab="ggml-vocab-llama-spm.gguf", seed=29, head_dim=64, eps=1e-6, tied=True,
                    rope_base=1e6, keys={
        "attention.sliding_window": {"u32": 32}, "attention.sliding_window_pattern": {"u32": 2},
        "rope.freq_base_swa": {"f32": 10000.0}, "rope.scaling.type": {"str": "linear"},
        "rope.scaling.factor": {"f32": 8.0}}), FAMILY_TYPES),
    # Mixtral layout: arch llama with experts.
    ("mixtral", dict(arch="llama", vocab="ggml-vocab-llama-spm.gguf", seed=32, ffn=256, keys={
        "expert_count": {"u32": 4}, "expert_used_count": {"u32": 2}}), FAMILY_TYPES),
    ("qwen3moe", dict(arch="qwen3moe", vocab="ggml-vocab-gpt-2.gguf", seed=33, head_dim=128, rope_base=1e6, eps=1e-6,
                      keys={"expert_count": {"u32": 8}, "expert_used_count": {"u32": 2},
                            "expert_feed_forward_length": {"u32": 256}}), FAMILY_TYPES),
    ("falcon", dict(arch="falcon", vocab="ggml-vocab-gpt-2.gguf", seed=30, kv_heads=1), FAMILY_TYPES),
    # Qwen3.5 hybrids: DeltaNet layers with gated attention every
    # full_attention_interval-th layer, a draft block after the trunk (loaded,
    # never run); value heads twice the key heads, or as many.
    ("qwen35", dict(arch="qwen35", vocab="ggml-vocab-qwen2.gguf", seed=34, layers=5, head_dim=64, rot_dims=16,
                    rope_base=1e7, eps=1e-6, keys=dict(QWEN35_KEYS, **{"nextn_predict_layers": {"u32": 1}})),
     FAMILY_TYPES),
    ("qwen35-equal-heads", dict(arch="qwen35", vocab="ggml-vocab-qwen2.gguf", seed=35, layers=4, head_dim=64,
                                rot_dims=16, rope_base=1e7, eps=1e-6, keys=dict(QWEN35_KEYS, **{
        "ssm.group_count": {"u32": 4}, "ssm.state_size": {"u32": 64}, "full_attention_interval": {"u32": 2}})),
     ["F32", "Q8_0"]),
    ("qwen35moe", dict(arch="qwen35moe", vocab="ggml-vocab-qwen2.gguf", seed=36, layers=5, head_dim=64, rot_dims=16,
                       rope_base=1e7, eps=1e-6, keys=dict(QWEN35_KEYS, **{
        "nextn_predict_layers": {"u32": 1}, "expert_count": {"u32": 8}, "expert_used_count": {"u32": 2},
        "expert_feed_forward_length": {"u32": 256}, "expert_shared_feed_forward_length": {"u32": 256}})),
     FAMILY_TYPES),
    # Experts with gate and up fused in one tensor.
    ("qwen35moe-fused", dict(arch="qwen35moe", vocab="ggml-vocab-qwen2.gguf", seed=37, layers=4, head_dim=64,
                             rot_dims=16, rope_base=1e7, eps=1e-6, optional=["ffn_gate_up_exps"], keys=dict(
        QWEN35_KEYS, **{"expert_count": {"u32": 8}, "expert_used_count": {"u32": 2},
                        "expert_feed_forward_length": {"u32": 256}, "expert_shared_feed_forward_length": {"u32": 256}})),
     ["F32"]),
    # Gemma 4: sliding layers (head 64, 2 KV heads, rotated over all 64 with
    # the _swa base) and a global layer (head 128, 1 KV head, rope_freqs
    # divisors); the final soft-cap is the default 30.
    ("gemma4", dict(arch="gemma4", vocab="ggml-vocab-llama-spm.gguf", seed=38, layers=4, head_dim=128,
                    rot_dims=128, rope_base=1e6, eps=1e-6, tied=True, keys=dict(GEMMA4_KEYS)), FAMILY_TYPES),
    # 26B-A4B style: softmax-routed experts (gate and up fused) beside the MLP.
    ("gemma4-moe", dict(arch="gemma4", vocab="ggml-vocab-llama-spm.gguf", seed=39, layers=4, head_dim=128,
                        rot_dims=128, rope_base=1e6, eps=1e-6, tied=True, ffn=256, optional=["ffn_gate_up_exps"],
                        keys=dict(GEMMA4_KEYS, **{"expert_count": {"u32": 4}, "expert_used_count": {"u32": 2},
                                                  "expert_feed_forward_length": {"u32": 256}})), FAMILY_TYPES),
    # E2B/E4B style: per-layer embeddings of width 32, the last three layers
    # reading the caches of layers 1 (sliding) and 2 (global), double-wide
    # feed-forward on those layers.
    ("gemma4-ple", dict(arch="gemma4", vocab="ggml-vocab-llama-spm.gguf", seed=40, layers=6, head_dim=128,
                        rot_dims=128, rope_base=1e6, eps=1e-6, tied=True, keys=dict(GEMMA4_KEYS, **{
        "attention.sliding_window_pattern": {"bools": [True, True, False, True, True, False]},
        "attention.head_count_kv": {"i32s": [2, 2, 1, 2, 2, 1]},
        "feed_forward_length": {"i32s": [512, 512, 512, 1024, 1024, 1024]},
        "attention.shared_kv_layers": {"u32": 3}, "embedding_length_per_layer_input": {"u32": 32}})),
     FAMILY_TYPES),
    # Falcon-40B style: a second norm feeds attention.
    ("falcon-40b", dict(arch="falcon", vocab="ggml-vocab-gpt-2.gguf", seed=31, optional=["attn_norm_2"]),
     ["F32", "Q8_0"]),
]

PARAGRAPH = (
    "The river bends twice before it reaches the old mill, and in spring the water rises "
    "high enough to turn the wheel again. Children from the village gather on the bridge "
    "to count the boats, while their grandparents argue about the weather, the price of "
    "bread in 1987, and whether the café on the corner still serves the best coffee. "
)
PROMPTS = [
    "Once upon a time",
    "The quick brown fox jumps over the lazy dog. 12345 + 678 = 13023; naïve café, 日本語 🙂!",
    # long enough for chunked prefill (> 1024 ids in every vocabulary)
    PARAGRAPH * 16,
]
# A fourth prompt per vocabulary is cut from the paragraph so that the context
# is exactly 513 ids (see exact_prompt).


def exact_prompt(oracle, model, tmp, n_ids):
    """A prefix of the repeated paragraph whose context (BOS included when the
    vocabulary adds one) is exactly n_ids long: the smallest chunked prefill."""
    words = (PARAGRAPH * 12).split(" ")
    texts = [" ".join(words[:k]) for k in range(1, len(words) + 1)]
    texts += [t + " a" * j for t in texts for j in (1, 2, 3)]
    jl = os.path.join(tmp, "texts.jsonl")
    with open(jl, "w", encoding="utf-8") as f:
        for t in texts:
            f.write(json.dumps(t) + "\n")
    out = json.loads(run([oracle, "tokenize", model, "--jsonl", jl]))
    for r in out["results"]:
        if r["n_tokens"] == n_ids:
            return texts[r["index"]]
    sys.exit("no prompt of exactly %d ids for %s" % (n_ids, model))


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr.decode(errors="replace")))
    return r.stdout


def golden(args, tmp, exact, name, prefix, model, path, spread=False):
    cases = []
    if prefix not in exact:
        exact[prefix] = exact_prompt(args.oracle, path, tmp, 513)
    for prompt in PROMPTS + [exact[prefix]]:
        pf = os.path.join(tmp, "prompt.txt")
        with open(pf, "w", encoding="utf-8") as f:
            f.write(prompt)
        out = json.loads(run([args.oracle, "generate", path, "--prompt-file", pf, "--n", str(STEPS),
                              "--kv", "f32", "--fa", "off", "--topk", str(TOPK), "--threads", "2",
                              "--ctx", str(model["ctx"])]))
        steps = [dict(margin=round(s["margin"], 6), top=[[i, round(l, 6)] for i, l in s["top"]])
                 for s in out["steps"]]
        if spread:
            # The reference's own spread: the same generation through its
            # flash-attention path. Where a mixture-of-experts router sits at
            # a near tie the two paths pick different experts and the logits
            # jump; the test allows that much more at those steps.
            other = json.loads(run([args.oracle, "generate", path, "--prompt-file", pf, "--n", str(STEPS),
                                    "--kv", "f32", "--fa", "on", "--topk", str(TOPK), "--threads", "2",
                                    "--ctx", str(model["ctx"])]))
            for i, (a, b) in enumerate(zip(out["steps"], other["steps"])):
                if out["ids"][:i] != other["ids"][:i]:
                    break
                theirs = dict(b["top"])
                d = max(abs(l - theirs[t]) if t in theirs else abs(l - b["top"][-1][1]) for t, l in a["top"])
                if d > 0.01:
                    steps[i]["spread"] = round(d, 4)
        cases.append(dict(prompt=prompt, prompt_ids=out["prompt_ids"], ids=out["ids"],
                          stop_reason=out["stop_reason"], steps=steps))
        print("%-22s %5d prompt ids, %2d generated (%s), min margin %.4f" % (
            name, len(out["prompt_ids"]), len(out["ids"]), out["stop_reason"],
            min((s["margin"] for s in steps), default=0)))
    doc = dict(model=model, steps=STEPS, cases=cases)
    with open(os.path.join(OUT_DIR, name + ".json"), "w", encoding="utf-8") as f:
        f.write(dump(doc))
    os.remove(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder with the fixture tools")
    ap.add_argument("--oracle", default=os.path.expanduser("~/.cache/quarn-oracle/bin/oracle"))
    ap.add_argument("--vocab-dir", default=os.path.join(os.path.dirname(ROOT), "shared", "vocab"))
    ap.add_argument("--only", default="", help="comma-separated fixture names")
    args = ap.parse_args()
    writer = os.path.join(args.build, "tools", "quarn-random-model")
    fixture_writer = os.path.join(args.build, "tools", "quarn-fixture-model")
    only = set(filter(None, args.only.split(",")))
    os.makedirs(OUT_DIR, exist_ok=True)
    exact = {}
    with tempfile.TemporaryDirectory(prefix="quarn-parity-") as tmp:
        for prefix, arch, vocab, seed in VOCABS:
            for t in TYPES:
                name = "%s-%s" % (prefix, t.lower())
                if only and name not in only:
                    continue
                model = dict(arch=arch, vocab=vocab, type=t, seed=seed, tied=False, **SHAPE)
                path = os.path.join(tmp, name + ".gguf")
                cmd = [writer, path, "--vocab", os.path.join(args.vocab_dir, vocab), "--arch", arch, "--type", t,
                       "--seed", str(seed)]
                for k in ("hidden", "layers", "heads", "ffn", "ctx"):
                    cmd += ["--" + k, str(SHAPE[k])]
                cmd += ["--kv-heads", str(SHAPE["kv_heads"])]
                run(cmd)
                golden(args, tmp, exact, name, prefix, model, path)
        for prefix, block, types in FAMILIES:
            for t in types:
                name = "%s-%s" % (prefix, t.lower())
                if only and name not in only and prefix not in only:
                    continue
                model = dict(writer="fixture", **SHAPE)
                model.update(block)
                model["type"] = t
                path = os.path.join(tmp, name + ".gguf")
                spec = os.path.join(tmp, "model.json")
                with open(spec, "w", encoding="utf-8") as f:
                    json.dump(model, f)
                run([fixture_writer, path, spec, args.vocab_dir])
                golden(args, tmp, exact, name, prefix, model, path, spread=model.get("keys", {}).get(
                    "expert_count") is not None)


def dump(doc):
    """JSON with one step per line: small diffs, still easy to read."""
    lines = ["{", '  "model": %s,' % json.dumps(doc["model"], ensure_ascii=False),
             '  "steps": %d,' % doc["steps"], '  "cases": [']
    for ci, c in enumerate(doc["cases"]):
        lines.append("    {")
        lines.append('      "prompt": %s,' % json.dumps(c["prompt"], ensure_ascii=False))
        lines.append('      "prompt_ids": %s,' % json.dumps(c["prompt_ids"]))
        lines.append('      "ids": %s,' % json.dumps(c["ids"]))
        lines.append('      "stop_reason": %s,' % json.dumps(c["stop_reason"]))
        lines.append('      "steps": [')
        for si, s in enumerate(c["steps"]):
            lines.append("        %s%s" % (json.dumps(s), "," if si + 1 < len(c["steps"]) else ""))
        lines.append("      ]")
        lines.append("    }%s" % ("," if ci + 1 < len(doc["cases"]) else ""))
    lines.append("  ]")
    lines.append("}")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()

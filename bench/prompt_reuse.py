#!/usr/bin/python3
"""Prompt reuse: time to first token of a call that shares a long prefix with
the previous call, beside the time to first token of a short fresh prompt.

    /usr/bin/python3 bench/prompt_reuse.py [--build build] [--reps 5]

Writes a random-weight llama model (hidden 512, 8 layers, the SentencePiece
vocabulary of ../shared/vocab) into a temporary folder, then per repetition:
  short  -- a fresh engine state (reset), a 10-token prompt, one token;
  reused -- a call whose prompt is a 1,000-token text, then a second call with
            that text plus about 10 more tokens: its time to first token.
Prints the medians and their ratio (reused / short); the engine prefills only
the new tokens of the second call, so the ratio should stay near 1.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import quarn  # noqa: E402

    vocab = os.path.join(os.path.dirname(ROOT), "shared", "vocab", "ggml-vocab-llama-spm.gguf")
    with tempfile.TemporaryDirectory() as tmp:
        model = os.path.join(tmp, "model.gguf")
        subprocess.run([os.path.join(args.build, "tools", "quarn-random-model"), model, "--vocab", vocab,
                        "--type", "Q8_0", "--hidden", "512", "--layers", "8", "--heads", "8", "--kv-heads", "4",
                        "--ffn", "1536", "--ctx", "4096"], check=True)
        e = quarn.Engine.from_gguf(model, verbose=False)
        cfg = quarn.GenerateConfig(temperature=0.0, max_tokens=1)
        words = ("the river bends twice before it reaches the old mill and in spring the water rises "
                 "high enough to turn the wheel again ").split()
        text = ""
        i = 0
        while len(e.tokenize(text)) < 1000:
            text += words[i % len(words)] + " "
            i += 1
        short = "a short prompt of about ten tokens"
        tail = " and then the children count the boats again"
        short_ms, reused_ms, reused_n = [], [], 0
        e.generate(short, cfg)  # warm-up
        for _ in range(args.reps):
            e.reset()
            e.generate(short, cfg)
            short_ms.append(e.metrics().time_to_first_token_ms)
            e.reset()
            e.generate(text, cfg)
            e.generate(text + tail, cfg)
            reused_ms.append(e.metrics().time_to_first_token_ms)
            reused_n = e.metrics().reused_tokens
        s, r = statistics.median(short_ms), statistics.median(reused_ms)
        print("prompt of %d tokens: first token after %.1f ms" % (len(e.tokenize(short)), s))
        print("prompt of %d tokens, %d reused from the previous call: first token after %.1f ms" % (
            len(e.tokenize(text + tail)), reused_n, r))
        print("ratio %.2f" % (r / s))


if __name__ == "__main__":
    main()

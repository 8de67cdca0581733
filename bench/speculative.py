#!/usr/bin/python3
"""Speculative decoding (prompt lookup) on against off: tokens per second and
the share of drafts the model accepted.

    /usr/bin/python3 bench/speculative.py [--build build] [--reps 3] [--model FILE ...]

Tasks:
  loop  the bundled model's 200-token greedy continuation of "Once upon a
        time" (its greedy text falls into a loop, which the drafts follow);
  echo  a passage followed by the instruction to repeat it and the passage's
        first word, 150 tokens, on each --model given (a model that copies
        its prompt: a trained chat model, or the copying model that
        bench/copying_model.py makes in the 1.1B bench model's shape);
  free  a prompt with nothing to copy, 150 tokens, on each --model (drafts
        should back off and cost nothing).
Both runs are greedy, so their texts must be identical; the script checks
that. Rates are the engine's own decode rate (tokens after the first over
the time since the first), medians over the repetitions, runs alternating.
"""
import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUNDLED = os.path.join(ROOT, "python", "quarn", "models", "default.gguf")
PASSAGE = ("The harbour was quiet in the early morning. Fishing boats rocked against the pier, "
           "gulls circled over the market, and the smell of salt and tar hung in the cold air. "
           "An old man mended his nets by the lighthouse while the first ferry left for the islands.")
FREE = "Write a short story about a lighthouse keeper who finds a message in a bottle."


def median(v):
    v = sorted(v)
    n = len(v)
    return 0.0 if n == 0 else (v[n // 2] if n % 2 else 0.5 * (v[n // 2 - 1] + v[n // 2]))


def measure(quarn, path, prompt, n, reps):
    eng = quarn.Engine.from_gguf(path, temperature=0.0, repetition_penalty=1.0, verbose=False)
    rates = {False: [], True: []}
    texts = {}
    drafted = accepted = 0
    for _ in range(reps):
        for spec in (False, True):
            cfg = quarn.GenerateConfig(max_tokens=n, temperature=0.0, repetition_penalty=1.0, speculative=spec)
            # From an empty cache: a reused prompt prefix recomputes the
            # prompt's last position in a one-token step, whose bits need not
            # be a fresh prefill's, and the texts could part at a near tie.
            eng.reset()
            text = eng.generate(prompt, cfg)
            m = eng.metrics()
            rates[spec].append(m.tokens_per_second)
            if spec:
                drafted += m.drafted_tokens
                accepted += m.accepted_tokens
            if texts.setdefault(spec, text) != text:
                sys.exit("a greedy run changed its text between repetitions")
    if texts[False] != texts[True]:
        sys.exit("speculation changed the greedy text")
    off, on = median(rates[False]), median(rates[True])
    return off, on, drafted, accepted


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--model", action="append", default=[], help="further model files for the echo task")
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import quarn

    tasks = [("loop", BUNDLED, "Once upon a time", 200)]
    for m in args.model:
        tasks.append(("echo", m, "Repeat this text word for word.\n\n" + PASSAGE + "\n\nRepeated text:\n\n" +
                      PASSAGE.split()[0], 150))
        tasks.append(("free", m, FREE, 150))
    print("%-6s %-28s %9s %9s %7s %8s" % ("task", "model", "off tok/s", "on tok/s", "ratio", "accepted"))
    for name, path, prompt, n in tasks:
        off, on, drafted, accepted = measure(quarn, path, prompt, n, args.reps)
        rate = 100.0 * accepted / drafted if drafted else 0.0
        print("%-6s %-28s %9.1f %9.1f %6.2fx %7.1f%%" % (name, os.path.basename(path)[:28], off, on,
                                                       on / off if off else 0.0, rate))


if __name__ == "__main__":
    main()

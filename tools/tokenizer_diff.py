#!/usr/bin/env python3
"""Differential run of quarn's tokenizer against the reference runner.

For every vocabulary file given (default: the reference's ggml-vocab-*.gguf
files and those of ../shared/vocab), and for variants of one base vocabulary
relabelled with other tokenizer.ggml.pre names, the same texts are encoded by
`oracle tokenize` and by `quarn-tokenize` under the four flag sets
(BOS/EOS added or not, special-token texts parsed or not), and the ids are
compared. The texts: every vocabulary's test inputs (.inp files), generated
strings (words in many scripts, numbers, whitespace runs, CJK, emoji, code,
punctuation, random code points, the vocabulary's own special-token texts),
every pair and random short strings over an alphabet with members of each
character class, and a few byte strings that are not valid UTF-8.

  tools/tokenizer_diff.py [--build build] [--count 600] [--seed 1] [--vocab NAME ...]
                          [--pre NAME ...] [--base deepseek-llm] [--show 5] [--pieces N]

With --pieces N it checks the pre-tokenizers alone: for N texts per name,
quarn's pieces are compared with the reference's through a vocabulary made
for each text, whose merges turn every piece quarn found into one token and
join two neighbouring pieces only if the reference keeps them together (a
single extra merge per pair); the reference's ids then show its pieces.

Exit status 1 when any text differs. Environment: ORACLE (the reference
runner, default ~/.cache/quarn-oracle/bin/oracle), QUARN_SHARED_DIR.
"""

import argparse
import glob
import io
import json
import os
import pathlib
import random
import struct
import subprocess
import sys
import tempfile
import unicodedata

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOME = pathlib.Path.home()
ORACLE = os.environ.get("ORACLE", str(HOME / ".cache/quarn-oracle/bin/oracle"))
REF_MODELS = HOME / ".cache/quarn-oracle/llama-src/models"
SHARED = pathlib.Path(os.environ.get("QUARN_SHARED_DIR", ROOT.parent / "shared"))

FLAG_SETS = [
    ("bos", []),
    ("no-bos", ["--no-bos"]),
    ("bos+special", ["--parse-special"]),
    ("no-bos+special", ["--no-bos", "--parse-special"]),
]

# Tokenizer kinds the engine has (tokenizer.ggml.model); encoder vocabularies
# (bert, t5) are not decoder-LLM tokenizers.
KINDS = {"gpt2", "llama", "gemma4"}

# Pre-tokenizer names tried on relabelled copies of the base vocabulary:
# every name quarn knows (src/tokenizer/pretokenizer.cpp).
EXTRA_PRE = [
    "llama3", "llama-v3", "llama-bpe", "falcon3", "falcon-h1", "pixtral", "midm-2.0", "lfm2", "jina-v5-nano",
    "dbrx", "smaug-bpe", "chatglm-bpe", "glm4", "qwen2", "deepseek-r1-qwen", "kormo", "f2llmv2", "megrez",
    "stablelm2", "hunyuan", "solar-open", "grok-2", "bailingmoe", "bailingmoe2", "llada-moe", "poro-chat",
    "bloom", "gpt3-finnish", "viking", "chameleon", "superbpe", "tiny_aya", "kimi-k2", "seed-coder",
    "qwen35", "tekken", "gpt-4o", "llama4", "kanana2", "talkie", "minimax-m2", "falcon", "starcoder",
    "refact", "command-r", "smollm", "codeshell", "exaone", "minerva-7b", "mellum2", "deepseek-llm",
    "deepseek-coder", "deepseek-v3", "hunyuan-dense", "joyai-llm", "gpt-2", "phi-2", "jina-es", "jina-de",
    "jina-v2-es", "jina-v2-de", "gigachat", "a.x-4.0", "mellum", "modern-bert", "exaone4", "mpt", "olmo",
    "jais", "trillion", "granite-docling", "jina-v1-en", "jina-v2-code", "roberta-bpe", "default",
]


# ---- GGUF metadata (vocabulary files carry no tensors) ----

SCALAR = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}


def read_gguf(path):
    """(version, [(key, type, value)], tensor count, raw bytes after the metadata)."""
    data = pathlib.Path(path).read_bytes()
    b = io.BytesIO(data)

    def rd(fmt):
        return struct.unpack("<" + fmt, b.read(struct.calcsize("<" + fmt)))[0]

    def string():
        return b.read(rd("Q"))

    def value(t):
        if t == 8:
            return string()
        if t == 9:
            et, n = rd("I"), rd("Q")
            return (et, [value(et) for _ in range(n)])
        return rd(SCALAR[t])

    if b.read(4) != b"GGUF":
        raise ValueError(f"{path}: not a GGUF file")
    version, n_tensors, n_kv = rd("I"), rd("Q"), rd("Q")
    kvs = []
    for _ in range(n_kv):
        key = string().decode()
        t = rd("I")
        kvs.append((key, t, value(t)))
    return version, kvs, n_tensors, data[b.tell():]


def write_gguf(path, version, kvs):
    out = io.BytesIO()

    def wr(fmt, v):
        out.write(struct.pack("<" + fmt, v))

    def string(s):
        wr("Q", len(s))
        out.write(s)

    def value(t, v):
        if t == 8:
            string(v)
        elif t == 9:
            et, items = v
            wr("I", et)
            wr("Q", len(items))
            for x in items:
                value(et, x)
        else:
            wr(SCALAR[t], v)

    out.write(b"GGUF")
    wr("I", version)
    wr("Q", 0)
    wr("Q", len(kvs))
    for key, t, v in kvs:
        string(key.encode())
        wr("I", t)
        value(t, v)
    out.write(b"\0" * (-out.tell() % 32))
    pathlib.Path(path).write_bytes(out.getvalue())


def meta(path):
    return {k: v for k, _, v in read_gguf(path)[1]}


def relabel(base, pre, out):
    """A copy of `base` whose tokenizer.ggml.pre is `pre`, without an
    add_bos_token key (so the name's own default applies)."""
    version, kvs, n_tensors, _ = read_gguf(base)
    assert n_tensors == 0, "relabelling needs a vocabulary-only file"
    kvs = [kv for kv in kvs if kv[0] not in ("tokenizer.ggml.pre", "tokenizer.ggml.add_bos_token")]
    kvs.append(("tokenizer.ggml.pre", 8, pre.encode()))
    write_gguf(out, version, kvs)


# ---- texts ----

WORDS = ("the of and to in is it you that he was for on are with as I his they be at one have this from "
         "or had by hot word but what some we can out other were all there when up use your how said an "
         "each she which do their time if will way about many then them write would like so these her long "
         "make thing see him two has look more day could go come did number sound no most people my over "
         "Hello World HELLO McDonald iPhone eBay OpenAI JSON XMLHttpRequest snake_case camelCase CONST_VALUE "
         "café naïve Zürich façade résumé Ångström straße ÉCOLE déjà-vu jalapeño São Paulo Kraków Dvořák "
         "Ελληνικά λόγος ΑΘΗΝΑ Привет мир ПРИВЕТ Україна Здравствуйте Ђорђе "
         "مرحبا العربية שלום עברית नमस्ते हिन्दी বাংলা தமிழ் ಕನ್ನಡ สวัสดี ภาษาไทย ພາສາລາວ "
         "안녕하세요 한국어 こんにちは カタカナ ｶﾀｶﾅ ひらがな 日本語 你好 世界 中文 漢字 繁體字 "
         "Tiếng Việt ngữ ǅemal ǈubljana ﬁnance ﬂow ſtreet ꜱᴍᴀʟʟ ᵃᵇᶜ Ⓐⓑ "
         "e\u0301 a\u0308 n\u0303o \u0915\u093f \u0e01\u0e34 \u1100\u1161\u11a8 z\u0335a\u0336l\u0337g\u0338o").split()
CONTRACTIONS = ["'s", "'t", "'re", "'ve", "'m", "'ll", "'d", "'S", "'T", "'RE", "'Ve", "'M", "'LL", "'D",
                "n't", "'", "''", "'x", "’s", "’ll"]
NUMBERS = ["0", "7", "42", "123", "1234", "12345", "123456", "1234567", "3.14159", "1,234,567", "-17",
           "+3", "1e10", "0x1F", "007", "2024-01-31", "12:30:45", "99%", "$100", "€5", "1/2", "10^6",
           "١٢٣", "٤٥٦٧", "०१२३", "০১২", "๑๒๓", "１２３", "１２３４５", "½", "¾", "²", "³", "¹⁰", "₂",
           "Ⅻ", "ⅷ", "①", "⑩", "〇", "一二三", "𝟙𝟚𝟛", "፩", "𐒠"]
SPACES = [" ", "  ", "   ", "    ", "\t", "\t\t", "\n", "\n\n", "\n\n\n", "\r\n", "\r", " \n", "\n ",
          " \t ", "\u00a0", "\u3000", "\u2028", "\u2029", "\u2009", "\u200b", "\v", "\f", "\u0085",
          "\u1680", "\u202f", " \u00a0 ", "\n\t", "\t\n", "\r\n\r\n", "        "]
PUNCT = list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~") + [
    "...", "!!!", "?!", "--", "---", "***", "```", "//", "/*", "*/", "->", "=>", "::", "&&", "||",
    "<=", ">=", "!=", "==", "===", "()", "[]", "{}", "<>", "“", "”", "‘", "’", "…", "—", "–", "·",
    "、", "。", "，", "！", "？", "：", "；", "「", "」", "『", "』", "【", "】", "《", "》", "（", "）",
    "«", "»", "¿", "¡", "§", "¶", "†", "‡", "•", "‰", "′", "″", "‹", "›", "„", "‚", "¦", "¨", "¯",
    "!-", "~~", "／", "＼", "～", "＠", "＃", "＄", "％", "＾", "＆", "＊", "－", "＋", "＝", "｜",
    "‐", "‑", "‒", "⁇", "※", "〃", "〜", "゠", "・", "ー", "ｰ", "･",
]
SYMBOLS = ["$", "€", "£", "¥", "₹", "₩", "©", "®", "™", "°", "±", "×", "÷", "∑", "√", "∞", "≈", "≠",
           "≤", "≥", "→", "←", "↑", "⇒", "♥", "★", "✓", "✗", "☃", "♪", "⌘", "⚡", "☺", "∀", "∃",
           "∈", "∂", "∫", "µ", "Ω", "℃", "№", "℗", "⅓", "^", "`", "|", "~", "+", "<", "=", ">",
           "¬", "¤", "¢", "¦", "˘", "˙", "¸", "´", "˜", "˚", "\u0300", "\u20dd", "\u0489"]
EMOJI = ["😀", "😂", "🤖", "🎉", "👍", "👍🏽", "👨‍👩‍👧", "👩🏾‍💻", "🇫🇷", "🇯🇵", "❤️", "❤", "✌️",
         "🏳️‍🌈", "1️⃣", "#️⃣", "🦙", "🐍", "🔥🔥", "😀😃😄", "🙂\u200d", "©️", "™️", "🀄", "🃏", "🂡"]
CODE = [
    "def foo(x):\n    return x**2\n",
    "int main(void) {\n\treturn 0;\n}\n",
    "for (int i = 0; i < n; ++i) { sum += a[i]; }",
    "<div class=\"a\" id='b'>text</div>",
    "{\"key\": [1, 2, 3], \"nested\": {\"x\": null, \"y\": true}}",
    "SELECT * FROM users WHERE id = 42;",
    "x += 1  # increment\n",
    "if (a && b || !c) {\n    throw new Error(\"bad\");\n}",
    "const f = (a, b) => a ?? b;",
    "#include <stdio.h>\n#define MAX(a,b) ((a)>(b)?(a):(b))",
    "fn main() -> Result<(), Box<dyn Error>> { Ok(()) }",
    "    pass\n\n\n    # TODO: fix\n",
    "$ ls -la | grep '^d' > /tmp/out.txt 2>&1",
    "print(f\"{name!r:>10}\")",
    "let x: Vec<u8> = vec![0xFF; 16];",
    "a[i][j] = b[j][i] * 2.5e-3;",
    "// comment\n/* block */\n",
    "https://example.com/path?q=1&r=two#frag",
    "user@example.org",
    "C:\\Users\\name\\file.txt",
    "@decorator\nclass A(B, metaclass=M):\n\t...",
    "\\begin{equation} x^2 + y^2 = z^2 \\end{equation}",
    "```python\nprint('hi')\n```",
    "<|im_start|>user\nhello<|im_end|>",
    "<s>[INST] hi [/INST]</s>",
    "<think>\n\n</think>\n\n",
    "<sentinel:12>", "IMGIMGABCZ", "IMGIMGAAAAAZ",
]
# Blocks to draw single code points from (start, end).
BLOCKS = [(0x20, 0x7E), (0xA0, 0x24F), (0x250, 0x2FF), (0x300, 0x36F), (0x370, 0x3FF), (0x400, 0x4FF),
          (0x530, 0x58F), (0x590, 0x5FF), (0x600, 0x6FF), (0x900, 0x97F), (0x980, 0x9FF), (0xE00, 0xE7F),
          (0x1100, 0x11FF), (0x1E00, 0x1EFF), (0x1F00, 0x1FFF), (0x2000, 0x206F), (0x2070, 0x209F),
          (0x20A0, 0x20CF), (0x2100, 0x214F), (0x2150, 0x218F), (0x2190, 0x21FF), (0x2200, 0x22FF),
          (0x2460, 0x24FF), (0x2500, 0x257F), (0x2600, 0x26FF), (0x2700, 0x27BF), (0x3000, 0x303F),
          (0x3040, 0x309F), (0x30A0, 0x30FF), (0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xAC00, 0xD7A3),
          (0xF900, 0xFAFF), (0xFE30, 0xFE4F), (0xFF00, 0xFFEF), (0x10000, 0x1007F), (0x1D400, 0x1D7FF),
          (0x1F300, 0x1F5FF), (0x1F600, 0x1F64F), (0x1F900, 0x1F9FF), (0x20000, 0x2A6DF),
          # blocks with characters added in Unicode 15.0 and 15.1, and U+180E
          (0x0C80, 0x0CFF), (0x0E80, 0x0EFF), (0x1800, 0x18AF), (0x2FF0, 0x2FFF), (0x31C0, 0x31EF),
          (0x11F00, 0x11F5F), (0x13430, 0x1345F), (0x1D2C0, 0x1D2DF), (0x1E030, 0x1E08F),
          (0x1E4D0, 0x1E4FF), (0x1FA70, 0x1FAFF), (0x2EBF0, 0x2EE5D), (0x31350, 0x323AF)]


# One or two members of each class the pre-tokenizers tell apart; every pair
# of them is a text, and so are random short strings over them.
ALPHABET = ["a", "Z", "s", "t", "re", "LL", "'", "\u2019", "\u00e9", "\u00c9", "\u00df", "\u03b1", "\u0436",
            "\u0561", "\u01c5", "\u0301", "\u0902", "\u0e34", "1", "7", "\u0663", "\u00bd", "\u00b2", "\u2163",
            " ", "\t", "\n", "\r", "\x0b", "\u3000", "\u00a0", "\u2028", "\u0085", "\u2009", "\u200b",
            "\u180e", "!", ".", "$", "+", "|", "`", "~", "^", '"', "<", "/", "\u2018", "\u3001", "\u3002",
            "\uff01", "\uff04", "\u2014", "\u00ab", "\u4e00", "\u4e01", "\u3042", "\u30a2", "\uff76",
            "\uac00", "\u1100", "\U0001f600", "\u00a9", "\u20ac", "\u2192", "\U00011f50", "\U00031350",
            "\x00"]


def alphabet_texts(rng, count):
    texts = [a + b for a in ALPHABET for b in ALPHABET]
    for _ in range(count):
        texts.append("".join(rng.choice(ALPHABET) for _ in range(rng.randint(3, 7))))
    return texts


def random_char(rng):
    """A code point from one of BLOCKS: assigned in this Python's Unicode
    tables, or now and then one that is not (assigned later, or never)."""
    for _ in range(100):
        lo, hi = rng.choice(BLOCKS)
        c = chr(rng.randint(lo, hi))
        cat = unicodedata.category(c)
        if cat not in ("Cn", "Cs", "Co") or (cat == "Cn" and rng.random() < 0.3):
            return c
    return "?"


def fragment(rng, specials):
    kind = rng.choices(["word", "contraction", "number", "space", "punct", "symbol", "emoji", "code",
                        "random", "special", "digits"],
                       [30, 6, 10, 14, 10, 5, 5, 4, 8, 3 if specials else 0, 3])[0]
    if kind == "word":
        w = rng.choice(WORDS)
        r = rng.random()
        return w.upper() if r < 0.1 else w.capitalize() if r < 0.25 else w
    if kind == "contraction":
        return rng.choice(WORDS) + rng.choice(CONTRACTIONS)
    if kind == "number":
        return rng.choice(NUMBERS)
    if kind == "digits":
        return "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 14)))
    if kind == "space":
        return rng.choice(SPACES)
    if kind == "punct":
        return "".join(rng.choice(PUNCT) for _ in range(rng.randint(1, 3)))
    if kind == "symbol":
        return rng.choice(SYMBOLS)
    if kind == "emoji":
        return rng.choice(EMOJI)
    if kind == "code":
        return rng.choice(CODE)
    if kind == "special":
        return rng.choice(specials)
    return "".join(random_char(rng) for _ in range(rng.randint(1, 4)))


def generated_texts(rng, count, specials):
    texts = []
    for _ in range(count):
        n = rng.randint(1, 14)
        parts = []
        for _ in range(n):
            parts.append(fragment(rng, specials))
            r = rng.random()
            if r < 0.5:
                parts.append(" ")
            elif r < 0.6:
                parts.append(rng.choice(SPACES))
        text = "".join(parts)
        if rng.random() < 0.3:
            text = text.strip(" ")
        texts.append(text)
    return texts


INVALID = [b"\xff", b"a\xc3", b"\xe2\x82", b"x\xf0\x9f\x98y", b"\xc0\xaf", b"\xed\xa0\x80z",
           b"ok \x80\x80 ok", b"\xf4\x90\x80\x80", b"caf\xc3\xa9\xe9 \xfe\xfd"]


def inp_texts():
    seen, out = set(), []
    for d in (REF_MODELS, SHARED / "vocab"):
        for f in sorted(glob.glob(str(d / "ggml-vocab-*.gguf.inp"))):
            raw = pathlib.Path(f).read_bytes().decode("utf-8")
            for t in raw.split("\n__ggml_vocab_test__\n"):
                if t not in seen:
                    seen.add(t)
                    out.append(t)
    return out


def special_texts(m):
    toks = m.get("tokenizer.ggml.tokens", (8, []))[1]
    types = m.get("tokenizer.ggml.token_type", (5, []))[1]
    out = [t.decode("utf-8", "replace") for t, ty in zip(toks, types) if ty in (2, 3, 4) and t]
    rng = random.Random(len(out))
    return rng.sample(out, min(len(out), 40))


# ---- pieces ----

def byte_symbols():
    out, nxt = [], 256
    for b in range(256):
        if 33 <= b <= 126 or 161 <= b <= 172 or 174 <= b <= 255:
            out.append(chr(b))
        else:
            out.append(chr(nxt))
            nxt += 1
    return out


SYM = byte_symbols()


def bpe(syms, ranks):
    """Byte-pair merging by rank, lowest first, leftmost on ties."""
    syms = list(syms)
    while len(syms) > 1:
        best = min(range(len(syms) - 1), key=lambda i: (ranks.get((syms[i], syms[i + 1]), 1 << 60), i))
        if (syms[best], syms[best + 1]) not in ranks:
            break
        syms[best:best + 2] = [syms[best] + syms[best + 1]]
    return syms


def piece_vocab(pre, pieces, path):
    """A byte-level vocabulary whose merges make each piece one token, and
    then join each two neighbours. The merges are added one at a time (the
    leftmost pair left in the first unfinished piece) and every piece is
    merged afresh after each, so a merge meant for one piece that also fits
    inside another is accounted for."""
    tokens = list(SYM)
    have, ranks, merges = set(tokens), {}, []

    def add(a, b):
        if (a, b) not in ranks:
            ranks[(a, b)] = len(merges)
            merges.append(a + " " + b)
            if a + b not in have:
                have.add(a + b)
                tokens.append(a + b)

    start = [[SYM[b] for b in p] for p in pieces]
    while True:
        done = [bpe(s, ranks) for s in start]
        todo = next((d for d in done if len(d) > 1), None)
        if todo is None:
            break
        add(todo[0], todo[1])
    ends = [d[0] for d in done]
    for a, b in zip(ends, ends[1:]):
        add(a, b)
    tokens.append("<|endoftext|>")
    n = len(tokens)
    write_gguf(path, 3, [
        ("general.architecture", 8, b"llama"), ("tokenizer.ggml.model", 8, b"gpt2"),
        ("tokenizer.ggml.pre", 8, pre.encode()),
        ("tokenizer.ggml.tokens", 9, (8, [t.encode() for t in tokens])),
        ("tokenizer.ggml.token_type", 9, (5, [1] * (n - 1) + [3])),
        ("tokenizer.ggml.merges", 9, (8, [m.encode() for m in merges])),
        ("tokenizer.ggml.bos_token_id", 4, n - 1), ("tokenizer.ggml.eos_token_id", 4, n - 1),
        ("tokenizer.ggml.add_bos_token", 7, False)])
    return [tokens.index(e) for e in ends]


def compare_pieces(pre, texts, tool, tmp, show):
    blobs = [t.encode("utf-8") for t in texts if t]
    path = os.path.join(tmp, "pieces.hex")
    with open(path, "w") as f:
        for b in blobs:
            f.write(b.hex() + "\n")
    r = subprocess.run([tool, "--pieces", pre, "--hex-lines", path], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    bad = 0
    for b, line in zip(blobs, r.stdout.split("\n")):
        pieces = [bytes.fromhex(h) for h in line.split()]
        want = piece_vocab(pre, pieces, os.path.join(tmp, "pieces.gguf"))
        text_path = os.path.join(tmp, "piece-text.bin")
        pathlib.Path(text_path).write_bytes(b)
        got = subprocess.run([ORACLE, "tokenize", os.path.join(tmp, "pieces.gguf"), "--file", text_path, "--no-bos"],
                             capture_output=True, text=True)
        ids = json.loads(got.stdout)["ids"] if got.returncode == 0 else None
        if ids != want:
            bad += 1
            if bad <= show:
                print(f"  {pre} {b.decode('utf-8', 'replace')!r}: quarn's pieces "
                      f"{[p.decode('utf-8', 'replace') for p in pieces]} are not the reference's")
    return len(blobs), bad


# ---- running both sides ----

def run_oracle(model, texts, flags, tmp):
    path = os.path.join(tmp, "texts.jsonl")
    with open(path, "w") as f:
        for t in texts:
            f.write(json.dumps(t) + "\n")
    r = subprocess.run([ORACLE, "tokenize", model, "--jsonl", path, *flags], capture_output=True, text=True)
    if r.returncode != 0:
        return None, r.stderr.strip().splitlines()[-1:] or ["failed"]
    res = json.loads(r.stdout)["results"]
    return [x.get("ids", ["error"]) for x in res], None


def run_oracle_bytes(model, data, flags, tmp):
    path = os.path.join(tmp, "text.bin")
    pathlib.Path(path).write_bytes(data)
    r = subprocess.run([ORACLE, "tokenize", model, "--file", path, *flags], capture_output=True, text=True,
                       env={**os.environ, "GGML_NO_BACKTRACE": "1"})
    return json.loads(r.stdout)["ids"] if r.returncode == 0 else ["error"]


def run_quarn(tool, model, blobs, flags, tmp):
    path = os.path.join(tmp, "texts.hex")
    with open(path, "w") as f:
        for b in blobs:
            f.write(b.hex() + "\n")
    r = subprocess.run([tool, model, "--hex-lines", path, *flags], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"quarn-tokenize failed on {model}: {r.stderr}")
    return [[int(x) for x in line.split()] for line in r.stdout.split("\n")[:len(blobs)]], r.stderr


def compare(name, model, texts, tool, tmp, show, invalid=True):
    rows = []
    for flag_name, flags in FLAG_SETS:
        want, err = run_oracle(model, texts, flags, tmp)
        if want is None:
            return None, err
        got, _ = run_quarn(tool, model, [t.encode("utf-8") for t in texts], flags, tmp)
        blobs = INVALID if invalid else []
        got_b, _ = run_quarn(tool, model, blobs, flags, tmp) if blobs else ([], "")
        want_b = [run_oracle_bytes(model, b, flags, tmp) for b in blobs]
        pairs = list(zip(texts, want, got)) + list(zip(blobs, want_b, got_b))
        # The reference refuses some inputs (it throws on bytes that decode
        # above U+10FFFF): those texts have no reference ids to compare.
        refused = sum(1 for _, w, _ in pairs if w == ["error"])
        bad = [(t, w, g) for t, w, g in pairs if w != g and w != ["error"]]
        rows.append((flag_name, len(pairs) - refused, len(bad)))
        for t, w, g in bad[:show]:
            print(f"  {name} [{flag_name}] {t!r}\n    reference {w}\n    quarn     {g}")
    return rows, None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--count", type=int, default=600, help="generated texts per vocabulary")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--vocab", nargs="*", help="vocabulary names (ggml-vocab-NAME.gguf); default all")
    ap.add_argument("--pre", nargs="*", help="pre-tokenizer names tried on the base vocabulary; default a list")
    ap.add_argument("--base", default="deepseek-llm", help="vocabulary relabelled with --pre names")
    ap.add_argument("--show", type=int, default=5, help="mismatches printed per vocabulary and flag set")
    ap.add_argument("--no-invalid", action="store_true", help="skip the invalid UTF-8 byte strings")
    ap.add_argument("--pieces", type=int, default=0, metavar="N",
                    help="compare the pieces of N texts per pre-tokenizer name (--pre) instead")
    args = ap.parse_args()

    tool = os.path.join(args.build, "tools", "quarn-tokenize")
    if not os.path.exists(tool):
        sys.exit(f"{tool} is not built (cmake --build {args.build} --target quarn-tokenize)")
    if not os.path.exists(ORACLE):
        sys.exit(f"reference runner not found: {ORACLE} (set ORACLE)")

    if args.pieces:
        total_bad = 0
        with tempfile.TemporaryDirectory() as tmp:
            for pre in (EXTRA_PRE if args.pre is None else args.pre):
                rng = random.Random(f"{args.seed}:{pre}:pieces")
                texts = generated_texts(rng, args.pieces // 2, []) + alphabet_texts(rng, 0)[:0]
                texts += ["".join(rng.choice(ALPHABET) for _ in range(rng.randint(2, 8)))
                          for _ in range(args.pieces - len(texts))]
                n, bad = compare_pieces(pre, texts, tool, tmp, args.show)
                total_bad += bad
                print(f"{pre:<16} {n} texts, {bad} with other pieces", flush=True)
        print(f"\ntotal: {total_bad}")
        return 1 if total_bad else 0

    files = {}
    for d in (SHARED / "vocab", REF_MODELS):
        for f in sorted(glob.glob(str(d / "ggml-vocab-*.gguf"))):
            files.setdefault(pathlib.Path(f).name[len("ggml-vocab-"):-len(".gguf")], f)
    names = args.vocab if args.vocab is not None else sorted(files)
    base_texts = inp_texts()
    total_bad = 0
    summary = []
    with tempfile.TemporaryDirectory() as tmp:
        jobs = []
        for name in names:
            if name not in files:
                print(f"{name}: no vocabulary file")
                continue
            jobs.append((name, files[name]))
        base = files.get(args.base)
        pres = EXTRA_PRE if args.pre is None else args.pre
        if base:
            for pre in pres:
                out = os.path.join(tmp, f"relabel-{pre}.gguf")
                relabel(base, pre, out)
                jobs.append((f"{args.base}@{pre}", out))
        for name, path in jobs:
            m = meta(path)
            kind = m.get("tokenizer.ggml.model", b"").decode()
            if kind not in KINDS:
                summary.append((name, "skipped", f"tokenizer.ggml.model '{kind}' is not a decoder-LLM tokenizer"))
                continue
            rng = random.Random(f"{args.seed}:{name}")
            specials = special_texts(m)
            texts = base_texts + generated_texts(rng, args.count, specials) + alphabet_texts(rng, args.count)
            rows, err = compare(name, path, texts, tool, tmp, args.show, not args.no_invalid)
            if rows is None:
                summary.append((name, "skipped", f"the reference does not load it: {' '.join(err)}"))
                continue
            for flag_name, n, bad in rows:
                total_bad += bad
                summary.append((name, flag_name, f"{n} texts, {bad} mismatches"))
            print(f"{name}: " + ", ".join(f"{f} {b}/{n}" for f, n, b in rows), flush=True)
    print("\nvocabulary                      flags            result")
    for name, flags, res in summary:
        print(f"{name:<31} {flags:<16} {res}")
    print(f"\ntotal mismatches: {total_bad}")
    return 1 if total_bad else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Train quarn's bundled default model and write it as a GGUF file.

The model is a small llama-architecture network (RMSNorm, RoPE, grouped-query
attention, SwiGLU) trained from scratch on the fortune-cookie collections that
Debian ships in the `fortunes` and `fortunes-min` packages (BSD licence; see
README.md beside this file). The tokenizer is a SentencePiece BPE model with
byte fallback, trained on the same text, laid out as llama vocabularies are:
<unk> 0, <s> 1, </s> 2, then the byte tokens <0x00>..<0xFF>, then the pieces.

Everything comes from Debian packages: /usr/bin/python3 with python3-torch,
python3-sentencepiece and python3-numpy.

Stages (each reads what the previous one wrote into WORK_DIR):

    prepare   corpus from the fortune files, SentencePiece tokenizer, token ids
    train     the model; loss curve to WORK_DIR/loss.tsv; checkpoint
    export    GGUF (Q8_0 matrices, F32 norms; --f32 for an all-F32 file)
    all       the three above in order

Typical use (about 35 minutes on one core):

    nice -n 10 /usr/bin/python3 tools/train/train_default_model.py all \
        --work-dir /tmp/quarn-train --out python/quarn/models/default.gguf
"""

import argparse
import io
import json
import math
import os
import random
import re
import struct
import sys
import time

import numpy as np

FORTUNE_DIR = "/usr/share/games/fortunes"

# Files of the Debian packages `fortunes` (all but `fortunes`) and `fortunes-min`
# (`fortunes`), all under the package's BSD licence. Left out on purpose:
# ascii-art (pictures, not prose), songs-poems, startrek, zippy and pratchett
# (mostly long extracts of lyrics, scripts, comics and novels), knghtbrd, linux,
# linuxcookie and perl (IRC logs and code), ethnic, drugs, politics and
# men-women (topics a demo model should not chatter about), translate-me (a
# dozen entries).
FORTUNE_FILES = [
    "art", "computers", "cookie", "debian", "definitions", "disclaimer",
    "education", "food", "fortunes", "goedel", "humorists", "kids", "law",
    "literature", "love", "magic", "medicine", "miscellaneous", "news",
    "paradoxum", "people", "pets", "platitudes", "riddles", "science",
    "sports", "tao", "wisdom", "work",
]

SEED = 1234
VAL_FRACTION = 0.02
MAX_DOC_CHARS = 1000

# Model and training hyper-parameters (the defaults are what shipped).
HP = dict(
    vocab_size=2048,
    dim=192,
    n_layers=4,
    n_heads=6,
    n_kv_heads=2,
    ffn_dim=512,
    norm_eps=1e-5,
    rope_theta=10000.0,
    ctx=512,           # context_length written into the file = training window
    seq_len=512,
    batch=4,
    steps=700,
    lr=3e-3,
    min_lr=3e-4,
    warmup=30,
    weight_decay=0.1,
    grad_clip=1.0,
)


# --------------------------------------------------------------------------------------
# Corpus


def clean_fortune(text):
    # Overstrike sequences (char, backspace, char) render as bold/underline on a
    # terminal; keep only the last character of each.
    while "\x08" in text:
        new = re.sub("[^\x08]\x08", "", text, count=1)
        if new == text:
            new = text.replace("\x08", "")
        text = new
    text = text.replace("\t", " ")
    text = " ".join(text.split())
    return text


def looks_like_prose(text):
    non_space = [c for c in text if not c.isspace()]
    if len(non_space) < 8:
        return False
    letters = sum(c.isalpha() for c in non_space)
    return letters / len(non_space) >= 0.6


def load_corpus():
    docs = []
    stats = {}
    for name in FORTUNE_FILES:
        path = os.path.join(FORTUNE_DIR, name)
        with open(path, "rb") as f:
            raw = f.read().decode("utf-8")
        kept = 0
        for entry in re.split(r"^%$", raw, flags=re.M):
            text = clean_fortune(entry)
            if not text or len(text) > MAX_DOC_CHARS or not looks_like_prose(text):
                continue
            docs.append(text)
            kept += 1
        stats[name] = kept
    return docs, stats


def split_docs(docs):
    order = list(range(len(docs)))
    random.Random(SEED).shuffle(order)
    n_val = max(1, int(len(docs) * VAL_FRACTION))
    val = [docs[i] for i in order[:n_val]]
    train = [docs[i] for i in order[n_val:]]
    return train, val


def train_tokenizer(train_docs, prefix, vocab_size):
    import sentencepiece as spm

    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(train_docs),
        model_prefix=prefix,
        model_type="bpe",
        vocab_size=vocab_size,
        character_coverage=0.9999,
        byte_fallback=True,
        split_digits=True,
        normalization_rule_name="identity",
        remove_extra_whitespaces=False,
        add_dummy_prefix=True,
        unk_id=0, bos_id=1, eos_id=2, pad_id=-1,
        max_sentence_length=8192,
        input_sentence_size=0,
        shuffle_input_sentence=False,
        num_threads=1,
        minloglevel=2,
    )


def encode_docs(sp, docs):
    out = []
    for ids in sp.encode(docs):
        out.append(1)
        out.extend(ids)
        out.append(2)
    return np.asarray(out, dtype=np.int16)


def cmd_prepare(args):
    import sentencepiece as spm

    t0 = time.time()
    os.makedirs(args.work_dir, exist_ok=True)
    docs, stats = load_corpus()
    train, val = split_docs(docs)
    with open(os.path.join(args.work_dir, "corpus.txt"), "w", encoding="utf-8") as f:
        for d in docs:
            f.write(d + "\n")
    prefix = os.path.join(args.work_dir, "tokenizer")
    train_tokenizer(train, prefix, HP["vocab_size"])
    sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
    assert sp.get_piece_size() == HP["vocab_size"]
    assert [sp.id_to_piece(i) for i in range(4)] == ["<unk>", "<s>", "</s>", "<0x00>"]
    assert sp.id_to_piece(258) == "<0xFF>"
    tr = encode_docs(sp, train)
    va = encode_docs(sp, val)
    np.save(os.path.join(args.work_dir, "train_ids.npy"), tr)
    np.save(os.path.join(args.work_dir, "val_ids.npy"), va)
    chars = sum(len(d) for d in docs)
    info = dict(files=stats, docs=len(docs), train_docs=len(train), val_docs=len(val),
                chars=chars, train_tokens=int(tr.size), val_tokens=int(va.size),
                seconds=round(time.time() - t0, 1))
    with open(os.path.join(args.work_dir, "prepare.json"), "w") as f:
        json.dump(info, f, indent=1)
    print(json.dumps({k: v for k, v in info.items() if k != "files"}), flush=True)


# --------------------------------------------------------------------------------------
# Model (Hugging Face llama layout: Q/K heads in split-halves RoPE order)


def build_model(hp):
    import torch
    import torch.nn as nn
    import torch.nn.functional as F

    class RMSNorm(nn.Module):
        def __init__(self, dim, eps):
            super().__init__()
            self.eps = eps
            self.weight = nn.Parameter(torch.ones(dim))

        def forward(self, x):
            return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps) * self.weight

    def rotate_half(x):
        h = x.shape[-1] // 2
        return torch.cat((-x[..., h:], x[..., :h]), dim=-1)

    class Attention(nn.Module):
        def __init__(self):
            super().__init__()
            d, H, Hkv = hp["dim"], hp["n_heads"], hp["n_kv_heads"]
            self.H, self.Hkv, self.hd = H, Hkv, d // H
            self.q_proj = nn.Linear(d, H * self.hd, bias=False)
            self.k_proj = nn.Linear(d, Hkv * self.hd, bias=False)
            self.v_proj = nn.Linear(d, Hkv * self.hd, bias=False)
            self.o_proj = nn.Linear(H * self.hd, d, bias=False)

        def forward(self, x, cos, sin, mask):
            B, T, _ = x.shape
            q = self.q_proj(x).view(B, T, self.H, self.hd).transpose(1, 2)
            k = self.k_proj(x).view(B, T, self.Hkv, self.hd).transpose(1, 2)
            v = self.v_proj(x).view(B, T, self.Hkv, self.hd).transpose(1, 2)
            q = q * cos + rotate_half(q) * sin
            k = k * cos + rotate_half(k) * sin
            g = self.H // self.Hkv
            k = k.repeat_interleave(g, dim=1)
            v = v.repeat_interleave(g, dim=1)
            att = (q @ k.transpose(-1, -2)) * (1.0 / math.sqrt(self.hd))
            att = att.masked_fill(mask[:T, :T], float("-inf"))
            att = F.softmax(att, dim=-1)
            y = (att @ v).transpose(1, 2).reshape(B, T, self.H * self.hd)
            return self.o_proj(y)

    class MLP(nn.Module):
        def __init__(self):
            super().__init__()
            d, f = hp["dim"], hp["ffn_dim"]
            self.gate_proj = nn.Linear(d, f, bias=False)
            self.up_proj = nn.Linear(d, f, bias=False)
            self.down_proj = nn.Linear(f, d, bias=False)

        def forward(self, x):
            return self.down_proj(F.silu(self.gate_proj(x)) * self.up_proj(x))

    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            self.input_layernorm = RMSNorm(hp["dim"], hp["norm_eps"])
            self.self_attn = Attention()
            self.post_attention_layernorm = RMSNorm(hp["dim"], hp["norm_eps"])
            self.mlp = MLP()

        def forward(self, x, cos, sin, mask):
            x = x + self.self_attn(self.input_layernorm(x), cos, sin, mask)
            return x + self.mlp(self.post_attention_layernorm(x))

    class Llama(nn.Module):
        def __init__(self):
            super().__init__()
            self.embed_tokens = nn.Embedding(hp["vocab_size"], hp["dim"])
            self.layers = nn.ModuleList([Block() for _ in range(hp["n_layers"])])
            self.norm = RMSNorm(hp["dim"], hp["norm_eps"])
            self.lm_head = nn.Linear(hp["dim"], hp["vocab_size"], bias=False)
            hd = hp["dim"] // hp["n_heads"]
            inv = 1.0 / (hp["rope_theta"] ** (torch.arange(0, hd, 2, dtype=torch.float64) / hd))
            pos = torch.arange(hp["ctx"], dtype=torch.float64)
            ang = torch.outer(pos, inv)
            ang = torch.cat((ang, ang), dim=-1)
            self.register_buffer("cos", ang.cos().float(), persistent=False)
            self.register_buffer("sin", ang.sin().float(), persistent=False)
            mask = torch.ones(hp["ctx"], hp["ctx"], dtype=torch.bool).triu(1)
            self.register_buffer("mask", mask, persistent=False)
            self.apply(self._init)
            std = 0.02 / math.sqrt(2 * hp["n_layers"])
            for name, p in self.named_parameters():
                if name.endswith("o_proj.weight") or name.endswith("down_proj.weight"):
                    nn.init.normal_(p, mean=0.0, std=std)

        @staticmethod
        def _init(m):
            if isinstance(m, (nn.Linear, nn.Embedding)):
                nn.init.normal_(m.weight, mean=0.0, std=0.02)

        def forward(self, idx):
            T = idx.shape[1]
            x = self.embed_tokens(idx)
            cos, sin = self.cos[:T], self.sin[:T]
            for layer in self.layers:
                x = layer(x, cos, sin, self.mask)
            return self.lm_head(self.norm(x))

    return Llama()


def lr_at(step, hp):
    if step < hp["warmup"]:
        return hp["lr"] * (step + 1) / hp["warmup"]
    t = (step - hp["warmup"]) / max(1, hp["steps"] - hp["warmup"])
    return hp["min_lr"] + 0.5 * (hp["lr"] - hp["min_lr"]) * (1 + math.cos(math.pi * min(1.0, t)))


def cmd_train(args):
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(1)
    torch.manual_seed(SEED)
    torch.use_deterministic_algorithms(True)
    hp = dict(HP)
    if args.steps:
        hp["steps"] = args.steps
    train = torch.from_numpy(np.load(os.path.join(args.work_dir, "train_ids.npy")).astype(np.int64))
    val = torch.from_numpy(np.load(os.path.join(args.work_dir, "val_ids.npy")).astype(np.int64))
    model = build_model(hp)
    n_params = sum(p.numel() for p in model.parameters())
    decay = [p for n, p in model.named_parameters() if p.dim() >= 2]
    no_decay = [p for n, p in model.named_parameters() if p.dim() < 2]
    opt = torch.optim.AdamW([
        {"params": decay, "weight_decay": hp["weight_decay"]},
        {"params": no_decay, "weight_decay": 0.0},
    ], lr=hp["lr"], betas=(0.9, 0.95), eps=1e-8)
    gen = torch.Generator().manual_seed(SEED)
    T, B = hp["seq_len"], hp["batch"]

    def batch_from(data, g):
        ix = torch.randint(0, data.numel() - T - 1, (B,), generator=g)
        x = torch.stack([data[i:i + T] for i in ix])
        y = torch.stack([data[i + 1:i + T + 1] for i in ix])
        return x, y

    @torch.no_grad()
    def val_loss():
        model.eval()
        losses = []
        for s in range(0, val.numel() - T - 1, T):
            x = val[s:s + T].unsqueeze(0)
            y = val[s + 1:s + T + 1].unsqueeze(0)
            losses.append(F.cross_entropy(model(x).view(-1, hp["vocab_size"]), y.view(-1)).item())
        model.train()
        return sum(losses) / len(losses)

    ck_path = os.path.join(args.work_dir, "model.pt")
    log_path = os.path.join(args.work_dir, "loss.tsv")
    start, elapsed0, ema = 0, 0.0, None
    if args.resume and os.path.exists(ck_path):
        ck = torch.load(ck_path)
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        gen.set_state(ck["gen"])
        start, elapsed0, ema = ck["step"], ck["elapsed"], ck["ema"]
        log = open(log_path, "a")
    else:
        log = open(log_path, "w")
        log.write("step\tlr\ttrain_loss\tval_loss\telapsed_s\n")
    print(f"params {n_params} train_tokens {train.numel()} steps {hp['steps']} from {start}",
          flush=True)
    t0 = time.time() - elapsed0
    for step in range(start, hp["steps"]):
        lr = lr_at(step, hp)
        for grp in opt.param_groups:
            grp["lr"] = lr
        x, y = batch_from(train, gen)
        logits = model(x)
        loss = F.cross_entropy(logits.view(-1, hp["vocab_size"]), y.view(-1))
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), hp["grad_clip"])
        opt.step()
        ema = loss.item() if ema is None else 0.9 * ema + 0.1 * loss.item()
        last = step == hp["steps"] - 1
        if step % 10 == 0 or last:
            vl = val_loss() if (step % 50 == 0 or last) else float("nan")
            el = time.time() - t0
            log.write(f"{step}\t{lr:.6f}\t{loss.item():.4f}\t{vl:.4f}\t{el:.1f}\n")
            log.flush()
            print(f"step {step} lr {lr:.5f} loss {loss.item():.4f} ema {ema:.4f} val {vl:.4f} "
                  f"{el:.0f}s", flush=True)
        if (step + 1) % 50 == 0 or last:
            torch.save({"hp": hp, "model": model.state_dict(), "opt": opt.state_dict(),
                        "gen": gen.get_state(), "step": step + 1, "ema": ema,
                        "elapsed": time.time() - t0}, ck_path + ".tmp")
            os.replace(ck_path + ".tmp", ck_path)
    log.close()
    print(f"done in {time.time() - t0:.0f}s", flush=True)


# --------------------------------------------------------------------------------------
# GGUF writer


GGUF_U8, GGUF_I8, GGUF_U16, GGUF_I16, GGUF_U32, GGUF_I32, GGUF_F32, GGUF_BOOL, GGUF_STR, \
    GGUF_ARR, GGUF_U64, GGUF_I64, GGUF_F64 = range(13)
GGML_F32, GGML_Q8_0 = 0, 8
ALIGN = 32


def gguf_str(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def gguf_value(vtype, value):
    if vtype == GGUF_STR:
        return gguf_str(value)
    if vtype == GGUF_BOOL:
        return struct.pack("<B", 1 if value else 0)
    fmt = {GGUF_U32: "<I", GGUF_I32: "<i", GGUF_F32: "<f", GGUF_U64: "<Q"}[vtype]
    return struct.pack(fmt, value)


def gguf_kv(key, vtype, value, elem_type=None):
    out = gguf_str(key) + struct.pack("<i", vtype)
    if vtype == GGUF_ARR:
        out += struct.pack("<iQ", elem_type, len(value))
        if elem_type == GGUF_F32:
            out += np.asarray(value, dtype="<f4").tobytes()
        elif elem_type == GGUF_I32:
            out += np.asarray(value, dtype="<i4").tobytes()
        else:
            out += b"".join(gguf_value(elem_type, v) for v in value)
    else:
        out += gguf_value(vtype, value)
    return out


def round_half_away(v):
    t = np.trunc(v)
    frac = np.abs(v - t)
    return np.where(frac >= 0.5, t + np.sign(v), t)


def quantize_q8_0(w):
    """Q8_0 blocks of 32 along each row: fp16 scale then 32 int8 codes, computed in
    f32 the way the reference quantizer does (d = amax/127, codes round half away
    from zero of x * (1/d))."""
    w = np.ascontiguousarray(w, dtype=np.float32)
    assert w.shape[-1] % 32 == 0
    blocks = w.reshape(-1, 32)
    amax = np.abs(blocks).max(axis=1)
    d = (amax / np.float32(127.0)).astype(np.float32)
    with np.errstate(divide="ignore"):
        inv = np.where(d != 0, np.float32(1.0) / d, np.float32(0.0)).astype(np.float32)
    prod = (blocks * inv[:, None]).astype(np.float32)
    q = round_half_away(prod).astype(np.int8)
    out = np.empty((blocks.shape[0], 34), dtype=np.uint8)
    out[:, :2] = d.astype("<f2").view(np.uint8).reshape(-1, 2)
    out[:, 2:] = q.view(np.uint8)
    return out.tobytes()


def dequantize_q8_0(raw, shape):
    a = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 34)
    d = a[:, :2].copy().view("<f2").astype(np.float32)
    q = a[:, 2:].copy().view(np.int8).astype(np.float32)
    return (q * d).reshape(shape)


def write_gguf(path, kvs, tensors):
    """kvs: list of bytes from gguf_kv. tensors: list of (name, ne list, ggml type, bytes)."""
    header = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(kvs)) + b"".join(kvs)
    infos = b""
    offset = 0
    for name, ne, ttype, data in tensors:
        infos += gguf_str(name) + struct.pack("<I", len(ne)) + struct.pack(f"<{len(ne)}q", *ne)
        infos += struct.pack("<iQ", ttype, offset)
        offset += (len(data) + ALIGN - 1) // ALIGN * ALIGN
    head = header + infos
    pad = (-len(head)) % ALIGN
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(head + b"\0" * pad)
        for _, _, _, data in tensors:
            f.write(data)
            f.write(b"\0" * ((-len(data)) % ALIGN))
    os.replace(tmp, path)


def permute_qk(w, n_heads):
    """Split-halves RoPE rows -> adjacent-pair rows, per head:
    new row (h, 2i + j) = old row (h, j * hd/2 + i)."""
    out_dim, in_dim = w.shape
    hd = out_dim // n_heads
    return w.reshape(n_heads, 2, hd // 2, in_dim).transpose(0, 2, 1, 3).reshape(out_dim, in_dim)


def vocab_from_sentencepiece(model_path):
    import sentencepiece as spm

    sp = spm.SentencePieceProcessor(model_file=model_path)
    tokens, scores, types = [], [], []
    for i in range(sp.get_piece_size()):
        tokens.append(sp.id_to_piece(i))
        scores.append(sp.get_score(i))
        if sp.is_unknown(i):
            t = 2
        elif sp.is_control(i):
            t = 3
        elif sp.is_byte(i):
            t = 6
        elif sp.is_unused(i):
            t = 5
        else:
            t = 1
        types.append(t)
    return tokens, scores, types


def cmd_export(args):
    import torch

    ck = torch.load(os.path.join(args.work_dir, "model.pt"), map_location="cpu")
    hp, sd = ck["hp"], ck["model"]
    sd = {k: v.float().numpy() for k, v in sd.items()}
    tokens, scores, types = vocab_from_sentencepiece(os.path.join(args.work_dir, "tokenizer.model"))
    assert len(tokens) == hp["vocab_size"]
    hd = hp["dim"] // hp["n_heads"]
    qtype = GGML_F32 if args.f32 else GGML_Q8_0

    kvs = [
        gguf_kv("general.architecture", GGUF_STR, "llama"),
        gguf_kv("general.name", GGUF_STR, "quarn-default"),
        gguf_kv("general.description", GGUF_STR,
                "Small llama-architecture model trained on Debian's fortune cookie files"),
        gguf_kv("general.file_type", GGUF_U32, 0 if args.f32 else 7),
        gguf_kv("general.quantization_version", GGUF_U32, 2),
        gguf_kv("llama.vocab_size", GGUF_U32, hp["vocab_size"]),
        gguf_kv("llama.context_length", GGUF_U32, hp["ctx"]),
        gguf_kv("llama.embedding_length", GGUF_U32, hp["dim"]),
        gguf_kv("llama.block_count", GGUF_U32, hp["n_layers"]),
        gguf_kv("llama.feed_forward_length", GGUF_U32, hp["ffn_dim"]),
        gguf_kv("llama.rope.dimension_count", GGUF_U32, hd),
        gguf_kv("llama.attention.head_count", GGUF_U32, hp["n_heads"]),
        gguf_kv("llama.attention.head_count_kv", GGUF_U32, hp["n_kv_heads"]),
        gguf_kv("llama.attention.layer_norm_rms_epsilon", GGUF_F32, hp["norm_eps"]),
        gguf_kv("llama.rope.freq_base", GGUF_F32, hp["rope_theta"]),
        gguf_kv("tokenizer.ggml.model", GGUF_STR, "llama"),
        gguf_kv("tokenizer.ggml.pre", GGUF_STR, "default"),
        gguf_kv("tokenizer.ggml.tokens", GGUF_ARR, tokens, GGUF_STR),
        gguf_kv("tokenizer.ggml.scores", GGUF_ARR, scores, GGUF_F32),
        gguf_kv("tokenizer.ggml.token_type", GGUF_ARR, types, GGUF_I32),
        gguf_kv("tokenizer.ggml.bos_token_id", GGUF_U32, 1),
        gguf_kv("tokenizer.ggml.eos_token_id", GGUF_U32, 2),
        gguf_kv("tokenizer.ggml.unknown_token_id", GGUF_U32, 0),
        gguf_kv("tokenizer.ggml.add_bos_token", GGUF_BOOL, True),
        gguf_kv("tokenizer.ggml.add_eos_token", GGUF_BOOL, False),
        gguf_kv("tokenizer.ggml.add_space_prefix", GGUF_BOOL, True),
    ]

    def mat(name, w):
        w = np.ascontiguousarray(w, dtype=np.float32)
        ne = [w.shape[1], w.shape[0]]
        data = w.astype("<f4").tobytes() if qtype == GGML_F32 else quantize_q8_0(w)
        return (name, ne, qtype, data)

    def vec(name, w):
        return (name, [w.shape[0]], GGML_F32, np.asarray(w, dtype="<f4").tobytes())

    tensors = [mat("token_embd.weight", sd["embed_tokens.weight"])]
    for i in range(hp["n_layers"]):
        p = f"layers.{i}."
        b = f"blk.{i}."
        tensors += [
            vec(b + "attn_norm.weight", sd[p + "input_layernorm.weight"]),
            mat(b + "attn_q.weight", permute_qk(sd[p + "self_attn.q_proj.weight"], hp["n_heads"])),
            mat(b + "attn_k.weight", permute_qk(sd[p + "self_attn.k_proj.weight"], hp["n_kv_heads"])),
            mat(b + "attn_v.weight", sd[p + "self_attn.v_proj.weight"]),
            mat(b + "attn_output.weight", sd[p + "self_attn.o_proj.weight"]),
            vec(b + "ffn_norm.weight", sd[p + "post_attention_layernorm.weight"]),
            mat(b + "ffn_gate.weight", sd[p + "mlp.gate_proj.weight"]),
            mat(b + "ffn_up.weight", sd[p + "mlp.up_proj.weight"]),
            mat(b + "ffn_down.weight", sd[p + "mlp.down_proj.weight"]),
        ]
    tensors += [
        vec("output_norm.weight", sd["norm.weight"]),
        mat("output.weight", sd["lm_head.weight"]),
    ]
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    write_gguf(args.out, kvs, tensors)
    print(f"wrote {args.out} ({os.path.getsize(args.out)} bytes, {len(tensors)} tensors)", flush=True)


# --------------------------------------------------------------------------------------


OPENBLAS_DIR = "/usr/lib/x86_64-linux-gnu/openblas-serial"


def use_openblas():
    """Debian's torch calls whichever libblas.so.3 the system provides; the reference
    BLAS is some ten times slower than OpenBLAS. When Debian's libopenblas0-serial is
    installed, restart under it without changing the system-wide choice."""
    if os.path.exists(os.path.join(OPENBLAS_DIR, "libblas.so.3")) and \
            os.environ.get("QUARN_TRAIN_BLAS") != "1":
        env = dict(os.environ, QUARN_TRAIN_BLAS="1")
        env["LD_LIBRARY_PATH"] = OPENBLAS_DIR + (":" + env["LD_LIBRARY_PATH"]
                                                 if env.get("LD_LIBRARY_PATH") else "")
        os.execve(sys.executable, [sys.executable] + sys.argv, env)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("stage", choices=["prepare", "train", "export", "all"])
    ap.add_argument("--work-dir", default="/tmp/quarn-train")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                  "..", "..", "python", "quarn", "models",
                                                  "default.gguf"))
    ap.add_argument("--steps", type=int, default=0, help="override the number of training steps")
    ap.add_argument("--resume", action="store_true", help="continue from WORK_DIR/model.pt")
    ap.add_argument("--f32", action="store_true", help="export every tensor as F32")
    args = ap.parse_args()
    use_openblas()
    if args.stage in ("prepare", "all"):
        cmd_prepare(args)
    if args.stage in ("train", "all"):
        cmd_train(args)
    if args.stage in ("export", "all"):
        cmd_export(args)


if __name__ == "__main__":
    main()

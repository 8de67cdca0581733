#!/usr/bin/python3
"""How far the engine's logits and the reference engine's are from the exact
ones, per weight type.

    /usr/bin/python3 tools/logit_accuracy.py [--types F32,Q8_0,...] [--positions 256]
        [--workdir DIR] [--seed 7] [--decode] [--kv f32] [--out table.md]

For each weight type a random-weight llama file (hidden 256, two layers,
every row a multiple of 256) is quantized to the type by the reference
engine, and the quantized file is converted back to F32 (the dequantized
weights, exactly: every block format decodes to float32 values). The exact
next-token logits of a fixed random id sequence are computed from those
weights in float64 (numpy), and compared with the logits of this engine
(build/tools/quarn-logits) and of the reference (`oracle logits --all`) over
every position. Reported per type: the largest and the rms difference from
the exact logits (the logits have a standard deviation of about 5).

Needs numpy, the reference oracle ($ORACLE, default
~/.cache/quarn-oracle/bin/oracle) and its model writer ($MAKE_MODEL, default
/work/shared/oracle/make_model.py). A measuring tool only; nothing in the
build or the tests needs it.
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

ORACLE = os.environ.get("ORACLE", os.path.expanduser("~/.cache/quarn-oracle/bin/oracle"))
MAKE_MODEL = os.environ.get("MAKE_MODEL", "/work/shared/oracle/make_model.py")
HERE = os.path.dirname(os.path.abspath(__file__))

# Weight types: (label, reference quantize name, --pure). Plain types are
# pure (every matrix of that type); the K_M / K_S mixes are as the reference
# writes them (output and some attn_v / ffn_down rows in wider types).
TYPES = [
    ("F32", None, False), ("F16", "F16", False), ("BF16", "BF16", False),
    ("Q8_0", "Q8_0", True), ("Q4_0", "Q4_0", True), ("Q4_1", "Q4_1", True),
    ("Q5_0", "Q5_0", True), ("Q5_1", "Q5_1", True),
    ("Q2_K", "Q2_K", True), ("Q3_K", "Q3_K", True), ("Q4_K", "Q4_K", True),
    ("Q5_K", "Q5_K", True), ("Q6_K", "Q6_K", True),
    ("Q3_K_M", "Q3_K_M", False), ("Q4_K_M", "Q4_K_M", False), ("Q5_K_M", "Q5_K_M", False),
    ("Q4_K_S", "Q4_K_S", False),
]


# ---------------------------------------------------------------- GGUF (F32/F16 files only)
def read_gguf(path):
    """Metadata (scalars and strings) and the F32/F16 tensors of a file, as
    float64 numpy arrays of shape (ne1, ne0)."""
    b = open(path, "rb").read()
    assert b[:4] == b"GGUF", path
    _, n_t, n_kv = struct.unpack_from("<IQQ", b, 4)
    pos = 24
    fixed = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<B",
             10: "<Q", 11: "<q", 12: "<d"}

    def value(pos, vt):
        if vt in fixed:
            return struct.unpack_from(fixed[vt], b, pos)[0], pos + struct.calcsize(fixed[vt])
        if vt == 8:
            n = struct.unpack_from("<Q", b, pos)[0]
            return b[pos + 8:pos + 8 + n].decode("utf-8", "replace"), pos + 8 + n
        if vt == 9:
            et, n = struct.unpack_from("<iQ", b, pos)
            pos += 12
            out = []
            for _ in range(n):
                v, pos = value(pos, et)
                out.append(v)
            return out, pos
        raise ValueError("bad gguf value type %d" % vt)

    meta = {}
    for _ in range(n_kv):
        klen = struct.unpack_from("<Q", b, pos)[0]
        key = b[pos + 8:pos + 8 + klen].decode()
        pos += 8 + klen
        vt = struct.unpack_from("<i", b, pos)[0]
        v, pos = value(pos + 4, vt)
        if vt != 9:
            meta[key] = v
    align = meta.get("general.alignment", 32)
    infos = []
    for _ in range(n_t):
        nlen = struct.unpack_from("<Q", b, pos)[0]
        name = b[pos + 8:pos + 8 + nlen].decode()
        pos += 8 + nlen
        nd = struct.unpack_from("<I", b, pos)[0]
        dims = list(struct.unpack_from("<%dq" % nd, b, pos + 4))
        pos += 4 + 8 * nd
        t, off = struct.unpack_from("<iQ", b, pos)
        pos += 12
        infos.append((name, dims, t, off))
    start = (pos + align - 1) // align * align
    tensors = {}
    for name, dims, t, off in infos:
        n = int(np.prod(dims))
        if t == 0:
            a = np.frombuffer(b, "<f4", n, start + off)
        elif t == 1:
            a = np.frombuffer(b, "<f2", n, start + off)
        else:
            raise ValueError("%s: tensor %s has type %d (expected F32 or F16)" % (path, name, t))
        shape = tuple(reversed(dims))
        tensors[name] = a.astype(np.float64).reshape(shape)
    return meta, tensors


# ---------------------------------------------------------------- exact forward (llama)
def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rope(x, pos, n_rot, base):
    """Adjacent-pair rotation (the llama layout): x (T, heads, head_dim)."""
    half = n_rot // 2
    inv = base ** (-np.arange(half, dtype=np.float64) * 2.0 / n_rot)
    ang = pos[:, None] * inv[None, :]                      # (T, half)
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    out = x.copy()
    x0, x1 = x[..., 0:n_rot:2], x[..., 1:n_rot:2]
    out[..., 0:n_rot:2] = x0 * c - x1 * s
    out[..., 1:n_rot:2] = x0 * s + x1 * c
    return out


def exact_logits(meta, W, ids):
    arch = meta["general.architecture"]
    k = lambda name, d=None: meta.get("%s.%s" % (arch, name), d)
    n_layer = k("block_count")
    n_head = k("attention.head_count")
    n_kv = k("attention.head_count_kv", n_head)
    d = k("embedding_length")
    hd = d // n_head
    n_rot = k("rope.dimension_count", hd)
    base = k("rope.freq_base", 10000.0)
    eps = k("attention.layer_norm_rms_epsilon", 1e-5)
    T = len(ids)
    pos = np.arange(T, dtype=np.float64)
    x = W["token_embd.weight"][ids]
    causal = np.triu(np.full((T, T), -np.inf), 1)
    for L in range(n_layer):
        p = "blk.%d." % L
        h = rms_norm(x, W[p + "attn_norm.weight"], eps)
        q = (h @ W[p + "attn_q.weight"].T).reshape(T, n_head, hd)
        kk = (h @ W[p + "attn_k.weight"].T).reshape(T, n_kv, hd)
        v = (h @ W[p + "attn_v.weight"].T).reshape(T, n_kv, hd)
        q, kk = rope(q, pos, n_rot, base), rope(kk, pos, n_rot, base)
        att = np.empty((T, n_head, hd))
        for hh in range(n_head):
            g = hh // (n_head // n_kv)
            s = q[:, hh, :] @ kk[:, g, :].T / np.sqrt(hd) + causal
            s = np.exp(s - s.max(axis=1, keepdims=True))
            s /= s.sum(axis=1, keepdims=True)
            att[:, hh, :] = s @ v[:, g, :]
        x = x + att.reshape(T, n_head * hd) @ W[p + "attn_output.weight"].T
        h = rms_norm(x, W[p + "ffn_norm.weight"], eps)
        gate = h @ W[p + "ffn_gate.weight"].T
        up = h @ W[p + "ffn_up.weight"].T
        x = x + (gate / (1.0 + np.exp(-gate)) * up) @ W[p + "ffn_down.weight"].T
    h = rms_norm(x, W["output_norm.weight"], eps)
    out = W.get("output.weight", W["token_embd.weight"])
    return h @ out.T


# ---------------------------------------------------------------- runs
def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(cmd[:3]), r.stderr[-3000:]))
    return r.stdout


def stats(got, exact):
    d = got.astype(np.float64) - exact
    return float(np.abs(d).max()), float(np.sqrt(np.mean(d * d)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--types", help="comma-separated labels (default: all)")
    ap.add_argument("--positions", type=int, default=256)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--workdir")
    ap.add_argument("--quarn", default=os.path.join(HERE, "..", "build", "tools", "quarn-logits"))
    ap.add_argument("--decode", action="store_true", help="this engine one position at a time")
    ap.add_argument("--kv", default="f32", help="cache type of both engines (f32 or f16)")
    ap.add_argument("--out", help="write the markdown table here too")
    ap.add_argument("--json", help="write the numbers as JSON here")
    args = ap.parse_args()

    wd = args.workdir or tempfile.mkdtemp(prefix="quarn-logit-acc-")
    os.makedirs(wd, exist_ok=True)
    base = os.path.join(wd, "base-f32.gguf")
    if not os.path.exists(base):
        run(["/usr/bin/python3", MAKE_MODEL, base, "--arch", "llama", "--preset", "k256",
             "--seed", str(args.seed)])
    rng = np.random.default_rng(args.seed)
    meta0, _ = read_gguf(base)
    n_vocab = len(read_vocab_size(base))
    ids = [1] + [int(i) for i in rng.integers(3, n_vocab, args.positions - 1)]
    id_list = ",".join(map(str, ids))

    wanted = args.types.split(",") if args.types else [t[0] for t in TYPES]
    rows = []
    for label, qname, pure in TYPES:
        if label not in wanted:
            continue
        path = base if qname is None else os.path.join(wd, "m-%s.gguf" % label.lower())
        if qname is not None and not os.path.exists(path):
            run([ORACLE, "quantize", base, path, qname] + (["--pure"] if pure else []))
        deq = os.path.join(wd, "deq-%s.gguf" % label.lower())
        if qname is None:
            deq = base
        elif not os.path.exists(deq):
            run([ORACLE, "quantize", path, deq, "F32", "--allow-requantize"])
        meta, W = read_gguf(deq)
        exact = exact_logits(meta, W, ids)

        ref_out = os.path.join(wd, "ref-%s.f32" % label.lower())
        run([ORACLE, "logits", path, "--ids", id_list, "--all", "--kv", args.kv, "--out", ref_out,
             "--ctx", str(max(512, len(ids)))])
        ref = np.fromfile(ref_out, "<f4").reshape(len(ids), -1)

        q_out = os.path.join(wd, "quarn-%s.f32" % label.lower())
        cmd = [args.quarn, path, "--ids", id_list, "--kv", args.kv, "--out", q_out]
        if args.decode:
            cmd.append("--decode")
        run(cmd)
        ours = np.fromfile(q_out, "<f4").reshape(len(ids), -1)
        qm, qr = stats(ours, exact)
        rm, rr = stats(ref, exact)
        row = dict(type=label, quarn_max=qm, quarn_rms=qr, ref_max=rm, ref_rms=rr,
                   logit_std=float(exact.std()))
        rows.append(row)
        flag = "" if qm <= rm * 1.0 + 1e-6 and qr <= rr * 1.0 + 1e-7 else "  <- further than the reference"
        print("%-8s quarn max %.3e rms %.3e | reference max %.3e rms %.3e%s" % (label, qm, qr, rm, rr, flag),
              flush=True)

    lines = ["| type | quarn max | quarn rms | reference max | reference rms |",
             "|---|---|---|---|---|"]
    for r in rows:
        lines.append("| %s | %.2e | %.2e | %.2e | %.2e |" % (r["type"], r["quarn_max"], r["quarn_rms"],
                                                        r["ref_max"], r["ref_rms"]))
    table = "\n".join(lines)
    print(table)
    if args.out:
        open(args.out, "w").write(table + "\n")
    if args.json:
        json.dump(dict(positions=len(ids), kv=args.kv, decode=args.decode, rows=rows), open(args.json, "w"), indent=1)


def read_vocab_size(path):
    b = open(path, "rb").read()
    _, _, n_kv = struct.unpack_from("<IQQ", b, 4)
    # tokenizer.ggml.tokens is an array; count its entries
    key = b"tokenizer.ggml.tokens"
    at = b.find(key)
    vt, et, n = struct.unpack_from("<iiQ", b, at + len(key))
    assert vt == 9 and et == 8
    return range(n)


if __name__ == "__main__":
    sys.exit(main())

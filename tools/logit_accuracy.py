#!/usr/bin/python3
"""How far the engine's logits and the reference engine's are from the exact
ones, per family and weight type.

    /usr/bin/python3 tools/logit_accuracy.py [--families llama,gemma4,...]
        [--types F16,Q8_0,...] [--positions 128] [--workdir DIR] [--seed 7]
        [--decode] [--kv f32] [--out table.md] [--json numbers.json]

For each family a small random-weight float file is written (hidden 256,
every row a multiple of 256, a 32k vocabulary), quantized to each type by the
reference engine, and the quantized file is converted back to F32 (the
dequantized weights, exactly: every block format decodes to float32 values).
The exact next-token logits of a fixed random id sequence are computed from
those weights in float64 (numpy) by the family's own forward (FORWARD: one
function per family over shared helpers), and compared with the logits of
this engine (build/tools/quarn-logits) and of the reference (`oracle logits
--all`) over every position. Reported per family and type: the largest and
the rms difference from the exact logits (the logits have a standard
deviation of about 5). For files with experts also: at how many (layer,
position) pairs each engine most likely chose other experts than the exact
forward (inferred from its logits, see router_flips), and the rms distance
from the exact forward that makes the engine's own choices at those near
ties (the arithmetic without the coin flips).

Needs numpy, the reference oracle ($ORACLE, default
~/.cache/quarn-oracle/bin/oracle), its model writer ($MAKE_MODEL, default
/work/shared/oracle/make_model.py) and, for the Gemma 4 experts file, this
engine's quarn-fixture-model. A measuring tool only; nothing in the build or
the tests needs it.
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


# ---------------------------------------------------------------- exact forward: shared helpers
class Cfg:
    """The metadata of one file, read with the architecture prefix."""

    def __init__(self, meta):
        self.meta = meta
        self.arch = meta["general.architecture"]

    def __call__(self, name, default=None):
        return self.meta.get("%s.%s" % (self.arch, name), default)

    def per_layer(self, name, n, default=None):
        v = self(name, default)
        return list(v) if isinstance(v, list) else [v] * n


def rms_norm(x, w=None, eps=1e-6):
    y = x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)
    return y if w is None else y * w


def layer_norm(x, w, b, eps):
    m = x.mean(axis=-1, keepdims=True)
    c = x - m
    return c / np.sqrt(np.mean(c * c, axis=-1, keepdims=True) + eps) * w + b


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.logaddexp(0.0, x)


def gelu(x):
    """The tanh form every family here uses."""
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3)))


def rope(x, pos, n_rot, base, neox, freq_scale=1.0, factors=None):
    """Rotates the first n_rot dims of every head of x (T, heads, D): adjacent
    pairs (llama layout) or split halves (neox)."""
    half = n_rot // 2
    inv = base ** (-np.arange(half, dtype=np.float64) * 2.0 / n_rot) * freq_scale
    if factors is not None:
        inv = inv / factors[:half]
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    out = x.copy()
    if neox:
        x0, x1 = x[..., :half], x[..., half:n_rot]
        out[..., :half] = x0 * c - x1 * s
        out[..., half:n_rot] = x0 * s + x1 * c
    else:
        x0, x1 = x[..., 0:n_rot:2], x[..., 1:n_rot:2]
        out[..., 0:n_rot:2] = x0 * c - x1 * s
        out[..., 1:n_rot:2] = x0 * s + x1 * c
    return out


def heads(x, n):
    return x.reshape(x.shape[0], n, -1)


def attend(q, k, v, scale, window=0, softcap=0.0):
    """Causal grouped attention: q (T, H, D), k (T, Hkv, D), v (T, Hkv, Dv);
    a window keeps the query and the window-1 positions before it."""
    T, H, _ = q.shape
    g = H // k.shape[1]
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    hidden = j > i
    if window:
        hidden |= (i - j) >= window
    out = np.empty((T, H, v.shape[2]))
    for h in range(H):
        s = q[:, h, :] @ k[:, h // g, :].T * scale
        if softcap:
            s = softcap * np.tanh(s / softcap)
        s[hidden] = -np.inf
        s = np.exp(s - s.max(axis=1, keepdims=True))
        out[:, h, :] = (s / s.sum(axis=1, keepdims=True)) @ v[:, h // g, :]
    return out.reshape(T, -1)


def lin(W, name, x):
    """x . W[name]^T, plus W[name's bias] when the file has one."""
    y = x @ W[name + ".weight"].T
    b = W.get(name + ".bias")
    return y if b is None else y + b


def swiglu(W, p, h):
    return lin(W, p + "ffn_down", silu(lin(W, p + "ffn_gate", h)) * lin(W, p + "ffn_up", h))


def geglu(W, p, h):
    return lin(W, p + "ffn_down", gelu(lin(W, p + "ffn_gate", h)) * lin(W, p + "ffn_up", h))


class Routing:
    """Expert choices of one forward: the exact ones are recorded as
    (layer, position) -> experts in rank order and the router logit margin
    between the last chosen and the first left out; `force` replaces the
    choice at given (layer, position) pairs (the choice an engine may have
    made at a near tie)."""

    def __init__(self, force=None):
        self.force = force or {}
        self.chosen = {}
        self.order = {}
        self.margin = {}


def route(R, layer, logits, k):
    """Softmax over all experts, top k, weights renormalised over the chosen."""
    p = np.exp(logits - logits.max(axis=-1, keepdims=True))
    p /= p.sum(axis=-1, keepdims=True)
    out = []
    for t in range(logits.shape[0]):
        order = list(np.argsort(-logits[t], kind="stable"))
        R.margin[(layer, t)] = float(logits[t, order[k - 1]] - logits[t, order[k]])
        R.order[(layer, t)] = [int(e) for e in order]
        sel = R.force.get((layer, t), order[:k])
        R.chosen[(layer, t)] = tuple(int(e) for e in sel)
        w = p[t, sel]
        out.append((sel, w / max(w.sum(), 6.103515625e-5)))
    return out


def experts(W, p, x, R, layer, k, act, x_router=None, router_scale=None):
    """The routed experts of one layer (gate/up separate or fused)."""
    logits = (x if x_router is None else x_router) @ W[p + "ffn_gate_inp.weight"].T
    fused = W.get(p + "ffn_gate_up_exps.weight")
    down = W[p + "ffn_down_exps.weight"]
    dscale = W.get(p + "ffn_down_exps.scale")
    out = np.zeros((x.shape[0], down.shape[1]))
    for t, (sel, w) in enumerate(route(R, layer, logits, k)):
        for e, we in zip(sel, w):
            if fused is not None:
                f = fused.shape[1] // 2
                g, u = fused[e, :f] @ x[t], fused[e, f:] @ x[t]
            else:
                g, u = W[p + "ffn_gate_exps.weight"][e] @ x[t], W[p + "ffn_up_exps.weight"][e] @ x[t]
            y = down[e] @ (act(g) * u)
            if dscale is not None:
                y = y * dscale[e]
            out[t] += we * y
    return out


def head(c, W, x, norm_bias=False):
    eps = c.eps
    if norm_bias:
        h = layer_norm(x, W["output_norm.weight"], W["output_norm.bias"], eps)
    else:
        h = rms_norm(x, W["output_norm.weight"], eps)
    out = W.get("output.weight", W["token_embd.weight"])
    z = h @ out.T
    if "output.bias" in W:
        z = z + W["output.bias"]
    return z


def common(meta):
    c = Cfg(meta)
    c.n_layer = c("block_count") - (c("nextn_predict_layers", 0) or 0)
    c.n_head = c("attention.head_count")
    c.d = c("embedding_length")
    c.hd = c("attention.key_length", c.d // c.n_head)
    c.n_kv = c.per_layer("attention.head_count_kv", c.n_layer, c.n_head)
    c.n_rot = c("rope.dimension_count", c.hd)
    c.base = c("rope.freq_base", 10000.0)
    c.eps = c("attention.layer_norm_rms_epsilon", c("attention.layer_norm_epsilon", 1e-5))
    c.n_exp = c("expert_count", 0) or 0
    c.k_exp = c("expert_used_count", 0) or 0
    return c


# ---------------------------------------------------------------- exact forward: one function per family
def fwd_llama(meta, W, ids, R):
    """llama / mistral-style (adjacent-pair rope) with dense or Mixtral experts;
    qwen2 (split-half rope, q/k/v biases) and qwen3 / qwen3moe (q/k norms) share it."""
    c = common(meta)
    neox = c.arch != "llama"
    T = len(ids)
    pos = np.arange(T, dtype=np.float64)
    freqs = W.get("rope_freqs.weight")
    x = W["token_embd.weight"][ids]
    for L in range(c.n_layer):
        p = "blk.%d." % L
        h = rms_norm(x, W[p + "attn_norm.weight"], c.eps)
        q = heads(lin(W, p + "attn_q", h), c.n_head)
        k = heads(lin(W, p + "attn_k", h), c.n_kv[L])
        v = heads(lin(W, p + "attn_v", h), c.n_kv[L])
        if p + "attn_q_norm.weight" in W:
            q = rms_norm(q, W[p + "attn_q_norm.weight"], c.eps)
            k = rms_norm(k, W[p + "attn_k_norm.weight"], c.eps)
        q = rope(q, pos, c.n_rot, c.base, neox, factors=freqs)
        k = rope(k, pos, c.n_rot, c.base, neox, factors=freqs)
        x = x + lin(W, p + "attn_output", attend(q, k, v, 1.0 / np.sqrt(c.hd)))
        h = rms_norm(x, W[p + "ffn_norm.weight"], c.eps)
        x = x + (experts(W, p, h, R, L, c.k_exp, silu) if c.n_exp else swiglu(W, p, h))
    return head(c, W, x)


def fwd_phi3(meta, W, ids, R):
    """Fused q/k/v and fused gate/up, partial split-half rope."""
    c = common(meta)
    T = len(ids)
    pos = np.arange(T, dtype=np.float64)
    x = W["token_embd.weight"][ids]
    nq, nk = c.n_head * c.hd, c.n_kv[0] * c.hd
    for L in range(c.n_layer):
        p = "blk.%d." % L
        h = rms_norm(x, W[p + "attn_norm.weight"], c.eps)
        if p + "attn_qkv.weight" in W:
            qkv = lin(W, p + "attn_qkv", h)
            q, k, v = qkv[:, :nq], qkv[:, nq:nq + nk], qkv[:, nq + nk:]
        else:
            q, k, v = lin(W, p + "attn_q", h), lin(W, p + "attn_k", h), lin(W, p + "attn_v", h)
        q = rope(heads(q, c.n_head), pos, c.n_rot, c.base, True)
        k = rope(heads(k, c.n_kv[L]), pos, c.n_rot, c.base, True)
        x = x + lin(W, p + "attn_output", attend(q, k, heads(v, c.n_kv[L]), 1.0 / np.sqrt(c.hd)))
        h = rms_norm(x, W[p + "ffn_norm.weight"], c.eps)
        y = lin(W, p + "ffn_up", h)
        f = y.shape[1] // 2
        x = x + lin(W, p + "ffn_down", silu(y[:, :f]) * y[:, f:])
    return head(c, W, x)


def fwd_falcon(meta, W, ids, R):
    """LayerNorm with biases, parallel attention and GELU MLP, fused q/k/v."""
    c = common(meta)
    T = len(ids)
    pos = np.arange(T, dtype=np.float64)
    x = W["token_embd.weight"][ids]
    nq, nk = c.n_head * c.hd, c.n_kv[0] * c.hd
    for L in range(c.n_layer):
        p = "blk.%d." % L
        n1 = layer_norm(x, W[p + "attn_norm.weight"], W[p + "attn_norm.bias"], c.eps)
        n2 = n1
        if p + "attn_norm_2.weight" in W:
            n2 = layer_norm(x, W[p + "attn_norm_2.weight"], W[p + "attn_norm_2.bias"], c.eps)
        qkv = lin(W, p + "attn_qkv", n2)
        q = rope(heads(qkv[:, :nq], c.n_head), pos, c.n_rot, c.base, True)
        k = rope(heads(qkv[:, nq:nq + nk], c.n_kv[L]), pos, c.n_rot, c.base, True)
        o = lin(W, p + "attn_output", attend(q, k, heads(qkv[:, nq + nk:], c.n_kv[L]), 1.0 / np.sqrt(c.hd)))
        f = lin(W, p + "ffn_down", gelu(lin(W, p + "ffn_up", n1)))
        x = x + o + f
    return head(c, W, x, norm_bias=True)


def fwd_gemma(meta, W, ids, R):
    """Gemma 1-3: embedding times sqrt(d), GEGLU; Gemma 2/3 sandwich norms and
    sliding-window layers, Gemma 2 soft-caps, Gemma 3 q/k norms and per-kind rope."""
    c = common(meta)
    T = len(ids)
    pos = np.arange(T, dtype=np.float64)
    x = W["token_embd.weight"][ids] * np.sqrt(np.float32(c.d))
    window = c("attention.sliding_window", 0) if c.arch != "gemma" else 0
    if c.arch == "gemma2":
        period = c("attention.sliding_window_pattern", 2)
        base_swa, scale_swa = c("rope.freq_base_swa", c.base), 1.0
    else:
        period = c("attention.sliding_window_pattern", 6)
        base_swa, scale_swa = c("rope.freq_base_swa", 10000.0), 1.0
    fs = 1.0
    if c("rope.scaling.type") == "linear" and c("rope.scaling.factor"):
        fs = 1.0 / c("rope.scaling.factor")
    cap = c("attn_logit_softcapping", 50.0) if c.arch == "gemma2" else 0.0
    for L in range(c.n_layer):
        p = "blk.%d." % L
        swa = bool(window) and (L % period) < period - 1
        base, scale = (base_swa, scale_swa if c.arch == "gemma3" else fs) if swa else (c.base, fs)
        h = rms_norm(x, W[p + "attn_norm.weight"], c.eps)
        q = heads(lin(W, p + "attn_q", h), c.n_head)
        k = heads(lin(W, p + "attn_k", h), c.n_kv[L])
        v = heads(lin(W, p + "attn_v", h), c.n_kv[L])
        if p + "attn_q_norm.weight" in W:
            q = rms_norm(q, W[p + "attn_q_norm.weight"], c.eps)
            k = rms_norm(k, W[p + "attn_k_norm.weight"], c.eps)
        q = rope(q, pos, c.n_rot, base, True, scale)
        k = rope(k, pos, c.n_rot, base, True, scale)
        o = lin(W, p + "attn_output", attend(q, k, v, 1.0 / np.sqrt(c.hd), window if swa else 0, cap))
        if p + "post_attention_norm.weight" in W:
            o = rms_norm(o, W[p + "post_attention_norm.weight"], c.eps)
        x = x + o
        f = geglu(W, p, rms_norm(x, W[p + "ffn_norm.weight"], c.eps))
        if p + "post_ffw_norm.weight" in W:
            f = rms_norm(f, W[p + "post_ffw_norm.weight"], c.eps)
        x = x + f
    z = head(c, W, x)
    final = c("final_logit_softcapping", 30.0 if c.arch == "gemma2" else 0.0)
    return final * np.tanh(z / final) if final else z


def fwd_gemma4(meta, W, ids, R):
    """Gemma 4: per-layer sliding/global attention (own head dims, KV heads and
    rope), unscaled attention with V normalised, sandwich norms, experts beside
    the MLP, per-layer embeddings, layers reading earlier layers' caches, the
    per-layer output scalar, the final soft-cap."""
    c = common(meta)
    T = len(ids)
    n = c.n_layer
    pos = np.arange(T, dtype=np.float64)
    swa = c("attention.sliding_window_pattern")
    window = c("attention.sliding_window")
    hd_s = c("attention.key_length_swa")
    rot_s = c("rope.dimension_count_swa", c.n_rot)
    base_s = c("rope.freq_base_swa", 10000.0)
    n_shared = c("attention.shared_kv_layers", 0) or 0
    n_own = n - n_shared
    P = c("embedding_length_per_layer_input", 0) or 0
    x = W["token_embd.weight"][ids] * np.sqrt(np.float32(c.d))
    if P:
        tau = W["per_layer_token_embd.weight"][ids] * np.sqrt(np.float32(P))
        pi = (x @ W["per_layer_model_proj.weight"].T) / np.sqrt(np.float32(c.d))
        pi = rms_norm(pi.reshape(T, n, P), W["per_layer_proj_norm.weight"], c.eps)
        ple = (pi + tau.reshape(T, n, P)) / np.sqrt(2.0)
    caches = {}
    for L in range(n):
        p = "blk.%d." % L
        D = hd_s if swa[L] else c.hd
        h = rms_norm(x, W[p + "attn_norm.weight"], c.eps)
        q = rms_norm(heads(lin(W, p + "attn_q", h), c.n_head), W[p + "attn_q_norm.weight"], c.eps)
        if swa[L]:
            q = rope(q, pos, rot_s, base_s, True)
        else:
            q = rope(q, pos, c.n_rot, c.base, True, factors=W.get("rope_freqs.weight"))
        if L < n_own:
            kraw = heads(lin(W, p + "attn_k", h), c.n_kv[L])
            vraw = heads(lin(W, p + "attn_v", h), c.n_kv[L]) if p + "attn_v.weight" in W else kraw
            k = rms_norm(kraw, W[p + "attn_k_norm.weight"], c.eps)
            k = rope(k, pos, rot_s, base_s, True) if swa[L] else \
                rope(k, pos, c.n_rot, c.base, True, factors=W.get("rope_freqs.weight"))
            caches[L] = (k, rms_norm(vraw, None, c.eps))
            k, v = caches[L]
        else:
            k, v = caches[n_own - 2 if swa[L] else n_own - 1]
        assert q.shape[2] == D
        o = lin(W, p + "attn_output", attend(q, k, v, 1.0, window if swa[L] else 0))
        x = x + rms_norm(o, W[p + "post_attention_norm.weight"], c.eps)
        y = rms_norm(x, W[p + "ffn_norm.weight"], c.eps)
        f = geglu(W, p, y)
        if p + "ffn_gate_inp.weight" in W:
            f = rms_norm(f, W[p + "post_ffw_norm_1.weight"], c.eps)
            rho = rms_norm(x, None, c.eps) / np.sqrt(np.float32(c.d)) * W[p + "ffn_gate_inp.scale"]
            y2 = rms_norm(x, W[p + "pre_ffw_norm_2.weight"], c.eps)
            m = experts(W, p, y2, R, L, c.k_exp, gelu, x_router=rho)
            f = f + rms_norm(m, W[p + "post_ffw_norm_2.weight"], c.eps)
        x = x + rms_norm(f, W[p + "post_ffw_norm.weight"], c.eps)
        if P:
            g = gelu(lin(W, p + "inp_gate", x)) * ple[:, L, :]
            x = x + rms_norm(lin(W, p + "proj", g), W[p + "post_norm.weight"], c.eps)
        if p + "layer_output_scale.weight" in W:
            x = x * W[p + "layer_output_scale.weight"][0]
    z = head(c, W, x)
    final = c("final_logit_softcapping", 30.0)
    return final * np.tanh(z / final) if final else z


def deltanet(c, W, p, h):
    """Gated DeltaNet over the sequence: causal conv + SiLU, L2-normalised q/k,
    the sequential delta rule per value head, gated RMS norm, ssm_out."""
    T = h.shape[0]
    K = c("ssm.conv_kernel")
    Dk = c("ssm.state_size")
    Hk = c("ssm.group_count")
    Hv = c("ssm.time_step_rank")
    Dv = c("ssm.inner_size") // Hv
    qkv = lin(W, p + "attn_qkv", h)
    z = lin(W, p + "attn_gate", h).reshape(T, Hv, Dv)
    beta = sigmoid(lin(W, p + "ssm_beta", h))
    g = softplus(lin(W, p + "ssm_alpha", h) + W[p + "ssm_dt.bias"]) * W[p + "ssm_a"]
    w = W[p + "ssm_conv1d.weight"]                      # (channels, K): column K-1 is the current token
    padded = np.concatenate([np.zeros((K - 1, qkv.shape[1])), qkv])
    u = np.zeros_like(qkv)
    for j in range(K):
        u += padded[j:j + T] * w[:, j]
    u = silu(u)
    kd = Hk * Dk
    q = u[:, :kd].reshape(T, Hk, Dk)
    k = u[:, kd:2 * kd].reshape(T, Hk, Dk)
    v = u[:, 2 * kd:].reshape(T, Hv, Dv)
    q = q / np.maximum(np.linalg.norm(q, axis=-1, keepdims=True), c.eps)
    k = k / np.maximum(np.linalg.norm(k, axis=-1, keepdims=True), c.eps)
    out = np.empty((T, Hv, Dv))
    for hv in range(Hv):
        hk = hv % Hk
        M = np.zeros((Dv, Dk))
        for t in range(T):
            M *= np.exp(g[t, hv])
            delta = beta[t, hv] * (v[t, hv] - M @ k[t, hk])
            M += np.outer(delta, k[t, hk])
            out[t, hv] = M @ q[t, hk] / np.sqrt(Dk)
    y = rms_norm(out, W[p + "ssm_norm.weight"], c.eps) * silu(z)
    return lin(W, p + "ssm_out", y.reshape(T, -1))


def gated_attention(c, W, p, h, pos):
    T = h.shape[0]
    qg = lin(W, p + "attn_q", h).reshape(T, c.n_head, 2 * c.hd)
    q, gate = qg[..., :c.hd], qg[..., c.hd:]
    q = rope(rms_norm(q, W[p + "attn_q_norm.weight"], c.eps), pos, c.n_rot, c.base, True)
    k = heads(lin(W, p + "attn_k", h), c.n_kv[0])
    k = rope(rms_norm(k, W[p + "attn_k_norm.weight"], c.eps), pos, c.n_rot, c.base, True)
    v = heads(lin(W, p + "attn_v", h), c.n_kv[0])
    o = attend(q, k, v, 1.0 / np.sqrt(c.hd)).reshape(T, c.n_head, c.hd) * sigmoid(gate)
    return lin(W, p + "attn_output", o.reshape(T, -1))


def fwd_qwen35(meta, W, ids, R):
    """Qwen3.5 hybrid: DeltaNet layers with gated attention every interval-th
    layer; dense SwiGLU, or experts plus a sigmoid-gated shared expert."""
    c = common(meta)
    T = len(ids)
    pos = np.arange(T, dtype=np.float64)
    interval = c("full_attention_interval", 4)
    x = W["token_embd.weight"][ids]
    for L in range(c.n_layer):
        p = "blk.%d." % L
        h = rms_norm(x, W[p + "attn_norm.weight"], c.eps)
        full = (L + 1) % interval == 0
        x = x + (gated_attention(c, W, p, h, pos) if full else deltanet(c, W, p, h))
        h = rms_norm(x, W[p + "post_attention_norm.weight"], c.eps)
        if c.n_exp:
            s = lin(W, p + "ffn_down_shexp", silu(lin(W, p + "ffn_gate_shexp", h)) * lin(W, p + "ffn_up_shexp", h))
            gamma = sigmoid(h @ W[p + "ffn_gate_inp_shexp.weight"].reshape(-1))
            x = x + experts(W, p, h, R, L, c.k_exp, silu) + gamma[:, None] * s
        else:
            x = x + swiglu(W, p, h)
    return head(c, W, x)


FORWARD = {
    "llama": fwd_llama, "qwen2": fwd_llama, "qwen3": fwd_llama, "qwen3moe": fwd_llama,
    "phi3": fwd_phi3, "falcon": fwd_falcon,
    "gemma": fwd_gemma, "gemma2": fwd_gemma, "gemma3": fwd_gemma, "gemma4": fwd_gemma4,
    "qwen35": fwd_qwen35, "qwen35moe": fwd_qwen35,
}


def exact_logits(meta, W, ids, force=None):
    R = Routing(force)
    z = FORWARD[meta["general.architecture"]](meta, W, np.asarray(ids), R)
    return z, R


# ---------------------------------------------------------------- runs
def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(cmd[:3]), r.stderr[-3000:]))
    return r.stdout


def stats(got, exact):
    d = got.astype(np.float64) - exact
    return float(np.abs(d).max()), float(np.sqrt(np.mean(d * d)))


def rows_rms(a, b):
    d = a.astype(np.float64) - b
    return np.sqrt(np.mean(d * d, axis=1))


def router_flips(meta, W, ids, exact, R, got, k, max_margin=0.25):
    """(layer, position) pairs where the engine most likely routed to other
    experts than the exact forward: a near tie in the router (logit margin
    below max_margin) at a position whose logits stand out from the others,
    and where the exact forward with the last chosen expert swapped for the
    runner-up explains the engine's logits there at least twice as well.
    Tried in position order, each accepted swap kept for the later ones."""
    dev = rows_rms(got, exact)
    typical = float(np.median(dev))
    cands = sorted((t, L) for (L, t), m in R.margin.items() if m < max_margin and dev[t] > 3 * typical)
    force, cur, flips = {}, exact, []
    for t, L in cands:
        if (L, t) in force:
            continue
        # the runner-up of the current (possibly already forced) forward
        _, Rc = exact_logits(meta, W, ids[:t + 1], dict(force))
        chosen = list(Rc.chosen[(L, t)])
        order = Rc.order[(L, t)]
        alt = chosen[:k - 1] + [order[k]] if order[k] not in chosen else chosen
        if alt == chosen:
            continue
        trial_force = dict(force)
        trial_force[(L, t)] = alt
        trial, _ = exact_logits(meta, W, ids[:t + 1], trial_force)
        now = float(rows_rms(got[t:t + 1], cur[t:t + 1])[0])
        then = float(rows_rms(got[t:t + 1], trial[t:t + 1])[0])
        if then < 0.5 * now:
            force = trial_force
            flips.append((L, t))
            full, _ = exact_logits(meta, W, ids, force)
            cur = full
    return flips, cur


# Families: (name, how the random-weight float file is written). "make" uses
# the reference's model writer with the k256 preset (every row a multiple of
# 256) and a 32k vocabulary; "fixture" is a model block of this engine's
# fixture writer (the Gemma 4 experts layout, which the reference's writer
# has not got).
FAMILIES = [
    ("llama", ("make", ["--arch", "llama"])),
    ("mixtral", ("make", ["--arch", "mixtral"])),
    ("qwen2", ("make", ["--arch", "qwen2"])),
    ("qwen3", ("make", ["--arch", "qwen3"])),
    ("qwen3moe", ("make", ["--arch", "qwen3moe"])),
    ("phi3", ("make", ["--arch", "phi3", "--vocab", "phi-3"])),
    ("gemma", ("make", ["--arch", "gemma"])),
    ("gemma2", ("make", ["--arch", "gemma2"])),
    ("gemma3", ("make", ["--arch", "gemma3"])),
    ("gemma4", ("make", ["--arch", "gemma4"])),
    ("gemma4-ple", ("make", ["--arch", "gemma4", "--ple", "32", "--swa-period", "3", "--shared-kv", "3",
                             "--double-wide-mlp"])),
    ("gemma4-moe", ("fixture", dict(arch="gemma4", vocab="ggml-vocab-llama-spm.gguf", seed=39, hidden=256,
                                    layers=4, heads=4, kv_heads=2, ffn=256, ctx=2048, head_dim=128, rot_dims=128,
                                    rope_base=1e6, eps=1e-6, tied=True, optional=["ffn_gate_up_exps"], keys={
        "attention.sliding_window": {"u32": 32},
        "attention.sliding_window_pattern": {"bools": [True, True, True, False]},
        "attention.head_count_kv": {"i32s": [2, 2, 2, 1]},
        "attention.key_length_swa": {"u32": 64}, "attention.value_length_swa": {"u32": 64},
        "rope.dimension_count_swa": {"u32": 64}, "rope.freq_base_swa": {"f32": 10000.0},
        "embedding_length_per_layer_input": {"u32": 0}, "expert_count": {"u32": 4},
        "expert_used_count": {"u32": 2}, "expert_feed_forward_length": {"u32": 256}}))),
    ("falcon", ("make", ["--arch", "falcon"])),
    ("qwen35", ("make", ["--arch", "qwen35"])),
    ("qwen35moe", ("make", ["--arch", "qwen35moe"])),
]
DEFAULT_TYPES = ["F32", "F16", "Q8_0", "Q4_0", "Q4_K_M", "Q6_K"]


def write_base(family, how, path, seed, args):
    kind, spec = how
    if kind == "make":
        vocab = [] if "--vocab" in spec else ["--vocab", "llama-spm"]
        run(["/usr/bin/python3", MAKE_MODEL, path, "--preset", "k256", "--seed", str(seed)] + vocab + spec)
    else:
        block = dict(spec, type="F32", writer="fixture")
        js = path + ".json"
        with open(js, "w") as f:
            json.dump(block, f)
        run([args.fixture, path, js, args.vocab_dir])


def measure(family, how, args, wd, wanted):
    fam_dir = os.path.join(wd, family)
    os.makedirs(fam_dir, exist_ok=True)
    base = os.path.join(fam_dir, "base-f32.gguf")
    if not os.path.exists(base):
        write_base(family, how, base, args.seed, args)
    n_vocab = len(read_vocab_size(base))
    rng = np.random.default_rng(args.seed)
    ids = [1] + [int(i) for i in rng.integers(3, n_vocab, args.positions - 1)]
    id_list = ",".join(map(str, ids))
    rows = []
    for label, qname, pure in TYPES:
        if label not in wanted:
            continue
        path = base if qname is None else os.path.join(fam_dir, "m-%s.gguf" % label.lower())
        if qname is not None and not os.path.exists(path):
            run([ORACLE, "quantize", base, path, qname] + (["--pure"] if pure else []))
        deq = os.path.join(fam_dir, "deq-%s.gguf" % label.lower())
        if qname is None:
            deq = base
        elif not os.path.exists(deq):
            run([ORACLE, "quantize", path, deq, "F32", "--allow-requantize"])
        meta, W = read_gguf(deq)
        exact, R = exact_logits(meta, W, ids)

        ref_out = os.path.join(fam_dir, "ref-%s.f32" % label.lower())
        run([ORACLE, "logits", path, "--ids", id_list, "--all", "--kv", args.kv, "--out", ref_out,
             "--ctx", str(max(512, len(ids)))])
        ref = np.fromfile(ref_out, "<f4").reshape(len(ids), -1)
        q_out = os.path.join(fam_dir, "quarn-%s.f32" % label.lower())
        cmd = [args.quarn, path, "--ids", id_list, "--kv", args.kv, "--out", q_out]
        if args.decode:
            cmd.append("--decode")
        run(cmd)
        ours = np.fromfile(q_out, "<f4").reshape(len(ids), -1)
        qm, qr = stats(ours, exact)
        rm, rr = stats(ref, exact)
        row = dict(family=family, type=label, quarn_max=qm, quarn_rms=qr, ref_max=rm, ref_rms=rr,
                   logit_std=float(exact.std()))
        k = meta.get("%s.expert_used_count" % meta["general.architecture"])
        if R.chosen and k:
            qf, q_exact = router_flips(meta, W, ids, exact, R, ours, k)
            rf, r_exact = router_flips(meta, W, ids, exact, R, ref, k)
            # the arithmetic alone: the distance from the exact forward that
            # makes the engine's own choices at the near ties
            (qom, qor), (rom, ror) = stats(ours, q_exact), stats(ref, r_exact)
            row.update(routed=len(R.chosen), quarn_flips=len(qf), ref_flips=len(rf),
                       near_ties=sum(1 for m in R.margin.values() if m < 0.05),
                       quarn_own_max=qom, quarn_own_rms=qor, ref_own_max=rom, ref_own_rms=ror)
        rows.append(row)
        # with experts, a coin flip at a near tie in one router moves the
        # logits by whole units: compare the arithmetic with each engine's own
        # choices there
        qa, ra = (row["quarn_own_rms"], row["ref_own_rms"]) if "routed" in row else (qr, rr)
        flag = "" if qa <= ra + 1e-7 else "  <- further than the reference"
        extra = ""
        if "routed" in row:
            extra = " | expert choices off: quarn %d, reference %d of %d; with their own choices rms %.3e / %.3e" % (
                row["quarn_flips"], row["ref_flips"], row["routed"], row["quarn_own_rms"], row["ref_own_rms"])
        print("%-11s %-7s quarn max %.3e rms %.3e | reference max %.3e rms %.3e%s%s" % (
            family, label, qm, qr, rm, rr, extra, flag), flush=True)
    return rows


def table(rows):
    moe = any("routed" in r for r in rows)
    head = "| family | type | quarn max | quarn rms | reference max | reference rms |"
    sep = "|---|---|---|---|---|---|"
    if moe:
        head += " expert choices off (quarn / reference / routed) | rms with own choices (quarn / reference) |"
        sep += "---|---|"
    lines = [head, sep]
    for r in rows:
        line = "| %s | %s | %.2e | %.2e | %.2e | %.2e |" % (r["family"], r["type"], r["quarn_max"], r["quarn_rms"],
                                                         r["ref_max"], r["ref_rms"])
        if moe:
            line += " %s | %s |" % (("%d / %d / %d" % (r["quarn_flips"], r["ref_flips"], r["routed"]),
                                     "%.2e / %.2e" % (r["quarn_own_rms"], r["ref_own_rms"]))
                                    if "routed" in r else ("", ""))
        lines.append(line)
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--families", help="comma-separated (default: all): " + ",".join(f for f, _ in FAMILIES))
    ap.add_argument("--types", help="comma-separated labels (default: %s)" % ",".join(DEFAULT_TYPES))
    ap.add_argument("--positions", type=int, default=128)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--workdir")
    ap.add_argument("--quarn", default=os.path.join(HERE, "..", "build", "tools", "quarn-logits"))
    ap.add_argument("--fixture", default=None, help="quarn-fixture-model (default: beside --quarn)")
    ap.add_argument("--vocab-dir", default="/work/shared/vocab")
    ap.add_argument("--decode", action="store_true", help="this engine one position at a time")
    ap.add_argument("--kv", default="f32", help="cache type of both engines (f32 or f16)")
    ap.add_argument("--out", help="write the markdown table here too")
    ap.add_argument("--json", help="write the numbers as JSON here")
    args = ap.parse_args()
    if args.fixture is None:
        args.fixture = os.path.join(os.path.dirname(args.quarn), "quarn-fixture-model")

    wd = args.workdir or tempfile.mkdtemp(prefix="quarn-logit-acc-")
    os.makedirs(wd, exist_ok=True)
    wanted = args.types.split(",") if args.types else DEFAULT_TYPES
    fams = args.families.split(",") if args.families else [f for f, _ in FAMILIES]
    rows = []
    for family, how in FAMILIES:
        if family in fams:
            rows += measure(family, how, args, wd, wanted)
    t = table(rows)
    print(t)
    if args.out:
        open(args.out, "w").write(t + "\n")
    if args.json:
        json.dump(dict(positions=args.positions, kv=args.kv, decode=args.decode, rows=rows),
                  open(args.json, "w"), indent=1)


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

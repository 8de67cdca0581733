#!/usr/bin/python3
"""A model that copies its context, in the 1.1B bench model's shape: the
speculative-decoding benchmark's stand-in for a trained model echoing or
editing a text given in its prompt (random weights copy nothing, so drafts
from the prompt are never accepted on them).

    /usr/bin/python3 bench/copying_model.py OUT_DIR [--types Q4_K_M Q8_0] [--oracle BIN]

Writes OUT_DIR/copy1b-f16.gguf and one quantized file per type (made with
`oracle quantize`). Shape, tensor list and weight types are those of the
bench model (llama, 2048 wide, 22 layers, 32 heads of 64, 4 key/value
heads, feed-forward 5632, the llama SentencePiece vocabulary of 32,000), so
a token step reads the same bytes; the weights of the first two layers are
set by hand to an induction circuit:

- every token t has a matching code m_t (26 values, unit length) and an
  output code c_t (256 values of +-1/16); its embedding is [m_t | c_t | 1];
- layer 0, two heads: attend to the previous position and to the one
  before it (queries and keys come from the constant 1 on six rotary pairs
  whose frequencies, set with rope_freqs.weight, make the score peak at
  distance 1 or 2) and write those positions' m into the residual stream
  (m_prev, m_prev2);
- layer 1, four heads (one per key/value head): query [m_t | m_prev], key
  [m_prev | m_prev2] on rotary pairs that do not rotate (so the score counts
  how many of the two tokens before a position equal the last two tokens),
  plus the slowest pair favouring recent positions; values carry c of the
  attended position;
- the output head scores each token by its c against what layer 1 wrote.

So each token is predicted as the one that followed the latest earlier
occurrence of the last two tokens, the way induction heads make trained models copy. Layers 2-21
keep random query, key, value, gate and up matrices and zero output and down
projections (they cost a layer's reads and change nothing).
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORACLE_HOME = os.path.expanduser("~/.cache/quarn-oracle")

D, L, H, KV, HD, F, CTX = 2048, 22, 32, 4, 64, 5632, 2048
RMS_EPS, ROPE_BASE = 1e-5, 10000.0
# Rotary pairs 0-5 carry position; their frequencies (found by a search for
# the largest gap between the score at distance 1 and at any other distance
# up to 4096). The rest do not rotate.
POS_FREQS = [1.06349202, 0.879349359, 0.864208009, 0.267471631, 0.124715923, 0.0007]
M_DIMS = 26          # matching code: two of them fill head dims 12..63 (pairs 6..31)
C_DIMS = 256         # output code: one 64-wide value slice per key/value head
A_M, A_C, ONE, B1, B2, C_OUT = 0, 64, 320, 384, 448, 512   # residual stream offsets


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out_dir")
    ap.add_argument("--types", nargs="*", default=["Q4_K_M", "Q8_0"])
    ap.add_argument("--oracle", default=os.path.join(ORACLE_HOME, "bin", "oracle"))
    ap.add_argument("--llama-src", default=os.path.join(ORACLE_HOME, "llama-src"),
                    help="llama.cpp source tree (its gguf-py package writes the file)")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.llama_src, "gguf-py"))
    import numpy as np
    import gguf

    os.makedirs(args.out_dir, exist_ok=True)
    f16_path = os.path.join(args.out_dir, "copy1b-f16.gguf")
    if not os.path.exists(f16_path):
        write_f16(np, gguf, f16_path, os.path.join(args.llama_src, "models", "ggml-vocab-llama-spm.gguf"), args.seed)
    for t in args.types:
        out = os.path.join(args.out_dir, "copy1b-%s.gguf" % t.lower())
        if not os.path.exists(out):
            subprocess.run([args.oracle, "quantize", f16_path, out, t, "--threads", str(args.threads)], check=True,
                           stdout=subprocess.DEVNULL)
        print(out)


def write_f16(np, gguf, path, vocab_path, seed):
    rng = np.random.default_rng(seed)
    reader = gguf.GGUFReader(vocab_path)
    w = gguf.GGUFWriter(path, "llama")
    w.add_context_length(CTX)
    w.add_embedding_length(D)
    w.add_block_count(L)
    w.add_feed_forward_length(F)
    w.add_head_count(H)
    w.add_head_count_kv(KV)
    w.add_rope_dimension_count(HD)
    w.add_rope_freq_base(ROPE_BASE)
    w.add_layer_norm_rms_eps(RMS_EPS)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    n_vocab = copy_tokenizer(np, gguf, reader, w)
    w.add_vocab_size(n_vocab)

    # Codes.
    m = rng.standard_normal((n_vocab, M_DIMS)).astype(np.float32)
    m /= np.linalg.norm(m, axis=1, keepdims=True)
    c = (rng.integers(0, 2, (n_vocab, C_DIMS)) * 2 - 1).astype(np.float32) / 16.0

    tensors = []
    embd = np.zeros((n_vocab, D), np.float32)
    embd[:, A_M:A_M + M_DIMS] = m
    embd[:, A_C:A_C + C_DIMS] = c
    embd[:, ONE] = 1.0
    tensors.append(("token_embd.weight", embd))
    # Rotary frequency factors: angle = position * base^(-2i/64) / factor.
    base_freqs = ROPE_BASE ** (-2.0 * np.arange(HD // 2) / HD)
    factors = np.full(HD // 2, 1e20, np.float32)
    factors[:len(POS_FREQS)] = base_freqs[:len(POS_FREQS)] / np.array(POS_FREQS)
    tensors.append(("rope_freqs.weight", factors.astype(np.float32)))

    scale = 1.0 / np.sqrt(D)
    ones = np.ones(D, np.float32)
    # Each layer's input is RMS-normalised; these are the stream's norms
    # (every part above has unit length).
    inv_rms0 = np.sqrt(D / 3.0)   # [m | c | 1]
    inv_rms1 = np.sqrt(D / 5.0)   # + m_prev, m_prev2
    P = 16.0                      # positional amplitude: score = P^2/8 * sum cos((d-k) f)
    S, R = 24.0, 24.0             # layer 1: match amplitude, recency amplitude
    for i in range(L):
        b = "blk.%d." % i
        wq = rng.standard_normal((H * HD, D)).astype(np.float32) * scale
        wk = rng.standard_normal((KV * HD, D)).astype(np.float32) * scale
        wv = rng.standard_normal((KV * HD, D)).astype(np.float32) * scale
        wo = np.zeros((D, H * HD), np.float32)
        if i == 0:
            wq[:] = 0
            wk[:] = 0
            wv[:] = 0
            for p, f in enumerate(POS_FREQS):
                # Head h - 1 at distance h: query angle -h f, key angle 0;
                # after rotation the score is cos((n_q - n_k - h) f) per pair.
                for h in (1, 2):
                    wq[(h - 1) * HD + 2 * p, ONE] = P * np.cos(h * f) / inv_rms0
                    wq[(h - 1) * HD + 2 * p + 1, ONE] = -P * np.sin(h * f) / inv_rms0
                wk[2 * p, ONE] = P / inv_rms0
            for j in range(M_DIMS):
                wv[12 + j, A_M + j] = 1.0 / inv_rms0
                wo[B1 + j, 12 + j] = 1.0
                wo[B2 + j, HD + 12 + j] = 1.0
        elif i == 1:
            wq[:] = 0
            wk[:] = 0
            wv[:] = 0
            last = 2 * (len(POS_FREQS) - 1)
            for g in range(KV):
                h = g * (H // KV)
                for j in range(M_DIMS):
                    wq[h * HD + 12 + j, A_M + j] = S / inv_rms1
                    wq[h * HD + 12 + M_DIMS + j, B1 + j] = S / inv_rms1
                    wk[g * HD + 12 + j, B1 + j] = S / inv_rms1
                    wk[g * HD + 12 + M_DIMS + j, B2 + j] = S / inv_rms1
                wq[h * HD + last, ONE] = R / inv_rms1
                wk[g * HD + last, ONE] = R / inv_rms1
                for j in range(HD):
                    wv[g * HD + j, A_C + g * HD + j] = 1.0 / inv_rms1
                    wo[C_OUT + g * HD + j, h * HD + j] = 1.0
        tensors += [(b + "attn_norm.weight", ones), (b + "attn_q.weight", wq), (b + "attn_k.weight", wk),
                    (b + "attn_v.weight", wv), (b + "attn_output.weight", wo), (b + "ffn_norm.weight", ones)]
        gate = rng.standard_normal((F, D)).astype(np.float32) * scale
        up = rng.standard_normal((F, D)).astype(np.float32) * scale
        tensors += [(b + "ffn_gate.weight", gate), (b + "ffn_up.weight", up),
                    (b + "ffn_down.weight", np.zeros((D, F), np.float32))]
    tensors.append(("output_norm.weight", ones))
    out = np.zeros((n_vocab, D), np.float32)
    out[:, C_OUT:C_OUT + C_DIMS] = c * 1.3   # the right token's logit is about 24 (the stream's norm is sqrt(6))
    tensors.append(("output.weight", out))

    for name, t in tensors:
        w.add_tensor(name, t if t.ndim == 1 else t.astype(np.float16))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def copy_tokenizer(np, gguf, reader, w):
    n_vocab = 0
    for field in reader.fields.values():
        if not field.name.startswith("tokenizer."):
            continue
        vt = field.types[0]
        if vt == gguf.GGUFValueType.ARRAY:
            sub = field.types[-1]
            if sub == gguf.GGUFValueType.STRING:
                val = [bytes(field.parts[i]) for i in field.data]
            else:
                val = [field.parts[i].tolist()[0] for i in field.data]
            if field.name == "tokenizer.ggml.tokens":
                n_vocab = len(val)
            w.add_key_value(field.name, val, gguf.GGUFValueType.ARRAY, sub_type=sub)
        elif vt == gguf.GGUFValueType.STRING:
            w.add_string(field.name, bytes(field.parts[field.data[0]]).decode("utf-8"))
        else:
            w.add_key_value(field.name, field.parts[field.data[0]].tolist()[0], vt)
    return n_vocab


if __name__ == "__main__":
    main()

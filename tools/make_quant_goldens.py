#!/usr/bin/python3
"""Regenerates the block-format goldens in src/quant/testdata/ from the
reference engine (the oracle binary). Run by hand; the tests only read the
committed files.

    /usr/bin/python3 tools/make_quant_goldens.py [--out DIR] [--big] [--grids]

Needs numpy, the oracle ($ORACLE, default ~/.cache/quarn-oracle/bin/oracle)
and /work/shared/oracle/make_model.py (for a base model file).

How the reference values are obtained:
  * quantizer goldens: crafted f32 rows are written into one weight tensor of
    an f32 model, the oracle quantizes the model to the type (--pure), and the
    blocks of that tensor are read back.
  * dequantizer goldens: random blocks are written into a tensor of the type,
    the oracle converts the model to F32 (--allow-requantize), and the values
    of that tensor are read back.
  * --grids: the i-quant codebooks are recovered the same way, by decoding
    blocks that address every grid entry once, and printed as C++ data for
    src/quant/iq_grids.cpp.

Golden file layout (little-endian), one file per type, "<name>.qgold":
  8 bytes magic "QGOLD\\x01\\0\\0"
  u32 type code, u32 n_quant (values), u32 n_dequant (values), u32 reserved
  f32[n_quant] input values, then the reference blocks for them
  the dequantizer's input blocks for n_dequant values, then f32[n_dequant]
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

ORACLE = os.environ.get("ORACLE", os.path.expanduser("~/.cache/quarn-oracle/bin/oracle"))
MAKE_MODEL = os.environ.get("MAKE_MODEL", "/work/shared/oracle/make_model.py")
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "src", "quant", "testdata")
TENSOR = "blk.0.ffn_gate.weight"   # {256, 512}: 512 rows of 256

# code: (name, block elems, block bytes, oracle quantize type or None)
TYPES = {
    0: ("F32", 1, 4, None), 1: ("F16", 1, 2, "F16"), 30: ("BF16", 1, 2, "BF16"),
    2: ("Q4_0", 32, 18, "Q4_0"), 3: ("Q4_1", 32, 20, "Q4_1"),
    6: ("Q5_0", 32, 22, "Q5_0"), 7: ("Q5_1", 32, 24, "Q5_1"), 8: ("Q8_0", 32, 34, "Q8_0"),
    10: ("Q2_K", 256, 84, "Q2_K"), 11: ("Q3_K", 256, 110, "Q3_K_M"),
    12: ("Q4_K", 256, 144, "Q4_K_M"), 13: ("Q5_K", 256, 176, "Q5_K_M"),
    14: ("Q6_K", 256, 210, "Q6_K"), 15: ("Q8_K", 256, 292, None),
    16: ("IQ2_XXS", 256, 66, None), 17: ("IQ2_XS", 256, 74, None),
    18: ("IQ3_XXS", 256, 98, None), 19: ("IQ1_S", 256, 50, None),
    20: ("IQ4_NL", 32, 18, "IQ4_NL"), 21: ("IQ3_S", 256, 110, None),
    22: ("IQ2_S", 256, 82, None), 23: ("IQ4_XS", 256, 136, "IQ4_XS"),
    29: ("IQ1_M", 256, 56, None),
    34: ("TQ1_0", 256, 54, "TQ1_0"), 35: ("TQ2_0", 256, 66, "TQ2_0"),
    39: ("MXFP4", 32, 17, "MXFP4_MOE"), 40: ("NVFP4", 64, 36, None),
    41: ("Q1_0", 128, 18, "Q1_0"), 42: ("Q2_0", 64, 18, "Q2_0"),
}
BY_NAME = {v[0]: k for k, v in TYPES.items()}
# F32 is a copy; the reference has no Q8_K decoder outside its CPU backend.
NO_GOLDEN = ("F32", "Q8_K")


# ---------------------------------------------------------------- GGUF I/O
class Gguf:
    """Just enough of GGUF v3 to swap one tensor's type and bytes."""

    def __init__(self, path):
        b = open(path, "rb").read()
        assert b[:4] == b"GGUF", path
        self.version, n_t, n_kv = struct.unpack_from("<IQQ", b, 4)
        pos = 24
        self.alignment = 32
        kv_start = pos
        for _ in range(n_kv):
            klen = struct.unpack_from("<Q", b, pos)[0]
            key = b[pos + 8:pos + 8 + klen].decode()
            pos += 8 + klen
            vt = struct.unpack_from("<i", b, pos)[0]
            pos += 4
            val, pos = self._value(b, pos, vt)
            if key == "general.alignment":
                self.alignment = val
        self.n_kv = n_kv
        self.kv_raw = b[kv_start:pos]
        self.tensors = []
        for _ in range(n_t):
            nlen = struct.unpack_from("<Q", b, pos)[0]
            name = b[pos + 8:pos + 8 + nlen].decode()
            pos += 8 + nlen
            nd = struct.unpack_from("<I", b, pos)[0]
            pos += 4
            dims = list(struct.unpack_from("<%dq" % nd, b, pos))
            pos += 8 * nd
            t, off = struct.unpack_from("<iQ", b, pos)
            pos += 12
            self.tensors.append([name, dims, t, off])
        start = (pos + self.alignment - 1) // self.alignment * self.alignment
        for tt in self.tensors:
            n = int(np.prod(tt[1]))
            _, be, bb, _ = TYPES[tt[2]]
            size = n // be * bb
            tt[3] = b[start + tt[3]:start + tt[3] + size]

    @staticmethod
    def _value(b, pos, vt):
        fixed = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<B",
                 10: "<Q", 11: "<q", 12: "<d"}
        if vt in fixed:
            return struct.unpack_from(fixed[vt], b, pos)[0], pos + struct.calcsize(fixed[vt])
        if vt == 8:
            n = struct.unpack_from("<Q", b, pos)[0]
            return b[pos + 8:pos + 8 + n], pos + 8 + n
        if vt == 9:
            et, n = struct.unpack_from("<iQ", b, pos)
            pos += 12
            for _ in range(n):
                _, pos = Gguf._value(b, pos, et)
            return None, pos
        raise ValueError("bad gguf value type %d" % vt)

    def get(self, name):
        for t in self.tensors:
            if t[0] == name:
                return t
        raise KeyError(name)

    def set(self, name, type_code, data):
        t = self.get(name)
        _, be, bb, _ = TYPES[type_code]
        n = int(np.prod(t[1]))
        assert len(data) == n // be * bb, (name, len(data))
        t[2] = type_code
        t[3] = bytes(data)

    def write(self, path):
        out = bytearray(b"GGUF" + struct.pack("<IQQ", self.version, len(self.tensors), self.n_kv))
        out += self.kv_raw
        off = 0
        pad = lambda x: (x + self.alignment - 1) // self.alignment * self.alignment
        for name, dims, t, data in self.tensors:
            nb = name.encode()
            out += struct.pack("<Q", len(nb)) + nb + struct.pack("<I", len(dims))
            out += struct.pack("<%dq" % len(dims), *dims) + struct.pack("<iQ", t, off)
            off += pad(len(data))
        out += b"\0" * (pad(len(out)) - len(out))
        for _, _, _, data in self.tensors:
            out += data + b"\0" * (pad(len(data)) - len(data))
        open(path, "wb").write(out)


def run_oracle(args):
    r = subprocess.run([ORACLE, "quantize"] + args, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("oracle quantize %s failed:\n%s" % (args, r.stderr[-2000:]))


class Workspace:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quant-goldens-")
        self.base_path = os.path.join(self.dir, "base.gguf")
        subprocess.run([sys.executable, MAKE_MODEL, self.base_path, "--preset", "k256",
                        "--layers", "1", "--dtype", "f32"], check=True, capture_output=True)
        self.base = Gguf(self.base_path)
        t = self.base.get(TENSOR)
        self.row_len, self.n_rows = t[1][0], t[1][1]

    def quantize(self, values, qname, code):
        """Reference blocks of the [n_rows, row_len] f32 matrix `values`."""
        g = Gguf(self.base_path)
        g.set(TENSOR, 0, values.astype("<f4").tobytes())
        src, dst = os.path.join(self.dir, "q_in.gguf"), os.path.join(self.dir, "q_out.gguf")
        g.write(src)
        run_oracle([src, dst, qname, "--pure"])
        t = Gguf(dst).get(TENSOR)
        if t[2] != code:
            raise RuntimeError("oracle wrote type %d for %s, wanted %d" % (t[2], TENSOR, code))
        return t[3]

    def dequantize(self, code, blocks):
        """Reference f32 values of `blocks` (filling the whole tensor)."""
        _, be, bb, _ = TYPES[code]
        need = self.row_len * self.n_rows // be * bb
        data = (blocks * (need // len(blocks) + 1))[:need]
        g = Gguf(self.base_path)
        g.set(TENSOR, code, data)
        src, dst = os.path.join(self.dir, "d_in.gguf"), os.path.join(self.dir, "d_out.gguf")
        g.write(src)
        run_oracle([src, dst, "F32", "--pure", "--allow-requantize"])
        t = Gguf(dst).get(TENSOR)
        assert t[2] == 0
        return np.frombuffer(t[3], "<f4")[:len(blocks) // bb * be].copy()


# ---------------------------------------------------------------- inputs
def quant_rows(rng, row_len):
    """Rows of 256 values, one per input family the quantizers must agree on."""
    g = lambda: rng.standard_normal(row_len).astype(np.float32)
    rows = [
        g(),                                                          # plain gaussian
        (rng.integers(-16, 16, row_len) * 0.125).astype(np.float32),  # exact ties
        np.zeros(row_len, np.float32),                                # all zero
        -np.abs(g()),                                                 # negative only
        g() * 2.0e4,                                                  # huge
        np.where(rng.random(row_len) < 0.05, g() * 40, g() * 0.01).astype(np.float32),  # outliers
        g() * 1e-6,                                                   # scales in f16 subnormals
        np.abs(g()) + 1.0,                                            # positive, offset
        np.float16(g()).astype(np.float32),                           # came from f16
    ]
    # the all-equal block and a half-zero block, one block each (32 wide)
    r = g()
    r[:32] = 0.75
    r[32:48] = 0.0
    rows.append(r)
    return np.stack(rows).astype(np.float32)


def rand_f16_scale(rng, n, lo=-10, hi=2):
    mag = np.exp2(rng.uniform(lo, hi, n)) * np.where(rng.random(n) < 0.5, -1, 1)
    return np.float16(mag).view("<u2")


def dequant_blocks(rng, code, nblocks):
    """Random blocks with sane scale fields (and a few special ones)."""
    name, be, bb, _ = TYPES[code]
    raw = bytearray(rng.integers(0, 256, nblocks * bb, dtype=np.uint8).tobytes())

    def put16(i, off, v):
        struct.pack_into("<H", raw, i * bb + off, int(v))

    if name in ("F16",):
        vals = np.float16(rng.standard_normal(nblocks) * np.exp2(rng.uniform(-20, 15, nblocks)))
        vals[:4] = np.array([0.0, -0.0, 65504.0, 6e-8], np.float16)
        return bytearray(vals.view("<u2").tobytes())
    if name == "BF16":
        v = (rng.standard_normal(nblocks) * np.exp2(rng.uniform(-100, 100, nblocks))).astype(np.float32)
        return bytearray((v.view("<u4") >> 16).astype("<u2").tobytes())
    d_off = {"Q2_K": [80, 82], "Q3_K": [108], "Q6_K": [208], "TQ1_0": [52], "TQ2_0": [64],
             "Q4_1": [0, 2], "Q5_1": [0, 2], "Q4_K": [0, 2], "Q5_K": [0, 2]}
    if name == "Q8_K":
        for i in range(nblocks):
            struct.pack_into("<f", raw, i * bb, float(rng.standard_normal() * 1e-3))
        return raw
    if name == "MXFP4":
        es = [0, 1, 252, 127] + list(rng.integers(100, 140, max(0, nblocks - 4)))  # 255 is refused as invalid
        for i in range(nblocks):
            raw[i * bb] = int(es[i % len(es)])
        return raw
    if name == "NVFP4":
        return raw  # every UE4M3 byte is decodable (0x7F and sign bit included)
    if name == "IQ1_M":
        for i in range(nblocks):
            d = int(rand_f16_scale(rng, 1)[0])
            sc = list(struct.unpack_from("<4H", raw, i * bb + 48))
            for k in range(4):
                sc[k] = (sc[k] & 0x0FFF) | (((d >> (4 * k)) & 0xF) << 12)
            struct.pack_into("<4H", raw, i * bb + 48, *sc)
        return raw
    offs = d_off.get(name, [0])
    for i in range(nblocks):
        for off in offs:
            put16(i, off, rand_f16_scale(rng, 1)[0])
    if nblocks > 2:  # a subnormal and a zero scale
        put16(1, offs[0], 0x0123)
        put16(2, offs[0], 0x8000)
    return raw


# ---------------------------------------------------------------- goldens
def write_golden(path, code, q_in, q_out, d_in, d_out):
    with open(path, "wb") as f:
        f.write(b"QGOLD\x01\0\0")
        f.write(struct.pack("<IIII", code, len(q_in), len(d_out), 0))
        f.write(np.asarray(q_in, "<f4").tobytes())
        f.write(bytes(q_out))
        f.write(bytes(d_in))
        f.write(np.asarray(d_out, "<f4").tobytes())


def make_type(ws, rng, code, big):
    name, be, bb, qname = TYPES[code]
    row_len = ws.row_len
    q_in, q_out = np.zeros(0, np.float32), b""
    if qname is not None and name not in ("F32",):
        fam = quant_rows(rng, row_len)
        if be == 256 and not big:  # keep the super-block goldens small
            fam = fam[[0, 1, 2, 3, 4, 5, 6]]
        mat = np.concatenate([fam, rng.standard_normal((ws.n_rows - len(fam), row_len)).astype(np.float32)
                              * np.exp2(rng.uniform(-6, 6, (ws.n_rows - len(fam), 1))).astype(np.float32)])
        blocks = ws.quantize(mat, qname, code)
        row_bytes = row_len // be * bb
        # keep: per family row the first max(block, 64) values; with --big every row
        keep = row_len if big else max(be, 64)
        rows = ws.n_rows if big else len(fam)
        q_in = np.concatenate([mat[r, :keep] for r in range(rows)])
        q_out = b"".join(blocks[r * row_bytes:r * row_bytes + keep // be * bb] for r in range(rows))
    n_deq = (4096 if big else 256) if be > 1 else 64
    nblocks = max(1, n_deq // be) if be > 1 else n_deq
    d_in = dequant_blocks(rng, code, max(nblocks, 3) if be > 1 else nblocks)
    d_out = ws.dequantize(code, bytes(d_in))
    return q_in, q_out, bytes(d_in), d_out


# ---------------------------------------------------------------- grids
def recover_grids(ws):
    """Decodes blocks that address every grid entry once; returns {table: values}."""
    one = 0x3C00  # fp16 1.0
    out = {}

    def blocks_iq2xxs():
        raw = bytearray()
        for blk in range(256 // 32):
            b = bytearray(66)
            struct.pack_into("<H", b, 0, one)
            for sb in range(8):
                idx = [blk * 32 + sb * 4 + l for l in range(4)]
                a1 = 7 << 28  # scale nibble 7, no signs
                struct.pack_into("<4BI", b, 2 + 8 * sb, *idx, a1)
            raw += b
        return raw, 256, lambda v: v / ((1.0 * 7.5) * 0.25), 8

    def blocks_iq2xs():
        raw = bytearray()
        for blk in range(512 // 32):
            b = bytearray(74)
            struct.pack_into("<H", b, 0, one)
            struct.pack_into("<32H", b, 2, *[blk * 32 + k for k in range(32)])
            b[66:74] = bytes([0x77] * 8)
            raw += b
        return raw, 512, lambda v: v / ((1.0 * 7.5) * 0.25), 8

    def blocks_iq2s():
        raw = bytearray()
        for blk in range(1024 // 32):
            b = bytearray(82)
            struct.pack_into("<H", b, 0, one)
            for g in range(32):
                i = blk * 32 + g
                b[2 + g] = i & 0xFF
                b[66 + g // 4] |= ((i >> 8) & 3) << (2 * (g % 4))
            b[74:82] = bytes([0x77] * 8)
            raw += b
        return raw, 1024, lambda v: v / ((1.0 * 7.5) * 0.25), 8

    def blocks_iq3xxs():
        raw = bytearray()
        for blk in range(256 // 64):
            b = bytearray(98)
            struct.pack_into("<H", b, 0, one)
            b[2:66] = bytes(range(blk * 64, blk * 64 + 64))
            for sb in range(8):
                struct.pack_into("<I", b, 66 + 4 * sb, 7 << 28)
            raw += b
        return raw, 256, lambda v: v / ((1.0 * 7.5) * 0.5), 4

    def blocks_iq3s():
        raw = bytearray()
        for blk in range(512 // 64):
            b = bytearray(110)
            struct.pack_into("<H", b, 0, one)
            for k in range(64):
                i = blk * 64 + k
                b[2 + k] = i & 0xFF
                b[66 + k // 8] |= ((i >> 8) & 1) << (k % 8)
            raw += b  # signs 0, scales nibble 0 -> db = d
        return raw, 512, lambda v: v / 1.0, 4

    def blocks_iq1s():
        raw = bytearray()
        for blk in range(2048 // 32):
            b = bytearray(50)
            struct.pack_into("<H", b, 0, one)
            for sb in range(8):
                h = 0
                for l in range(4):
                    i = blk * 32 + sb * 4 + l
                    b[2 + sb * 4 + l] = i & 0xFF
                    h |= ((i >> 8) & 7) << (3 * l)
                struct.pack_into("<H", b, 34 + 2 * sb, h)  # scale 1, delta +1/8
            raw += b
        return raw, 2048, lambda v: v - 0.125, 8

    makers = {"iq2xxs": (16, blocks_iq2xxs), "iq2xs": (17, blocks_iq2xs), "iq2s": (22, blocks_iq2s),
              "iq3xxs": (18, blocks_iq3xxs), "iq3s": (21, blocks_iq3s), "iq1s": (19, blocks_iq1s)}
    for table, (code, mk) in makers.items():
        raw, n, inv, width = mk()
        vals = ws.dequantize(code, bytes(raw))
        g = np.rint(inv(vals.astype(np.float64))).astype(np.int64)
        assert np.allclose(inv(vals.astype(np.float64)), g, atol=1e-6), table
        out[table] = g.reshape(n, width)
    return out


def grids_cpp(grids):
    """C++ data: each entry as one code word, 2 or 3 bits per element."""
    maps = {"iq2xxs": [8, 25, 43], "iq2xs": [8, 25, 43], "iq2s": [8, 25, 43],
            "iq1s": [-1, 0, 1], "iq3xxs": [4, 12, 20, 28, 36, 44, 52, 62],
            "iq3s": [1, 3, 5, 7, 9, 11, 13, 15]}
    lines = []
    for table, g in grids.items():
        m = maps[table]
        bits = 2 if len(m) <= 4 else 3
        codes = []
        for e in g:
            c = 0
            for i, v in enumerate(e):
                c |= m.index(int(v)) << (bits * i)
            codes.append(c)
        lines.append("const uint16_t k%sCodes[%d] = {" % (table.upper(), len(codes)))
        for i in range(0, len(codes), 12):
            lines.append("    " + ", ".join("0x%04x" % c for c in codes[i:i + 12]) + ",")
        lines.append("};")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--big", action="store_true", help="many blocks per type (local checks, do not commit)")
    ap.add_argument("--grids", action="store_true", help="print the i-quant codebooks as C++ data")
    ap.add_argument("--types", default="", help="comma-separated subset")
    ap.add_argument("--seed", type=int, default=20240601)
    a = ap.parse_args()
    ws = Workspace()
    if a.grids:
        print(grids_cpp(recover_grids(ws)))
        return
    os.makedirs(a.out, exist_ok=True)
    names = a.types.split(",") if a.types else [v[0] for v in TYPES.values() if v[0] not in NO_GOLDEN]
    for name in names:
        code = BY_NAME[name]
        rng = np.random.default_rng([a.seed, code])
        q_in, q_out, d_in, d_out = make_type(ws, rng, code, a.big)
        path = os.path.join(a.out, name.lower() + ".qgold")
        write_golden(path, code, q_in, q_out, d_in, d_out)
        print("%-8s quant %5d values, dequant %5d values -> %s (%d bytes)"
              % (name, len(q_in), len(d_out), path, os.path.getsize(path)))


if __name__ == "__main__":
    main()

"""Token bytes become text the way Python's own decoder makes it: one U+FFFD
per maximal invalid subpart, as bytes.decode("utf-8", errors="replace")
gives. The bundled model's vocabulary has a token for every byte, so any
byte string can be spelled with it."""

import random

import pytest

from quarn import Engine

# Byte strings that are not valid UTF-8: stray and overlong forms,
# surrogates, values above U+10FFFF, characters cut short at the end and in
# the middle.
INVALID = [
    b"\x80", b"\x80\xbf\x80", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xed\xa0\x80",
    b"\xed\xbf\xbf", b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80",
    b"\xf8\x88\x80\x80\x80", b"\xfc\x84\x80\x80\x80\x80", b"\xfe\xff", b"\xc2A", b"\xe0\xa0A", b"\xf0\x90\x80A",
    b"\xdf\xdf", b"\xc3\xc3\xa9", b"a\xf1\x80\x80\xe1\x80\xc2b\x80c\x80\xbfd", b"\xe1\x80\xe2\xf0\x91\x92\xf1\xbfA",
    b"\xc2", b"\xe0\xa0", b"\xf0\x9f\x98", b"caf\xc3\xa9\xc3", b"\xff\xf0\x9f", b"\xe0\x80", b"\xed\xa0",
    b"\xf4\x90", b"\xed\x9f\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf",
]


@pytest.fixture(scope="module")
def engine(bundled_model):
    return Engine.from_gguf(str(bundled_model))


def byte_ids(data):
    # "<0x00>" .. "<0xFF>" are ids 3 .. 258 in the bundled vocabulary
    return [3 + b for b in data]


def test_byte_tokens_are_bytes(engine):
    assert engine.detokenize(byte_ids(b"Hi \xc3\xa9")) == "Hi \u00e9"


@pytest.mark.parametrize("data", INVALID, ids=lambda d: d.hex())
def test_invalid_bytes_decode_like_python(engine, data):
    assert engine.detokenize(byte_ids(data)) == data.decode("utf-8", errors="replace")


def random_bytes(rng):
    """Mostly UTF-8-shaped: ASCII, whole characters of every length, their
    first bytes alone, continuation bytes, and bytes that never occur."""
    out = bytearray()
    for _ in range(rng.randint(1, 12)):
        kind = rng.randrange(6)
        if kind == 0:
            out += bytes([rng.randint(0x20, 0x7E)])
        elif kind in (1, 2):
            c = chr(rng.choice([rng.randint(0x80, 0x7FF), rng.randint(0x800, 0xFFFF), rng.randint(0x10000, 0x10FFFF)]))
            enc = c.encode("utf-8", errors="surrogatepass")
            out += enc if kind == 1 else enc[:rng.randint(1, len(enc))]
        elif kind == 3:
            out += bytes([rng.randint(0x80, 0xBF)])
        elif kind == 4:
            out += bytes([rng.choice([0xC0, 0xC1, 0xF5, 0xF8, 0xFE, 0xFF, 0xE0, 0xED, 0xF0, 0xF4])])
        else:
            out += bytes([rng.randint(0xC2, 0xF4)])
    return bytes(out)


def test_random_bytes_decode_like_python(engine):
    rng = random.Random(7)
    for _ in range(2000):
        data = random_bytes(rng)
        assert engine.detokenize(byte_ids(data)) == data.decode("utf-8", errors="replace"), data

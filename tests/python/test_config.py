import pytest

import _quarn
from quarn import GbnfConstraint, GenerateConfig


def test_defaults_and_repr():
    c = GenerateConfig()
    assert (c.max_tokens, c.top_k) == (512, 40)
    assert c.stop_strings == [] and c.grammar is None
    assert repr(c) == "GenerateConfig(max_tokens=512, temperature=0.7, top_p=0.9, top_k=40, rep_penalty=1.1)"


@pytest.mark.parametrize("value, shown", [
    (1.0, "1"),
    (0.0, "0"),
    (0.1, "0.1"),
    (2.5, "2.5"),
    (1e-7, "0.0000001"),
    (1e10, "10000000000"),
    (-0.25, "-0.25"),
])
def test_repr_floats_shortest_positional(value, shown):
    c = GenerateConfig(temperature=value)
    assert f"temperature={shown}," in repr(c)


def test_positional_order_and_float32_narrowing():
    g = GbnfConstraint.integer()
    c = GenerateConfig(7, 0.1, 0.5, 3, 1.25, ("a", "b"), g)
    assert (c.max_tokens, c.top_p, c.top_k, c.repetition_penalty) == (7, 0.5, 3, 1.25)
    assert c.temperature == pytest.approx(0.1) and c.temperature != 0.1  # widened 32-bit value
    assert c.stop_strings == ["a", "b"]
    assert c.grammar is g
    assert repr(c) == "GenerateConfig(max_tokens=7, temperature=0.1, top_p=0.5, top_k=3, rep_penalty=1.25)"


@pytest.mark.parametrize("kwargs, exc, name", [
    ({"max_tokens": -1}, OverflowError, "max_tokens"),
    ({"top_k": -5}, OverflowError, "top_k"),
    ({"max_tokens": 2 ** 64}, OverflowError, "max_tokens"),
    ({"max_tokens": 1.5}, TypeError, "max_tokens"),
    ({"top_k": "3"}, TypeError, "top_k"),
    ({"temperature": "hot"}, TypeError, "temperature"),
    ({"repetition_penalty": None}, TypeError, "repetition_penalty"),
    ({"stop_strings": "stop"}, TypeError, "stop_strings"),
    ({"stop_strings": ["ok", 3]}, TypeError, "stop_strings"),
    ({"stop_strings": {"a"}}, TypeError, "stop_strings"),
    ({"grammar": "root ::= [a]"}, TypeError, "grammar"),
])
def test_constructor_rejects(kwargs, exc, name):
    with pytest.raises(exc, match=name):
        GenerateConfig(**kwargs)


def test_constructor_accepts_numbers_that_convert():
    class Half:
        def __float__(self):
            return 0.5

    c = GenerateConfig(temperature=Half(), top_p=1, max_tokens=True, stop_strings=None)
    assert (c.temperature, c.top_p, c.max_tokens, c.stop_strings) == (0.5, 1.0, 1, [])


@pytest.mark.parametrize("attr, value, exc", [
    ("max_tokens", -1, OverflowError),
    ("top_k", "x", TypeError),
    ("temperature", "x", TypeError),
    ("stop_strings", None, TypeError),
    ("stop_strings", "abc", TypeError),
    ("grammar", 3, TypeError),
])
def test_failed_setter_leaves_field_unchanged(attr, value, exc):
    c = GenerateConfig(stop_strings=["s"])
    before = getattr(c, attr)
    with pytest.raises(exc, match=attr):
        setattr(c, attr, value)
    assert getattr(c, attr) == before


def test_setters():
    c = GenerateConfig()
    c.temperature = 1.0
    c.max_tokens = 3
    c.top_k = 0
    c.stop_strings = ("x",)
    assert repr(c) == "GenerateConfig(max_tokens=3, temperature=1, top_p=0.9, top_k=0, rep_penalty=1.1)"
    got = c.stop_strings
    got.append("y")  # a fresh list each time
    assert c.stop_strings == ["x"]
    g = GbnfConstraint.json_mode()
    c.grammar = g
    assert c.grammar is g
    c.grammar = None
    assert c.grammar is None


@pytest.mark.parametrize("attr", ["max_tokens", "temperature", "top_p", "top_k", "repetition_penalty",
                                  "stop_strings", "grammar"])
def test_delete_property(attr):
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(GenerateConfig(), attr)


@pytest.mark.parametrize("cls", ["PyEngine", "PyGbnfConstraint", "PyMetrics", "PyTokenChannel"])
def test_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        getattr(_quarn, cls)()

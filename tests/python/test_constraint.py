import pytest

import _quarn
from quarn import GbnfConstraint


@pytest.mark.parametrize("make, shown", [
    (lambda: GbnfConstraint.json_mode(), "GbnfConstraint.json_mode()"),
    (lambda: GbnfConstraint.integer(), "GbnfConstraint.integer()"),
    (lambda: GbnfConstraint.identifier(), "GbnfConstraint.identifier()"),
    (lambda: GbnfConstraint.choice(["yes", "no"]), 'GbnfConstraint.choice(["yes", "no"])'),
    (lambda: GbnfConstraint.choice(("a\"b", "c\\d")), r'GbnfConstraint.choice(["a\"b", "c\\d"])'),
    (lambda: GbnfConstraint.choice(["t\tr\rn\nz\0"]), r'GbnfConstraint.choice(["t\tr\rn\nz\0"])'),
    (lambda: GbnfConstraint.choice(["\x07\u200b\x7f\u0085"]),
     r'GbnfConstraint.choice(["\u{7}\u{200b}\u{7f}\u{85}"])'),
    (lambda: GbnfConstraint.choice(["é ü 日本 🙂 '"]), "GbnfConstraint.choice([\"é ü 日本 🙂 '\"])"),
])
def test_repr(make, shown):
    assert repr(make()) == shown


def test_grammar_texts():
    assert _quarn._grammar_text(GbnfConstraint.integer()) == 'root ::= "-"? [0-9]+'
    assert _quarn._grammar_text(GbnfConstraint.identifier()) == "root ::= [a-zA-Z_] [a-zA-Z0-9_]*"
    assert _quarn._grammar_text(GbnfConstraint.json_mode()).startswith("root")  # the built-in JSON grammar
    assert _quarn._grammar_text(GbnfConstraint.choice(["yes", "no"])) == 'root ::= "yes" | "no"'
    # each option is a literal matching it exactly
    assert _quarn._grammar_text(GbnfConstraint.choice(['a"b'])) == r'root ::= "a\"b"'
    assert _quarn._grammar_text(GbnfConstraint.choice(["c:\\t\n"])) == r'root ::= "c:\\t\n"'


def test_choice_errors():
    with pytest.raises(ValueError, match=r"^choice\(\) requires at least one option$"):
        GbnfConstraint.choice([])
    with pytest.raises(TypeError, match="options"):
        GbnfConstraint.choice("yes")
    with pytest.raises(TypeError, match="options"):
        GbnfConstraint.choice(["yes", None])


def test_from_grammar():
    g = GbnfConstraint.from_grammar('root ::= "a" [0-9]+\n')
    assert repr(g) == r'GbnfConstraint.from_grammar("root ::= \"a\" [0-9]+\n")'
    assert _quarn._grammar_text(g) == 'root ::= "a" [0-9]+\n'


@pytest.mark.parametrize("text", ['other ::= "a"', "root ::= (", 'root ::= "a" undefined', ""])
def test_from_grammar_rejects(text):
    with pytest.raises(ValueError, match="^Invalid GBNF grammar: ."):
        GbnfConstraint.from_grammar(text)


def test_from_grammar_argument():
    with pytest.raises(TypeError, match="grammar"):
        GbnfConstraint.from_grammar(5)

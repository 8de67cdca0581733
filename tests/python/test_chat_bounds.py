"""Chat templates are programs from whoever made the model file: a render
that loops for hours or builds gigabytes stops with an error naming the
template and the bound. The stand-in engine gives render() only what it reads
from a model (the template, the special tokens, the file's path)."""

import pytest

from quarn import _chat, _template_bounds

MESSAGES = [{"role": "user", "content": "Hi"}]


class FileWith:
    def __init__(self, template):
        self.template = template

    def _chat_info(self):
        return self.template, "<s>", "</s>", True, "/models/hostile.gguf"


@pytest.mark.parametrize("template,bound", [
    # About 10^10 loop steps without the bound.
    ("{% for i in range(99999) %}{% for j in range(99999) %}{% endfor %}{% endfor %}", "steps"),
    ("{% macro f() %}{% for i in range(99999) %}{% endfor %}{% endmacro %}{% for i in range(99999) %}{{ f() }}"
     "{% endfor %}", "steps"),
    # Values of gigabytes built before anything is written out.
    ("{{ 'x' * 10**10 }}", "longer than"),
    ("{{ [1, 2] * 999999999 }}", "longer than"),
    ("{{ 7 ** 999999999 }}", "digits"),
    ("{% set s = 'xxxxxxxxxxxxxxxx' %}" + "{% set s = s ~ s %}" * 40 + "{{ s|length }}", "longer than"),
    ("{% set ns = namespace(s='ab') %}{% for i in range(60) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
     "longer than"),
    ("{% set ns = namespace(s='x' * 1000) %}{% for i in range(9) %}{% set ns.s = ns.s|replace('x', ns.s) %}"
     "{% endfor %}", "longer than"),
    ("{{ ('x' * 1000).replace('x', 'y' * 10000) }}", "longer than"),
    ("{{ 'x'|center(10**9) }}", "width above"),
    ("{{ 'x'.ljust(999999999) }}", "width above"),
    ("{{ '%999999999d' % 1 }}", "format width"),
    ("{{ '{:>999999999}'.format(1) }}", "format width"),
    ("{{ '%999999999s'|format('a') }}", "format width"),
    ("{{ '{0:{1}}'.format('a', 999999999) }}", "width above"),
    ("{{ '%*d' % (999999999, 1) }}", "width above"),
    # The output bound as before.
    ("{% for i in range(50000) %}{{ 'x' * 100 }}{% endfor %}", "output longer than"),
])
def test_hostile_templates_stop_at_a_bound(template, bound):
    with pytest.raises(_chat.ChatTemplateError) as info:
        _chat.render(FileWith(template), MESSAGES)
    text = str(info.value)
    assert text.startswith("the chat template of /models/hostile.gguf failed to render")
    assert bound in text


def test_the_time_bound_stops_slow_steps(monkeypatch):
    # Few steps, each slow (a large sort over and over): the clock ends it.
    monkeypatch.setattr(_template_bounds, "MAX_SECONDS", 0.05)
    template = "{% for i in range(99999) %}{% set x = range(99999)|reverse|sort|first %}{% endfor %}"
    with pytest.raises(_chat.ChatTemplateError, match=r"hostile.gguf.*0\.05 s \(the bound on a template's render"):
        _chat.render(FileWith(template), MESSAGES)


@pytest.mark.parametrize("template,expected", [
    (None, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"),
    # Ordinary work well inside the bounds: loops, macros, filters, formats, arithmetic.
    ("{% macro tag(r) %}[{{ r|upper }}]{% endmacro %}{% for m in messages * 3 %}{{ tag(m.role) }}"
     "{{ '%-4s|' % m.content }}{{ '{:>3}'.format(loop.index ** 2) }}{% endfor %}"
     "{{ (range(5000)|join(','))|length }}{{ ('ab' * 3)|center(8)|replace('a', 'c') }}{{ 'z' ~ 1 }}"
     "{{ ' %d {}' % 1700000000 }}{{ '{0:>{1}}'.format(1, 3) }}{{ '{}'.format(1700000000) }}",
     "[USER]Hi  |  1[USER]Hi  |  4[USER]Hi  |  9" + "23889" + " cbcbcb z1" + " 1700000000 {}  11700000000"),
])
def test_ordinary_templates_render_as_before(template, expected):
    assert _chat.render(FileWith(template), MESSAGES) == expected


def test_a_render_leaves_the_threads_tracer_as_it_was():
    import sys

    def tracer(frame, event, arg):
        return None

    sys.settrace(tracer)
    try:
        _chat.render(FileWith("{% for i in range(3) %}{{ i }}{% endfor %}"), MESSAGES)
        with pytest.raises(_chat.ChatTemplateError):
            _chat.render(FileWith("{% for i in range(99999) %}{% for j in range(99) %}{% endfor %}{% endfor %}"),
                         MESSAGES)
        assert sys.gettrace() is tracer
    finally:
        sys.settrace(None)

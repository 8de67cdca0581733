"""Bounds on the work a chat template may do.

A template is a program from whoever made the model file (or from the
caller); Jinja's sandbox keeps it away from Python's internals but not from
looping for hours (two nested ``range(99999)`` loops) or building a string of
gigabytes in one expression (``'x' * 10**10``). The environment made here
stops a render that

- executes more than ``MAX_STEPS`` lines of the template's compiled code (each
  loop iteration is at least one), or runs longer than ``MAX_SECONDS``;
- makes a string, list or number larger than ``MAX_VALUE`` through ``*``,
  ``**``, ``%``, ``str.format`` or a width argument of a filter.

The rendered output itself is bounded by the caller (``_chat.MAX_RENDERED``).
Errors are ``ChatTemplateError`` naming the bound; the caller adds which
template it was.
"""

import re
import sys
import time

# Lines of the template's code a render may execute.
MAX_STEPS = 1_000_000
# Wall-clock bound on a render, checked at every step.
MAX_SECONDS = 1.0
# Largest string / list (in items) / integer (in decimal digits, about) an
# operator or filter may make; the rendered prompt has the same bound.
MAX_VALUE = 1 << 20

# The file name Jinja gives the code it compiles from template source.
_TEMPLATE_FILE = "<template>"


def _error(message):
    from quarn._chat import ChatTemplateError

    return ChatTemplateError(message)


class _Budget:
    """Counts line events in template frames on the current thread."""

    def __init__(self, max_steps, max_seconds):
        self.max_steps = max_steps
        self.max_seconds = max_seconds
        self.steps = 0
        self.deadline = None

    def _local(self, frame, event, arg):
        if event == "line":
            self.steps += 1
            if self.steps > self.max_steps:
                raise _error(f"stopped after {self.max_steps} steps (the bound on a template's work)")
            if time.monotonic() > self.deadline:
                raise _error(f"stopped after {self.max_seconds:g} s (the bound on a template's render time)")
        return self._local

    def _global(self, frame, event, arg):
        # Only the template's own code is traced line by line: the runtime
        # and the filters it calls work on values whose sizes are bounded.
        if frame.f_code.co_filename == _TEMPLATE_FILE:
            return self._local
        return None

    def run(self, step):
        """Calls ``step()`` (one resumption of the render) under the budget."""
        if self.deadline is None:
            self.deadline = time.monotonic() + self.max_seconds
        previous = sys.gettrace()
        sys.settrace(self._global)
        try:
            return step()
        finally:
            sys.settrace(previous)


def _size(value):
    if isinstance(value, (str, bytes, list, tuple)):
        return len(value)
    if isinstance(value, int) and not isinstance(value, bool):
        return (value.bit_length() * 3) // 10  # about the decimal digits
    return 0


def _check_product(left, right):
    # A sequence times a count: the result's length is known before it is made.
    for seq, count in ((left, right), (right, left)):
        if isinstance(seq, (str, bytes, list, tuple)) and isinstance(count, int):
            if len(seq) * max(count, 0) > MAX_VALUE:
                raise _error(f"a value longer than {MAX_VALUE} (the bound on a template's values)")
            return
    if isinstance(left, int) and isinstance(right, int):
        if _size(left) + _size(right) > MAX_VALUE:
            raise _error(f"a number longer than {MAX_VALUE} digits (the bound on a template's values)")


def _check_power(base, exponent):
    if isinstance(base, int) and isinstance(exponent, int) and exponent > 1 and abs(base) > 1:
        # digits of base ** exponent ~ exponent * digits(base)
        if exponent * max(abs(base).bit_length(), 1) * 3 // 10 > MAX_VALUE:
            raise _error(f"a number longer than {MAX_VALUE} digits (the bound on a template's values)")


def _check_widths(spec_text):
    """Refuses field widths or precisions above the bound in a %- or {}-format."""

    for m in re.finditer(r"(\d{7,})", spec_text):
        if int(m.group(1)) > MAX_VALUE:
            raise _error(f"a format width above {MAX_VALUE} (the bound on a template's values)")


def _check_counts(values):
    for v in values:
        if isinstance(v, int) and not isinstance(v, bool) and v > MAX_VALUE:
            raise _error(f"a width above {MAX_VALUE} (the bound on a template's values)")


def _check_value(value):
    if _size(value) > MAX_VALUE:
        raise _error(f"a value longer than {MAX_VALUE} (the bound on a template's values)")
    return value


def _check_sum(left, right):
    if isinstance(left, (str, bytes, list, tuple)) and isinstance(right, (str, bytes, list, tuple)):
        if len(left) + len(right) > MAX_VALUE:
            raise _error(f"a value longer than {MAX_VALUE} (the bound on a template's values)")


def _check_replace(s, old, new):
    # The result's length is known before it is made.
    if isinstance(s, str) and isinstance(old, str) and isinstance(new, str):
        count = s.count(old) if old else len(s) + 1
        if len(s) + count * (len(new) - len(old)) > MAX_VALUE:
            raise _error(f"a value longer than {MAX_VALUE} (the bound on a template's values)")


# Filters whose numeric argument is the width of what they make.
_WIDTH_FILTERS = frozenset(["center", "indent", "truncate", "wordwrap", "filesizeformat"])


def _bounded_filter(name, fn):
    skip = 2 if getattr(fn, "jinja_pass_arg", None) is not None else 1

    def wrapper(*args, **kwargs):
        if name in _WIDTH_FILTERS:
            for v in list(args[skip:]) + list(kwargs.values()):
                if isinstance(v, int) and not isinstance(v, bool) and v > MAX_VALUE:
                    raise _error(f"a width above {MAX_VALUE} (the bound on a template's values)")
                _check_value(v)
        elif name == "replace" and len(args) >= skip + 2:
            _check_replace(args[skip - 1], args[skip], args[skip + 1])
        elif name == "format" and isinstance(args[skip - 1] if len(args) >= skip else None, str):
            _check_widths(args[skip - 1])
        # Anything else: the result is checked once made (its inputs are
        # bounded, so it is at most a bounded multiple of the bound).
        return _check_value(fn(*args, **kwargs))

    wrapper.__name__ = getattr(fn, "__name__", name)
    wrapper.__doc__ = getattr(fn, "__doc__", None)
    if skip == 2:
        wrapper.jinja_pass_arg = fn.jinja_pass_arg
    return wrapper


def bounded_environment(**options):
    """An immutable sandbox environment whose templates render under the bounds above."""
    from jinja2 import Template
    from jinja2.compiler import CodeGenerator
    from jinja2.sandbox import ImmutableSandboxedEnvironment

    class BoundedTemplate(Template):
        def generate(self, *args, **kwargs):
            budget = _Budget(MAX_STEPS, MAX_SECONDS)
            inner = super().generate(*args, **kwargs)
            done = object()
            while True:
                chunk = budget.run(lambda: next(inner, done))
                if chunk is done:
                    return
                yield chunk

        def render(self, *args, **kwargs):
            return "".join(self.generate(*args, **kwargs))

    class BoundedCodeGenerator(CodeGenerator):
        # `a ~ b` is not an operator the sandbox sees: check what it makes.
        def visit_Concat(self, node, frame):
            self.write("environment.checked_value(")
            super().visit_Concat(node, frame)
            self.write(")")

    class BoundedEnvironment(ImmutableSandboxedEnvironment):
        intercepted_binops = frozenset(["*", "**", "%", "+"])
        template_class = BoundedTemplate
        code_generator_class = BoundedCodeGenerator

        @staticmethod
        def checked_value(value):
            return _check_value(value)

        def call_binop(self, context, operator, left, right):
            if operator == "*":
                _check_product(left, right)
            elif operator == "**":
                _check_power(left, right)
            elif operator == "+":
                _check_sum(left, right)
            elif operator == "%" and isinstance(left, str):
                _check_widths(left)
                if "*" in left:  # '%*d' % (10**9, 1)
                    _check_counts(right if isinstance(right, (tuple, list)) else [right])
            return super().call_binop(context, operator, left, right)

        def wrap_str_format(self, value):
            if isinstance(getattr(value, "__self__", None), str):
                _check_widths(value.__self__)
            wrapped = super().wrap_str_format(value)
            if wrapped is None:
                return None

            nested = re.search(r"\{[^{}]*\{", value.__self__) is not None

            def bounded(*args, **kwargs):
                # A width may come as an argument too: '{0:{1}}'.format(x, 10**9).
                if nested:
                    _check_counts(list(args) + list(kwargs.values()))
                return _check_value(wrapped(*args, **kwargs))

            return bounded

        def call(__self, __context, __obj, *args, **kwargs):  # noqa: N805 (the sandbox's signature)
            # Methods of strings and lists: a count or width argument is the
            # size of what they make (ljust, zfill, expandtabs, ...).
            if isinstance(getattr(__obj, "__self__", None), (str, bytes, list)):
                for v in list(args) + list(kwargs.values()):
                    if isinstance(v, int) and not isinstance(v, bool) and v > MAX_VALUE:
                        raise _error(f"a width above {MAX_VALUE} (the bound on a template's values)")
                if getattr(__obj, "__name__", "") == "replace" and len(args) >= 2:
                    _check_replace(__obj.__self__, args[0], args[1])
            return _check_value(super().call(__context, __obj, *args, **kwargs))

    env = BoundedEnvironment(**options)
    env.filters = {name: _bounded_filter(name, fn) for name, fn in env.filters.items()}
    return env

"""Chat prompts: the model file's chat template, rendered in a sandbox.

A GGUF file's ``tokenizer.chat_template`` is a Jinja program written by
whoever made the file, so it runs in Jinja's immutable sandbox (no access to
Python internals, no files, no network) and its output is bounded. Files
without a template get ChatML.
"""

import os

from quarn._template_bounds import bounded_environment

# What files without a template use.
CHATML = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)

# Upper bound on a rendered prompt, in characters.
MAX_RENDERED = 1 << 20


class ChatTemplateError(ValueError):
    """A chat template failed to render."""


def _raise_exception(message):
    raise ChatTemplateError(message)


def _strftime_now(fmt):
    import datetime

    return datetime.datetime.now().strftime(fmt)


def _messages(messages):
    if isinstance(messages, (str, bytes)) or not hasattr(messages, "__iter__"):
        raise TypeError("messages must be a sequence of dicts with 'role' and 'content'")
    out = []
    for i, m in enumerate(messages):
        if not hasattr(m, "keys") or "role" not in m:
            raise TypeError(f"messages[{i}] must be a dict with 'role' and 'content'")
        out.append(dict(m))
    return out


def render(engine, messages, add_generation_prompt=True, **variables):
    """The prompt text for ``messages`` under the engine's chat template;
    `variables` are further template variables (``tools``, ``enable_thinking``)."""
    template, bos, eos, adds_bos, path = engine._chat_info()
    msgs = _messages(messages)
    if template is not None:
        where = f"the chat template of {os.fspath(path)}"
        source = template
    else:
        where = "the built-in ChatML template"
        source = CHATML
    try:
        from jinja2.sandbox import ImmutableSandboxedEnvironment
    except ImportError as e:  # pragma: no cover - a packaging problem
        raise RuntimeError("chat templates need Jinja2 (Debian: python3-jinja2)") from e
    env = bounded_environment(trim_blocks=True, lstrip_blocks=True, autoescape=False)
    env.globals["raise_exception"] = _raise_exception
    env.globals["strftime_now"] = _strftime_now
    parts, size = [], 0
    try:
        compiled = env.from_string(source)
        for chunk in compiled.generate(dict(variables, messages=msgs, add_generation_prompt=add_generation_prompt,
                                            bos_token=bos, eos_token=eos)):
            size += len(chunk)
            if size > MAX_RENDERED:
                raise ChatTemplateError(f"output longer than {MAX_RENDERED} characters")
            parts.append(chunk)
    except RecursionError as e:
        raise ChatTemplateError(f"{where} failed to render: too deeply nested") from e
    except Exception as e:  # any failure inside the template is the template's
        raise ChatTemplateError(f"{where} failed to render: {e}") from e
    text = "".join(parts)
    # Generation puts the BOS id in front itself: do not feed it twice.
    if adds_bos and bos and text.startswith(bos):
        text = text[len(bos):]
    return text


def apply_chat_template(self, messages, add_generation_prompt=True):
    """apply_chat_template(messages, add_generation_prompt=True)

    Render ``messages`` (dicts with "role" and "content") with the model
    file's chat template, or ChatML when the file has none.

    Raises
    ------
    ValueError
        If the template fails to render (the message names the file).
    """
    return render(self, messages, add_generation_prompt)


def _turn(engine, messages, config, tools, tool_choice, parallel_tool_calls, chat_template_kwargs, reasoning):
    from quarn import _tools

    grammar = config.grammar if config is not None else None
    return _tools.ChatTurn(engine, messages, tools=tools, tool_choice=tool_choice,
                           parallel_tool_calls=parallel_tool_calls, chat_template_kwargs=chat_template_kwargs,
                           reasoning=reasoning, grammar=grammar)


def chat(self, messages, config=None, *, tools=None, tool_choice=None, parallel_tool_calls=True,
         chat_template_kwargs=None, reasoning="split"):
    """chat(messages, config=None, *, tools=None, tool_choice=None, parallel_tool_calls=True, chat_template_kwargs=None, reasoning="split")

    Answer a conversation: render ``messages`` with the chat template
    (ending in the assistant's turn) and generate until an end-of-turn
    token. Returns a ``ChatCompletion``: a Completion whose ``text`` is the
    answer's content, with ``reasoning`` (the text between the template's
    thinking markers, or None) and ``tool_calls`` (OpenAI-style dicts with
    ``id`` and ``function`` {``name``, ``arguments`` as JSON text}, or None)
    split out; ``finish_reason`` is "tool_calls" when the answer is calls.

    ``tools``: OpenAI function tools ({"type": "function", "function":
    {"name", "description", "parameters"}}); ``tool_choice``: "auto" (the
    default with tools), "none", "required" or {"type": "function",
    "function": {"name": ...}}. Every call is generated under the grammar of
    its ``parameters`` schema, so a completed call always validates.
    ``chat_template_kwargs``: further template variables (e.g.
    ``{"enable_thinking": False}``). ``reasoning="inline"`` keeps the
    reasoning in ``text``. A grammar in ``config`` applies after the reasoning.
    """
    turn = _turn(self, messages, config, tools, tool_choice, parallel_tool_calls, chat_template_kwargs, reasoning)
    channel = turn.open(self, config)
    try:
        for _ in channel:
            pass
    finally:
        channel.close()
    return channel.result()


def chat_stream(self, messages, config=None, *, tools=None, tool_choice=None, parallel_tool_calls=True,
                chat_template_kwargs=None, reasoning="split"):
    """chat_stream(messages, config=None, *, tools=None, tool_choice=None, parallel_tool_calls=True, chat_template_kwargs=None, reasoning="split")

    Streaming form of ``chat``: a channel to iterate over the pieces of the
    answer as they are produced (the raw text, markers included); its
    ``result()`` is the ``ChatCompletion`` once the iteration ended, and
    ``events()`` yields ("reasoning" | "content", text) deltas and finally
    ("tool_calls", calls) instead of raw pieces.
    """
    turn = _turn(self, messages, config, tools, tool_choice, parallel_tool_calls, chat_template_kwargs, reasoning)
    return turn.open(self, config)


def install(engine_type):
    engine_type.apply_chat_template = apply_chat_template
    engine_type.chat = chat
    engine_type.chat_stream = chat_stream

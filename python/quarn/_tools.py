"""Tool calls and reasoning in chat.

A chat template teaches its model one syntax for tool calls and, for
thinking models, markers around the reasoning. This module recognises that
family from the template's text (never from the file name), renders the
prompt with the tools, constrains every call with a grammar built from the
tool's ``parameters`` schema and splits the answer back into its content,
its reasoning and its calls.

Families (what the template text shows):

========== ============================================================
hermes      ``<tool_call>\\n{"name": ..., "arguments": {...}}\\n</tool_call>``
            (Qwen2.5, Qwen3, Hermes)
qwen-xml    ``<tool_call>\\n<function=NAME>\\n<parameter=KEY>\\nVALUE\\n</parameter>
            \\n</function>\\n</tool_call>`` (Qwen3.5)
llama3      ``{"name": ..., "parameters": {...}}``, possibly after
            ``<|python_tag|>`` (Llama 3.x); one call per answer
mistral     ``[TOOL_CALLS][{"name": ..., "arguments": {...}}, ...]``
gemma4      ``<|tool_call>call:NAME{...}<tool_call|>``; quarn writes the
            arguments as a JSON object and reads Gemma's own notation too
generic     templates that know nothing of tools: the tools are described in
            a system message, and the whole answer is one JSON object:
            ``{"tool_call": {"name": ..., "arguments": {...}}}``,
            ``{"tool_calls": [...]}`` (parallel calls) or
            ``{"response": "text"}`` (a reply, when the model may choose)
========== ============================================================

Reasoning markers: ``<think>`` / ``</think>`` (Qwen3, Qwen3.5, DeepSeek-R1
style), Gemma 4's ``<|channel>thought ... <channel|>``.

``tool_choice``: ``"required"`` and a named function constrain the answer from
its first token (after any reasoning); ``"auto"`` lets the model write text and
switches the grammar on when it writes the family's trigger (generation stops
at the trigger and continues from the text so far under the calls' grammar,
reusing the cached prompt); ``"none"`` leaves the answer free. A call that was
completed therefore always parses and validates against its schema.
"""

import copy
import json
import re
import secrets
import string
from typing import Any, Dict, List, NamedTuple, Optional

from quarn import _chat

NAME_RE = re.compile(r"^[A-Za-z0-9_.\-]{1,64}$")
_ID_CHARS = string.ascii_letters + string.digits


class ToolSpecError(TypeError):
    """A `tools`, `tool_choice` or message field that is not usable; `param`
    names the field."""

    def __init__(self, param, message):
        super().__init__(message)
        self.param = param


class ToolSchemaError(ValueError):
    """A tool's `parameters` schema that no grammar can honour; `param`
    names the field."""

    def __init__(self, param, message):
        super().__init__(message)
        self.param = param


class RawNumber(str):
    """A JSON number with a fraction or exponent, kept as written: a double
    would turn 1e999 into infinity, which is not JSON."""


_DECODER = json.JSONDecoder(parse_float=RawNumber)


def loads(text):
    return _DECODER.decode(text)


def dumps(value):
    """JSON text of parsed arguments (numbers as the model wrote them)."""
    if isinstance(value, RawNumber):
        return str(value)
    if isinstance(value, dict):
        return "{" + ", ".join(json.dumps(str(k), ensure_ascii=False) + ": " + dumps(v)
                               for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(dumps(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def new_call_id():
    # Nine letters and digits: the one form every family's template accepts
    # (Mistral's insists on it).
    return "".join(secrets.choice(_ID_CHARS) for _ in range(9))


# ---- checking what the caller gives ------------------------------------------

def normalize_tools(tools, param="tools"):
    """The tools as OpenAI's ``{"type": "function", "function": {...}}`` dicts
    (a bare function dict is accepted too)."""
    if tools is None:
        return []
    if isinstance(tools, (str, bytes, dict)) or not hasattr(tools, "__iter__"):
        raise ToolSpecError(param, f"'{param}' must be a list of function tools")
    out, seen = [], set()
    for i, t in enumerate(tools):
        where = f"{param}[{i}]"
        if not isinstance(t, dict):
            raise ToolSpecError(where, f"'{where}' must be an object")
        if "function" in t or "type" in t:
            if t.get("type", "function") != "function":
                raise ToolSpecError(f"{where}.type", f"'{where}.type' must be 'function'")
            fn = t.get("function")
            fwhere = f"{where}.function"
        else:
            fn, fwhere = t, where
        if not isinstance(fn, dict):
            raise ToolSpecError(fwhere, f"'{fwhere}' must be an object with 'name' and 'parameters'")
        name = fn.get("name")
        if not isinstance(name, str) or not NAME_RE.match(name):
            raise ToolSpecError(f"{fwhere}.name", f"'{fwhere}.name' must be 1 to 64 letters, digits, '_', '.' "
                                f"or '-', got {json.dumps(name)[:70]}")
        if name in seen:
            raise ToolSpecError(f"{fwhere}.name", f"two tools are named {name!r}")
        seen.add(name)
        params = fn.get("parameters")
        if params is None:
            params = {"type": "object", "properties": {}}
        if not isinstance(params, dict):
            raise ToolSpecError(f"{fwhere}.parameters", f"'{fwhere}.parameters' must be a JSON Schema object")
        desc = fn.get("description")
        if desc is not None and not isinstance(desc, str):
            raise ToolSpecError(f"{fwhere}.description", f"'{fwhere}.description' must be a string")
        f = {"name": name}
        if desc is not None:
            f["description"] = desc
        f["parameters"] = params
        out.append({"type": "function", "function": f})
    return out


def normalize_tool_choice(choice, tools, param="tool_choice"):
    """("none" | "auto" | "required", the named function or None)."""
    if choice is None:
        return ("auto", None) if tools else ("none", None)
    if isinstance(choice, str):
        if choice == "any":  # LangChain's word for "required"
            choice = "required"
        if choice not in ("none", "auto", "required"):
            raise ToolSpecError(param, f"'{param}' must be 'none', 'auto', 'required' or a named function, "
                                f"got {choice!r}")
        if choice != "none" and not tools:
            raise ToolSpecError(param, f"'{param}': {choice!r} needs 'tools'")
        return choice, None
    if isinstance(choice, dict):
        fn = choice.get("function") if "function" in choice else choice
        name = fn.get("name") if isinstance(fn, dict) else None
        if choice.get("type", "function") != "function" or not isinstance(name, str):
            raise ToolSpecError(param, f"'{param}' must name a function: "
                                "{\"type\": \"function\", \"function\": {\"name\": ...}}")
        if name not in [t["function"]["name"] for t in tools]:
            raise ToolSpecError(param, f"'{param}' names {name!r}, which is not among the tools")
        return "required", name
    raise ToolSpecError(param, f"'{param}' must be a string or an object")


def _arguments_value(args, decode=None):
    # Templates expect the arguments as a mapping (several apply `tojson` or
    # `items` to them); OpenAI clients send a JSON string.
    if isinstance(args, str):
        try:
            value = (decode or loads)(args)
        except ValueError:
            return args
        return value if isinstance(value, dict) else args
    return args


def prepare_messages(messages):
    """Messages as the templates expect them: tool-call arguments as
    mappings, `content` never None."""
    out = []
    for m in messages:
        m = dict(m)
        if m.get("content") is None:
            m["content"] = ""
        calls = m.get("tool_calls")
        if calls:
            fixed = []
            for c in calls:
                c = dict(c)
                fn = dict(c.get("function") or {})
                if "arguments" in fn:
                    fn["arguments"] = _arguments_value(fn["arguments"], json.loads)
                c["function"] = fn
                c.setdefault("type", "function")
                fixed.append(c)
            m["tool_calls"] = fixed
        elif "tool_calls" in m:
            del m["tool_calls"]  # null or []: templates test `is defined`
        out.append(m)
    return out


# ---- grammar text ----------------------------------------------------------------

def lit(s):
    """A GBNF string literal."""
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif o < 0x20 or o == 0x7F:
            out.append(f"\\x{o:02X}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _class_char(ch):
    o = ord(ch)
    if ch.isalnum() and o < 0x80:
        return ch
    if o < 0x10000:
        return f"\\u{o:04X}"
    return f"\\U{o:08X}"


def embed(grammar_text, prefix):
    """Grammar text with every rule name prefixed, so that several grammars
    can live in one; returns (text, the name of its root rule)."""
    out = []
    i, n = 0, len(grammar_text)
    while i < n:
        ch = grammar_text[i]
        if ch == "#":
            j = grammar_text.find("\n", i)
            i = n if j < 0 else j
            continue
        if ch in "\"[":
            close = '"' if ch == '"' else "]"
            j = i + 1
            while j < n and grammar_text[j] != close:
                j += 2 if grammar_text[j] == "\\" else 1
            out.append(grammar_text[i:j + 1])
            i = j + 1
            continue
        if ch == "{":
            j = grammar_text.find("}", i)
            j = n - 1 if j < 0 else j
            out.append(grammar_text[i:j + 1])
            i = j + 1
            continue
        if ch.isalnum() or ch in "_-":
            j = i
            while j < n and (grammar_text[j].isalnum() or grammar_text[j] in "_-"):
                j += 1
            out.append(prefix + grammar_text[i:j])
            i = j
            continue
        out.append(ch)
        i += 1
    return "".join(out), prefix + "root"


def not_containing(name, marker):
    """Rules named `name` for any text (possibly empty) that does not contain
    `marker`. The marker's first character must not occur again in it (true
    of every marker used here)."""
    assert marker and marker[0] not in marker[1:]
    c0 = marker[0]
    prefixes = [lit(marker[:k]) for k in range(1, len(marker))]
    breaks = [f"{lit(marker[:k])} [^{_class_char(marker[k])}{_class_char(c0)}]" for k in range(1, len(marker))]
    return (f"{name} ::= ( [^{_class_char(c0)}] | {name}-pre* ( {' | '.join(breaks)} ) )* "
            f"( {name}-pre* {name}-pre )?\n"
            f"{name}-pre ::= {' | '.join(prefixes)}\n")


_schema_cache = {}


def schema_grammar(schema, prefix):
    """The grammar of the JSON texts that validate against `schema`, its rules
    prefixed; (text, root rule)."""
    from quarn import GbnfConstraint

    key = json.dumps(schema, sort_keys=True)
    text = _schema_cache.get(key)
    if text is None:
        text = GbnfConstraint.from_json_schema(schema).grammar_text()
        if len(_schema_cache) > 256:
            _schema_cache.clear()
        _schema_cache[key] = text
    return embed(text, prefix)


def checked_schema_grammar(schema, prefix, param):
    try:
        return schema_grammar(schema, prefix)
    except ValueError as e:
        raise ToolSchemaError(param, f"'{param}' cannot be used: {e}") from None


# ---- families --------------------------------------------------------------------

class Family:
    name = "generic"
    triggers = ()        # texts that start a call in free text
    parallel = True      # whether one answer may hold several calls

    def call_rules(self, tools, forced):
        """GBNF rules: `calls` (one or several whole calls, per `parallel`)
        and, per trigger, `after-N` (the rest of the calls once trigger N is
        written). Subclasses define `call_body`."""
        raise NotImplementedError

    def parse(self, text, tools):
        """(content, [(name, arguments dict)], complete) from an answer."""
        raise NotImplementedError


def _tool_rules(tools, forced, make):
    """Rules `call-i` for each usable tool, `make(i, tool, args_rule)`
    giving its body; returns (rules text, [rule names])."""
    rules, names = [], []
    for i, t in enumerate(tools):
        fn = t["function"]
        if forced is not None and fn["name"] != forced:
            continue
        text, root = checked_schema_grammar(fn["parameters"], f"a{i}-", f"tools[{i}].function.parameters")
        rules.append(text)
        rules.append(f"call-{i} ::= {make(i, fn, root)}\n")
        names.append(f"call-{i}")
    return "".join(rules), names


def _raw_json(text, pos):
    """(value, end) of the JSON value at text[pos:] after white space."""
    while pos < len(text) and text[pos] in " \t\r\n":
        pos += 1
    return _DECODER.raw_decode(text, pos)


def _tool_named(tools, name):
    for t in tools:
        if t["function"]["name"] == name:
            return t["function"]
    return None


class Hermes(Family):
    name = "hermes"
    open, close = "<tool_call>", "</tool_call>"
    triggers = ("<tool_call>",)

    def body(self, fn, root):
        return f'"\\n{{\\"name\\": \\"{fn["name"]}\\", \\"arguments\\": " {root} "}}\\n{self.close}"'

    def call_rules(self, tools, forced):
        rules, names = _tool_rules(tools, forced, lambda i, fn, root: self.body(fn, root))
        sep = '"\\n"'
        one = " | ".join(names)
        more = f" ( {sep} {lit(self.open)} call-any )*" if self.parallel and forced is None else ""
        return (rules + f"call-any ::= {one}\n"
                f"calls ::= {lit(self.open)} call-any{more}\n"
                f"after-0 ::= call-any{more}\n")

    def _one(self, text, pos, tools):
        try:
            obj, end = _raw_json(text, pos)
        except ValueError:
            return None
        if not isinstance(obj, dict) or not isinstance(obj.get("name"), str):
            return None
        args = obj.get("arguments", obj.get("parameters", {}))
        if isinstance(args, str):
            args = _arguments_value(args)
        m = re.compile(r"\s*" + re.escape(self.close)).match(text, end)
        if m is None:
            return None
        return (obj["name"], args), m.end()

    def parse(self, text, tools):
        start = text.find(self.open)
        if start < 0:
            return text, [], True
        calls, pos = [], start
        while True:
            got = self._one(text, pos + len(self.open), tools)
            if got is None:
                return text[:start], calls, False
            calls.append(got[0])
            pos = got[1]
            m = re.compile(r"\s*" + re.escape(self.open)).match(text, pos)
            if m is None:
                break
            pos = m.end() - len(self.open)
        return text[:start], calls, True


def _plain_string(schema):
    """Whether a property is a plain string (written raw in the XML form)."""
    return (isinstance(schema, dict) and schema.get("type") == "string"
            and set(schema) <= {"type", "description", "title", "examples", "default"})


class QwenXml(Family):
    name = "qwen-xml"
    triggers = ("<tool_call>",)
    END = "\n</parameter>"

    def _props(self, params):
        props = params.get("properties") or {}
        return props if isinstance(props, dict) else {}

    def call_rules(self, tools, forced):
        rules, names = [], []
        for i, t in enumerate(tools):
            fn = t["function"]
            if forced is not None and fn["name"] != forced:
                continue
            params = fn["parameters"]
            required = set(params.get("required") or [])
            parts = []
            for j, (key, sub) in enumerate(self._props(params).items()):
                if _plain_string(sub):
                    value = "raw-value"
                else:
                    sub = dict(sub) if isinstance(sub, dict) else sub
                    for defs in ("$defs", "definitions"):
                        if isinstance(sub, dict) and defs in params and defs not in sub:
                            sub[defs] = params[defs]
                    text, value = checked_schema_grammar(sub, f"p{i}-{j}-", f"tools[{i}].function.parameters")
                    rules.append(text)
                one = f'{lit(f"<parameter={key}>" + chr(10))} {value} "\\n</parameter>\\n"'
                parts.append(one if key in required else f"( {one} )?")
            rules.append(f'call-{i} ::= "\\n<function={fn["name"]}>\\n" {" ".join(parts)} '
                         f'"</function>\\n</tool_call>"\n')
            names.append(f"call-{i}")
        rules.append(not_containing("raw-value", self.END))
        more = ' ( "\\n<tool_call>" call-any )*' if self.parallel and forced is None else ""
        return ("".join(rules) + f"call-any ::= {' | '.join(names)}\n"
                f'calls ::= "<tool_call>" call-any{more}\n'
                f"after-0 ::= call-any{more}\n")

    def parse(self, text, tools):
        start = text.find("<tool_call>")
        if start < 0:
            return text, [], True
        calls = []
        head = re.compile(r"<tool_call>\s*<function=([^>\n]+)>\n?")
        param = re.compile(r"\s*<parameter=([^>\n]+)>\n?")
        tail = re.compile(r"\s*</function>\s*</tool_call>\s*")
        pos = start
        while pos < len(text):
            m = head.match(text, pos)
            if m is None:
                return text[:start], calls, False
            name, pos = m.group(1).strip(), m.end()
            fn = _tool_named(tools, name) or {"parameters": {}}
            props = self._props(fn["parameters"])
            args = {}
            while True:
                p = param.match(text, pos)
                if p is None:
                    break
                end = text.find(self.END, p.end())
                if end < 0:
                    return text[:start], calls, False
                key, raw = p.group(1).strip(), text[p.end():end]
                if _plain_string(props.get(key)):
                    args[key] = raw
                else:
                    try:
                        args[key] = loads(raw)
                    except ValueError:
                        args[key] = raw
                pos = end + len(self.END)
            t = tail.match(text, pos)
            if t is None:
                return text[:start], calls, False
            calls.append((name, args))
            pos = t.end()
        return text[:start], calls, True


class Llama3(Family):
    name = "llama3"
    triggers = ('{"name": "', "<|python_tag|>")
    parallel = False

    def call_rules(self, tools, forced):
        rules, names = _tool_rules(
            tools, forced, lambda i, fn, root: f'"{fn["name"]}\\", \\"parameters\\": " {root} "}}"')
        return (rules + f"call-any ::= {' | '.join(names)}\n"
                f'calls ::= "{{\\"name\\": \\"" call-any\n'
                f"after-0 ::= call-any\n"
                f'after-1 ::= "{{\\"name\\": \\"" call-any\n')

    def parse(self, text, tools):
        for m in re.finditer(r"<\|python_tag\|>|\{\s*\"name\"", text):
            pos = m.start() + (len("<|python_tag|>") if m.group(0).startswith("<") else 0)
            try:
                obj, end = _raw_json(text, pos)
            except ValueError:
                return text[:m.start()], [], False
            if isinstance(obj, dict) and isinstance(obj.get("name"), str):
                args = obj.get("parameters", obj.get("arguments", {}))
                return text[:m.start()], [(obj["name"], _arguments_value(args))], True
        return text, [], True


class Mistral(Family):
    name = "mistral"
    triggers = ("[TOOL_CALLS]",)

    def call_rules(self, tools, forced):
        rules, names = _tool_rules(
            tools, forced, lambda i, fn, root: f'"{{\\"name\\": \\"{fn["name"]}\\", \\"arguments\\": " {root} "}}"')
        more = ' ( ", " call-any )*' if self.parallel and forced is None else ""
        return (rules + f"call-any ::= {' | '.join(names)}\n"
                f'calls ::= "[TOOL_CALLS][" call-any{more} "]"\n'
                f'after-0 ::= "[" call-any{more} "]"\n')

    def parse(self, text, tools):
        start = text.find("[TOOL_CALLS]")
        if start < 0:
            return text, [], True
        try:
            arr, _ = _raw_json(text, start + len("[TOOL_CALLS]"))
        except ValueError:
            return text[:start], [], False
        if isinstance(arr, dict):
            arr = [arr]
        calls = []
        for c in arr if isinstance(arr, list) else []:
            if isinstance(c, dict) and isinstance(c.get("name"), str):
                calls.append((c["name"], _arguments_value(c.get("arguments", {}))))
        return text[:start], calls, bool(calls)


_GEMMA_Q = '<|"|>'


def _gemma_value(text, pos):
    """Gemma 4's argument notation (strings in <|"|>, bare keys) -> (value, end)."""
    while pos < len(text) and text[pos] in " \n":
        pos += 1
    if text.startswith(_GEMMA_Q, pos):
        end = text.index(_GEMMA_Q, pos + len(_GEMMA_Q))
        return text[pos + len(_GEMMA_Q):end], end + len(_GEMMA_Q)
    if text.startswith("{", pos):
        out, pos = {}, pos + 1
        while True:
            while text[pos] in " \n,":
                pos += 1
            if text[pos] == "}":
                return out, pos + 1
            if text.startswith(_GEMMA_Q, pos):
                key, pos = _gemma_value(text, pos)
            else:
                colon = text.index(":", pos)
                key, pos = text[pos:colon].strip(), colon
            if text[pos] != ":":
                raise ValueError("':' expected")
            out[key], pos = _gemma_value(text, pos + 1)
    if text.startswith("[", pos):
        out, pos = [], pos + 1
        while True:
            while text[pos] in " \n,":
                pos += 1
            if text[pos] == "]":
                return out, pos + 1
            v, pos = _gemma_value(text, pos)
            out.append(v)
    m = re.compile(r"[^,}\]]+").match(text, pos)
    if m is None:
        raise ValueError("value expected")
    return loads(m.group(0).strip()), m.end()


class Gemma4(Family):
    name = "gemma4"
    triggers = ("<|tool_call>",)

    def call_rules(self, tools, forced):
        rules, names = _tool_rules(tools, forced, lambda i, fn, root: f'"call:{fn["name"]}" {root} "<tool_call|>"')
        more = ' ( "<|tool_call>" call-any )*' if self.parallel and forced is None else ""
        return (rules + f"call-any ::= {' | '.join(names)}\n"
                f'calls ::= "<|tool_call>" call-any{more}\n'
                f"after-0 ::= call-any{more}\n")

    def parse(self, text, tools):
        start = text.find("<|tool_call>")
        if start < 0:
            return text, [], True
        calls, pos = [], start
        head = re.compile(r"\s*<\|tool_call>call:([A-Za-z0-9_.\-]+)")
        while pos < len(text):
            m = head.match(text, pos)
            if m is None:
                if text[pos:].strip():
                    return text[:start], calls, False
                break
            name, pos = m.group(1), m.end()
            try:
                args, pos = _raw_json(text, pos)
            except ValueError:
                try:
                    args, pos = _gemma_value(text, pos)
                except (ValueError, IndexError):
                    return text[:start], calls, False
            while pos < len(text) and text[pos] in " \t\r\n":
                pos += 1
            if not text.startswith("<tool_call|>", pos):
                return text[:start], calls, False
            pos += len("<tool_call|>")
            calls.append((name, args))
        return text[:start], calls, True


class Generic(Family):
    name = "generic"
    triggers = ()

    def call_rules(self, tools, forced):
        rules, names = _tool_rules(
            tools, forced, lambda i, fn, root: f'"{{\\"name\\": \\"{fn["name"]}\\", \\"arguments\\": " {root} "}}"')
        text, sroot = schema_grammar({"type": "string"}, "s-")
        one = '"{\\"tool_call\\": " call-any "}"'
        if self.parallel and forced is None:
            one = f'{one} | "{{\\"tool_calls\\": [" call-any ( ", " call-any )* "]}}"'
        return (rules + text + f"call-any ::= {' | '.join(names)}\n"
                f"calls ::= {one}\n"
                f'reply ::= "{{\\"response\\": " {sroot} "}}"\n')

    def parse(self, text, tools):
        try:
            obj, end = _raw_json(text, 0)
        except ValueError:
            return text, [], not text.lstrip().startswith("{")
        if not isinstance(obj, dict):
            return text, [], True
        if isinstance(obj.get("response"), str):
            return obj["response"], [], True
        raw = obj.get("tool_calls") if "tool_calls" in obj else [obj.get("tool_call")]
        calls = [(c["name"], _arguments_value(c.get("arguments", {}))) for c in raw or []
                 if isinstance(c, dict) and isinstance(c.get("name"), str)]
        return ("" if calls else text), calls, True

    def system_text(self, tools, choice, parallel):
        lines = ["You can call the following tools. Each is given with the JSON Schema of its arguments:"]
        for t in tools:
            lines.append(json.dumps(t["function"], ensure_ascii=False))
        lines.append("")
        how = ('Answer with one JSON object and nothing else. To call a tool: '
               '{"tool_call": {"name": "<tool name>", "arguments": {<its arguments>}}}')
        if parallel:
            how += ('; to call several at once: {"tool_calls": [{"name": ..., "arguments": ...}, ...]}')
        if choice == "auto":
            how += '; to answer without a tool: {"response": "<your answer>"}'
        lines.append(how + ".")
        return "\n".join(lines)


def generic_history(msgs):
    """Calls and results in the generic format's words, for templates that
    know nothing of them: a call is the assistant's JSON answer, a result a
    user message holding {"tool_response": ...}."""
    out = []
    for m in msgs:
        if m.get("tool_calls"):
            calls = [{"name": c["function"].get("name"), "arguments": c["function"].get("arguments", {})}
                     for c in m["tool_calls"]]
            body = {"tool_call": calls[0]} if len(calls) == 1 else {"tool_calls": calls}
            m = {"role": "assistant", "content": json.dumps(body, ensure_ascii=False)}
        elif m.get("role") == "tool":
            resp = {"content": m.get("content", "")}
            if m.get("name"):
                resp["name"] = m["name"]
            if m.get("tool_call_id"):
                resp["tool_call_id"] = m["tool_call_id"]
            m = {"role": "user", "content": json.dumps({"tool_response": resp}, ensure_ascii=False)}
        out.append(m)
    return out


def family_of(template):
    """The tool-call family a template's text teaches."""
    t = template or ""
    if not re.search(r"\btools\b", t):
        return Generic()
    if "<function=" in t and "<parameter=" in t:
        return QwenXml()
    if "<tool_call>" in t:
        return Hermes()
    if "[TOOL_CALLS]" in t:
        return Mistral()
    if "<|tool_call>" in t:
        return Gemma4()
    if "<|python_tag|>" in t or ('"parameters"' in t and "<|start_header_id|>" in t):
        return Llama3()
    return Generic()


class Reasoning(NamedTuple):
    open: str
    close: str
    lead: str  # what follows the open marker before the reasoning itself


def reasoning_of(template):
    t = template or ""
    if "</think>" in t:
        return Reasoning("<think>", "</think>", "")
    if "<|channel>" in t and "<channel|>" in t:
        return Reasoning("<|channel>", "<channel|>", "thought")
    return None


# ---- splitting an answer -----------------------------------------------------------

def split_reasoning(text, markers, opened):
    """(reasoning or None, the rest) of an answer; `opened`: the prompt ends
    inside the reasoning."""
    if markers is None:
        return None, text
    if not opened:
        stripped = text.lstrip()
        if not stripped.startswith(markers.open):
            return None, text
        text = stripped[len(markers.open):]
    end = text.find(markers.close)
    reasoning, rest = (text, "") if end < 0 else (text[:end], text[end + len(markers.close):])
    if markers.lead and reasoning.startswith(markers.lead):
        reasoning = reasoning[len(markers.lead):]
    return reasoning.strip("\n"), rest.lstrip("\n")


def thinking_open(prompt, markers):
    """Whether the prompt leaves the model inside its reasoning."""
    if markers is None:
        return False
    at = prompt.rfind(markers.open)
    if at < 0 or prompt.rfind(markers.close) > at:
        return False
    return prompt[at + len(markers.open):].strip() in ("", markers.lead)


def thinking_closed(prompt, markers):
    """Whether the prompt ends with an empty reasoning block (the template's
    way of turning thinking off): the answer then has no reasoning."""
    if markers is None:
        return False
    at = prompt.rfind(markers.open)
    if at < 0:
        return False
    tail = prompt[at + len(markers.open):]
    body, sep, after = tail.partition(markers.close)
    return bool(sep) and body.strip() in ("", markers.lead) and not after.strip()


# ---- results ------------------------------------------------------------------------

class ChatCompletion(NamedTuple):
    """The result of Engine.chat: a Completion whose text is the answer's
    content, with the reasoning and the tool calls split out."""
    text: str
    finish_reason: str
    prompt_tokens: int
    completion_tokens: int
    logprobs: Optional[List[Dict[str, Any]]]
    reasoning: Optional[str] = None
    tool_calls: Optional[List[Dict[str, Any]]] = None
    raw_text: str = ""


def _call_dict(name, args):
    return {"id": new_call_id(), "type": "function",
            "function": {"name": name, "arguments": dumps(args)}}


# ---- a chat turn -----------------------------------------------------------------------

class ChatTurn:
    """One assistant turn: the prompt, the grammar stages and the parser."""

    def __init__(self, engine, messages, tools=None, tool_choice=None, parallel_tool_calls=True,
                 chat_template_kwargs=None, reasoning="split", grammar=None):
        if reasoning not in ("split", "inline"):
            raise ToolSpecError("reasoning", "reasoning must be 'split' or 'inline'")
        if chat_template_kwargs is not None and not isinstance(chat_template_kwargs, dict):
            raise ToolSpecError("chat_template_kwargs", "'chat_template_kwargs' must be an object")
        self.tools = normalize_tools(tools)
        self.choice, self.forced = normalize_tool_choice(tool_choice, self.tools)
        template = engine._chat_info()[0]
        self.family = family_of(template)
        self.family.parallel = self.family.parallel and bool(parallel_tool_calls)
        self.markers = reasoning_of(template)
        self.keep_inline = reasoning == "inline"
        kwargs = {k: v for k, v in (chat_template_kwargs or {}).items()
                  if k not in ("messages", "tools", "add_generation_prompt", "bos_token", "eos_token")}
        msgs = prepare_messages(_chat._messages(messages))
        if isinstance(self.family, Generic) and "tool_calls" not in (template or ""):
            msgs = generic_history(msgs)
        use_tools = self.tools and self.choice != "none"
        if isinstance(self.family, Generic) and self.tools:
            if use_tools:
                note = self.family.system_text(self.tools, self.choice, self.family.parallel)
                msgs = self._with_system(engine, msgs, note, kwargs)
            self.prompt = _chat.render(engine, msgs, True, **kwargs)
        else:
            if self.tools:
                kwargs["tools"] = self.tools
            self.prompt = _chat.render(engine, msgs, True, **kwargs)
        self.opened = thinking_open(self.prompt, self.markers)
        if thinking_closed(self.prompt, self.markers):
            self.markers = None
        self.user_grammar = grammar
        if grammar is not None and use_tools and self.choice == "auto":
            raise ToolSpecError("response_format", "a response format cannot be combined with tools under "
                                "tool_choice 'auto'")
        self._build(use_tools)

    @staticmethod
    def _with_system(engine, msgs, note, kwargs):
        if msgs and msgs[0].get("role") == "system":
            first = dict(msgs[0], content=f"{msgs[0].get('content') or ''}\n\n{note}".lstrip())
            candidate = [first] + msgs[1:]
        else:
            candidate = [{"role": "system", "content": note}] + msgs
        try:
            _chat.render(engine, candidate, True, **kwargs)
            return candidate
        except _chat.ChatTemplateError:
            pass
        # A template without a system role: the note opens the first user message.
        out = list(msgs)
        for i, m in enumerate(out):
            if m.get("role") == "user":
                out[i] = dict(m, content=f"{note}\n\n{m.get('content') or ''}")
                break
        return out

    # -- grammars --

    def _think_prefix(self):
        """GBNF for the reasoning the answer may begin with, before the
        constrained part; ("", "") when the template has none."""
        m = self.markers
        if m is None:
            return "", ""
        rules = not_containing("think-body", m.close)
        if self.opened:
            return rules, f'think-body {lit(m.close)} [ \\t\\n]* '
        return rules, f'( {lit(m.open)} think-body {lit(m.close)} [ \\t\\n]* )? '

    def _build(self, use_tools):
        from quarn import GbnfConstraint

        self.full = None      # the grammar from the first token
        self.after = {}       # trigger -> the grammar once it is written
        self.lazy = False
        user = None
        if self.user_grammar is not None and not use_tools:
            user = self.user_grammar
            if self.markers is None:
                self.full = user
                return
            text, root = embed(user.grammar_text(), "u-")
            rules, head = self._think_prefix()
            self.full = GbnfConstraint.from_grammar(f"root ::= {head}{root}\n{rules}{text}")
            return
        if not use_tools:
            return
        rules = self.family.call_rules(self.tools, self.forced)
        think_rules, head = self._think_prefix()
        if isinstance(self.family, Generic):
            body = "calls" if self.choice == "required" else "( calls | reply )"
            self.full = GbnfConstraint.from_grammar(f"root ::= {head}{body}\n{rules}{think_rules}")
        elif self.choice == "required":
            self.full = GbnfConstraint.from_grammar(f"root ::= {head}calls\n{rules}{think_rules}")
        else:
            self.lazy = True
            for k, trig in enumerate(self.family.triggers):
                self.after[trig] = GbnfConstraint.from_grammar(f"root ::= after-{k}\n{rules}")

    # -- stages --

    def stops_for(self, text):
        """The stop strings of the next free stage, given the answer so far."""
        if self._in_thinking(text):
            return [self.markers.close]
        stops = list(self.family.triggers)
        if self.markers is not None and not self.opened and not text.strip():
            stops.append(self.markers.open)
        return stops

    def _in_thinking(self, text):
        m = self.markers
        if m is None:
            return False
        if self.opened:
            return m.close not in text
        s = text.lstrip()
        return s.startswith(m.open) and m.close not in s

    def open(self, engine, config, _written=""):
        """The channel of the answer. `_written`: text the answer already
        begins with, as if the model had written it (tests use it to start a
        call without waiting for a random model to write the trigger)."""
        return TurnChannel(self, engine, config, _written)

    # -- the answer --

    def finish(self, raw, base):
        """The ChatCompletion for the whole answer `raw` and the last stage's
        Completion-like values `base` (finish_reason, token counts, logprobs)."""
        reasoning, rest = split_reasoning(raw, self.markers, self.opened)
        calls = []
        content = rest
        finish = base["finish_reason"]
        if self.tools and self.choice != "none":
            try:
                content, parsed, complete = self.family.parse(rest, self.tools)
                calls = [_call_dict(n, a) for n, a in parsed]
            except RecursionError:  # arguments nested beyond what the parser follows
                content, calls, complete = rest, [], False
            if complete and calls:
                finish = "tool_calls"
        if finish == "grammar":
            finish = "stop"
        if self.keep_inline and reasoning is not None:
            content = raw[:len(raw) - len(rest)] + content
            reasoning = None
        if calls:
            content = content.rstrip()
        return ChatCompletion(content, finish, base["prompt_tokens"], base["completion_tokens"],
                              base["logprobs"], reasoning, calls or None, raw)


class TurnChannel:
    """A TokenChannel over the stages of a chat turn: the pieces of the whole
    answer (markers and triggers included), then its result."""

    def __init__(self, turn, engine, config, written=""):
        from quarn import GenerateConfig

        self.turn = turn
        self.engine = engine
        self.config = copy.copy(config) if config is not None else GenerateConfig()
        self.want_logprobs = self.config.logprobs
        self.user_stops = list(self.config.stop_strings or [])
        self.budget = self.config.max_tokens
        self.text = ""
        self.used = 0
        self.prompt_tokens = None
        self.logprobs = [] if self.want_logprobs is not None else None
        self.channel = None
        self.closed = False
        self.done = False
        self.grammar = turn.full
        self._result = None
        self._pending = []
        if written:
            self.text = written
            self._pending.append(written)
            for trig, grammar in turn.after.items():
                if written.endswith(trig):
                    self.grammar = grammar
        self._start()

    def _start(self):
        cfg = copy.copy(self.config)
        cfg.max_tokens = max(0, self.budget - self.used)
        if self.grammar is not None:
            cfg.grammar = self.grammar
            cfg.stop_strings = self.user_stops if self.turn.full is self.turn.user_grammar else []
            self.stops = []
        elif self.turn.lazy:
            cfg.grammar = None
            self.stops = self.turn.stops_for(self.text)
            cfg.stop_strings = self.user_stops + self.stops
            if cfg.logprobs is None:
                cfg.logprobs = 0  # the token ids tell which stop string ended the stage
        else:
            cfg.grammar = None
            self.stops = []
        self.channel = self.engine._stream_channel(self.turn.prompt + self.text, cfg)
        if self.closed:  # closed while this stage was being opened
            self.channel.close()

    def _stage_ended(self):
        r = self.channel.result()
        if r is None:
            return None
        self.text += r.text
        self.used += r.completion_tokens
        if self.prompt_tokens is None:
            self.prompt_tokens = r.prompt_tokens
        if self.logprobs is not None and r.logprobs:
            self.logprobs.extend(r.logprobs)
        self.last = r
        if not self.stops or r.finish_reason != "stop" or self.used >= self.budget or self.closed:
            return None
        hit = self._which_stop(r)
        if hit is None or hit not in self.stops:
            return None
        self._pending.append(hit)
        self.text += hit
        if hit in self.turn.after:
            self.grammar = self.turn.after[hit]
        return hit

    def _which_stop(self, r):
        ids = [e["id"] for e in (r.logprobs or [])]
        tail = self.engine.detokenize(ids) if ids else ""
        best = None
        for s in self.stops + self.user_stops:
            at = tail.find(s)
            if at >= 0 and (best is None or at < best[0]):
                best = (at, s)
        return best[1] if best else None

    def recv_sync(self):
        while True:
            if self._pending:
                return self._pending.pop(0)
            if self.done:
                return None
            piece = self.channel.recv_sync()
            if piece is not None:
                return piece
            if self._stage_ended() is None:
                self.done = True
                continue
            self._start()

    def recv_or_stop(self):
        """The next piece; StopAsyncIteration at the end (as TokenChannel's)."""
        piece = self.recv_sync()
        if piece is None:
            raise StopAsyncIteration
        return piece

    def close(self):
        self.closed = True
        if self.channel is not None:
            self.channel.close()

    def result(self):
        if not self.done:
            return None
        if self._result is None:
            last = getattr(self, "last", None)
            if last is None:
                return None
            base = {"finish_reason": last.finish_reason, "prompt_tokens": self.prompt_tokens or 0,
                    "completion_tokens": self.used, "logprobs": self.logprobs}
            self._result = self.turn.finish(self.text, base)
        return self._result

    def events(self):
        """("reasoning" | "content", text) deltas as they come, then
        ("tool_calls", [calls]) when the answer holds calls."""
        splitter = StreamSplitter(self.turn)
        for piece in self:
            yield from splitter.feed(piece)
        result = self.result()
        if result is not None:
            yield from splitter.finish(result)

    def __iter__(self):
        return self

    def __next__(self):
        piece = self.recv_sync()
        if piece is None:
            raise StopIteration
        return piece

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# ---- streaming -------------------------------------------------------------------------

class StreamSplitter:
    """Turns the pieces of an answer into ("reasoning", text) and
    ("content", text) deltas as they come; the tool calls are read from the
    whole answer at the end (`finish`). Text that may still turn out to be a
    marker or the start of a call is held back."""

    def __init__(self, turn):
        self.turn = turn
        self.raw = ""
        self.sent_reasoning = ""
        self.sent_content = ""
        self.tools = bool(turn.tools and turn.choice != "none")

    def _held(self, text, markers):
        # The longest end of `text` that begins one of `markers`.
        for n in range(min(len(text), max((len(m) for m in markers), default=0)), 0, -1):
            if any(m.startswith(text[-n:]) for m in markers):
                return n
        return 0

    def feed(self, piece):
        self.raw += piece
        turn = self.turn
        if turn.keep_inline or turn.markers is None:
            reasoning, rest, thinking = None, self.raw, False
        else:
            m = turn.markers
            s = self.raw.lstrip()
            if not turn.opened and m.open.startswith(s) and len(s) < len(m.open) + len(m.lead):
                return []  # may still become a reasoning block
            reasoning, rest = split_reasoning(self.raw, m, turn.opened)
            thinking = reasoning is not None and m.close not in self.raw
            if thinking:
                body = self.raw if turn.opened else s[len(m.open):]
                if m.lead and len(body) <= len(m.lead) and m.lead.startswith(body):
                    return []
                hold = self._held(body, [m.close])
                reasoning = body[:len(body) - hold]
                if m.lead and reasoning.startswith(m.lead):
                    reasoning = reasoning[len(m.lead):]
                reasoning = reasoning.lstrip("\n")
        out = []
        if reasoning is not None:
            if thinking:
                keep = reasoning.rstrip("\n")
            else:
                keep = reasoning
            if keep.startswith(self.sent_reasoning) and len(keep) > len(self.sent_reasoning):
                out.append(("reasoning", keep[len(self.sent_reasoning):]))
                self.sent_reasoning = keep
        if reasoning is not None and thinking:
            return out
        if isinstance(turn.family, Generic) and self.tools:
            return out  # the whole answer is one JSON object: read at the end
        content = rest
        if self.tools:
            cut = min([content.find(t) for t in turn.family.triggers if t in content] or [len(content)])
            content = content[:cut]
            content = content[:len(content) - self._held(content, turn.family.triggers)].rstrip()
        if content.startswith(self.sent_content) and len(content) > len(self.sent_content):
            out.append(("content", content[len(self.sent_content):]))
            self.sent_content = content
        return out

    def finish(self, result):
        """The deltas left once the answer is whole: (kind, value) with kind
        "reasoning", "content" or "tool_calls" (the list of calls)."""
        out = []
        if result.reasoning and result.reasoning.startswith(self.sent_reasoning):
            rest = result.reasoning[len(self.sent_reasoning):]
            if rest:
                out.append(("reasoning", rest))
        content = result.text or ""
        if content.startswith(self.sent_content):
            if content[len(self.sent_content):]:
                out.append(("content", content[len(self.sent_content):]))
        if result.tool_calls:
            out.append(("tool_calls", result.tool_calls))
        return out

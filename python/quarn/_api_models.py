"""The server's request and response bodies as pydantic models.

What each endpoint accepts is declared here, once: the server checks a body
with `parse(Model, body)` (which turns pydantic's errors into the OpenAI
error body, naming the field), and /docs and /openapi.json show the same
models. Fields the server has no use for are ignored (OpenAI clients send
extras), and a field sent as null is as one left out.

Number fields take integers and floats but not booleans or strings; integer
fields take only integers; true/false fields only booleans.
"""

import json
import math
from typing import Any, Dict, List, Literal, Optional, Union

from pydantic import BaseModel, Extra, Field, StrictBool, StrictStr, ValidationError, conint, confloat, constr
from pydantic import root_validator, validator
from pydantic.errors import PydanticValueError

from quarn import _tools

MAX_STOP_STRINGS = 16
MAX_TOP_LOGPROBS = 20
UNTIL_THE_WINDOW = 1 << 31


class FieldError(PydanticValueError):
    """A refusal worded here. `text` follows the field's name in the message
    ("'top_p' must be ..."); `sub` extends the field's path (a list item);
    `param`, when given, names the field outright and `text` is the whole
    message. `got` adds the value given to the message."""

    code = "field"
    msg_template = "{text}"

    def __init__(self, text, sub="", param=None, got=False):
        super().__init__(text=text, sub=sub, param=param, got=got)


# ---- field types ---------------------------------------------------------------

def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _strict_number(v):
    # Runs before the float field's own checks: those would take "1.5" and true.
    if v is None:
        return v
    if not _is_number(v):
        raise FieldError("must be a number", got=True)
    if not math.isfinite(v):
        raise FieldError("must be a finite number", got=True)
    return v


def Integer(lo=None, hi=None):
    return conint(strict=True, ge=lo, le=hi)


class _Raw:
    """A field kept as the JSON value it is, checked by `check` (raising
    FieldError) and shown in the schema as `schema`."""

    check = staticmethod(lambda v: v)
    schema = {}

    @classmethod
    def __get_validators__(cls):
        yield cls.check

    @classmethod
    def __modify_schema__(cls, field_schema):
        field_schema.update(cls.schema)


def raw(name, check, schema):
    return type(name, (_Raw,), {"check": staticmethod(check), "schema": schema})


class Model(BaseModel):
    class Config:
        extra = Extra.ignore
        allow_population_by_field_name = True

    @root_validator(pre=True)
    def _null_is_absent(cls, values):
        # A field sent as null takes its default, as when it is left out.
        return {k: v for k, v in values.items() if v is not None}


# ---- chat messages -------------------------------------------------------------

class TextPart(Model):
    type: Literal["text"]
    text: StrictStr


def _content(v):
    if v is None or isinstance(v, str):
        return v
    if isinstance(v, list):
        for j, part in enumerate(v):
            if not isinstance(part, dict) or part.get("type") != "text" or not isinstance(part.get("text"), str):
                raise FieldError("only text content parts are supported ({\"type\": \"text\", \"text\": ...})",
                                 sub=f"[{j}]")
        return v
    raise FieldError("must be a string or a list of text parts")


class CalledFunction(Model):
    name: StrictStr
    arguments: Union[StrictStr, Dict[str, Any]] = Field("{}", description="JSON text of the arguments")


class ToolCall(Model):
    id: Optional[StrictStr] = None
    type: Literal["function"] = "function"
    function: CalledFunction

    @root_validator(pre=True)
    def _shape(cls, values):
        fn = values.get("function")
        if not isinstance(fn, dict) or not isinstance(fn.get("name"), str):
            raise FieldError("must be an object with 'function': {'name', 'arguments'}")
        if not isinstance(fn.get("arguments", "{}"), (str, dict)):
            raise FieldError("must be a JSON string", sub=".function.arguments")
        return dict(values, type="function")


class Message(Model):
    role: constr(strict=True, min_length=1) = Field(..., description="system, user, assistant or tool")
    content: Union[StrictStr, List[TextPart], None] = None
    name: Optional[str] = None
    tool_calls: Optional[List[ToolCall]] = None
    tool_call_id: Optional[StrictStr] = None
    reasoning_content: Optional[StrictStr] = None

    _content = validator("content", pre=True, allow_reuse=True)(_content)

    @validator("name", pre=True)
    def _name(cls, v):
        return v if isinstance(v, str) else None  # a name that is not a string is left out

    def chat(self):
        """The message as the chat layer takes it."""
        content = self.content
        if content is None:
            content = ""
        elif not isinstance(content, str):
            content = "".join(p.text for p in content)
        msg = {"role": self.role, "content": content}
        if self.name is not None:
            msg["name"] = self.name
        if self.tool_calls:
            calls = []
            for c in self.tool_calls:
                call = {"type": "function", "function": {"name": c.function.name, "arguments": c.function.arguments}}
                if c.id is not None:
                    call["id"] = c.id
                calls.append(call)
            msg["tool_calls"] = calls
        for key in ("tool_call_id", "reasoning_content"):
            if getattr(self, key) is not None:
                msg[key] = getattr(self, key)
        return msg


# ---- tools -----------------------------------------------------------------------

class FunctionDef(Model):
    name: StrictStr = Field(..., description="1 to 64 letters, digits, '_', '.' or '-'")
    description: Optional[StrictStr] = None
    parameters: Dict[str, Any] = Field(None, description="JSON Schema of the arguments")


class Tool(Model):
    type: Literal["function"] = "function"
    function: FunctionDef


def _tool_list(v):
    if v is None:
        return v
    try:
        return _tools.normalize_tools(v)
    except _tools.ToolSpecError as e:
        raise FieldError(str(e), param=e.param) from None


def _tool_choice(v):
    if v is None or isinstance(v, (str, dict)):
        return v
    raise FieldError("must be a string or an object")


ToolChoice = raw("ToolChoice", _tool_choice, {"anyOf": [
    {"type": "string", "enum": ["none", "auto", "required"]},
    {"type": "object", "properties": {"type": {"type": "string", "enum": ["function"]},
                                      "function": {"type": "object", "properties": {"name": {"type": "string"}},
                                                   "required": ["name"]}}}]})


# ---- structured output -----------------------------------------------------------

class JsonSchemaFormat(Model):
    name: Optional[str] = None
    strict: Optional[bool] = None
    schema_: Union[Dict[str, Any], StrictBool, None] = Field(None, alias="schema")

    @validator("schema_", pre=True)
    def _schema(cls, v):
        if v is not None and not isinstance(v, (dict, bool)):
            raise FieldError("the schema must be a JSON Schema object", param="response_format.json_schema.schema")
        return v


class ResponseFormat(Model):
    type: Literal["text", "json_object", "json_schema"]
    json_schema: Optional[JsonSchemaFormat] = None
    schema_: Optional[Dict[str, Any]] = Field(None, alias="schema",
                                              description="with 'json_object': the schema the object follows")

    @root_validator(pre=True)
    def _shape(cls, values):
        if not isinstance(values.get("type"), str):
            raise FieldError("must be an object with a 'type'")
        if values["type"] == "json_schema" and not isinstance(values.get("json_schema"), dict):
            raise FieldError("'response_format.json_schema' must be an object", param="response_format.json_schema")
        return values


def _response_format(v):
    if v is not None and not isinstance(v, dict):
        raise FieldError("must be an object with a 'type'")
    return v


def _stop(v):
    if v is None:
        return v
    if isinstance(v, str):
        v = [v]
    if not isinstance(v, list) or not all(isinstance(s, str) for s in v):
        raise FieldError("must be a string or a list of strings")
    if len(v) > MAX_STOP_STRINGS:
        raise FieldError(f"holds at most {MAX_STOP_STRINGS} strings, got {len(v)}")
    return v


def _logit_bias(v):
    if v is None:
        return v
    if not isinstance(v, dict):
        raise FieldError("must be an object mapping token ids to values")
    out = {}
    for key, value in v.items():
        try:
            token = int(key)
        except (TypeError, ValueError):
            raise FieldError(f"keys must be token ids, got {key!r}") from None
        if not _is_number(value) or not -100 <= value <= 100:
            raise FieldError(f"values must be numbers in [-100, 100], got {value!r}")
        out[token] = float(value)
    return out


# ---- the requests ---------------------------------------------------------------

# Choices one request may ask for ('n').
MAX_CHOICES = 16

NUMBER_FIELDS = ("temperature", "top_p", "min_p", "repetition_penalty", "repeat_penalty",
                 "presence_penalty", "frequency_penalty")


class Sampling(Model):
    """The fields both generation endpoints take."""

    model: Optional[str] = Field(None, description="ignored: the server serves one model")
    stream: StrictBool = False
    stream_options: Optional[Dict[str, Any]] = Field(None, description="{\"include_usage\": true} adds usage")
    n: Integer(lo=1) = Field(1, description=f"choices to generate (at most {MAX_CHOICES}), each on a slot of its own")
    temperature: confloat(ge=0, le=2) = 1.0
    top_p: confloat(gt=0, le=1) = 1.0
    top_k: Integer(lo=0, hi=UNTIL_THE_WINDOW) = Field(0, description="0: off")
    min_p: confloat(ge=0, le=1) = 0.0
    repetition_penalty: Optional[confloat(gt=0)] = None
    repeat_penalty: Optional[confloat(gt=0)] = Field(None, description="another name of repetition_penalty")
    presence_penalty: confloat(ge=-2, le=2) = 0.0
    frequency_penalty: confloat(ge=-2, le=2) = 0.0
    stop: Union[StrictStr, List[StrictStr], None] = Field(None, description=f"at most {MAX_STOP_STRINGS} strings")
    seed: Optional[conint(strict=True, ge=0, lt=1 << 64)] = None
    logit_bias: Optional[Dict[int, confloat(ge=-100, le=100)]] = Field(None, description="token id -> bias")
    response_format: Optional[ResponseFormat] = None
    grammar: Optional[StrictStr] = Field(None, description="a GBNF grammar the output follows")
    json_schema: Union[Dict[str, Any], StrictBool, None] = Field(None, description="a JSON Schema the output follows")

    _numbers = validator(*NUMBER_FIELDS, pre=True, allow_reuse=True)(_strict_number)
    _stop = validator("stop", pre=True, allow_reuse=True)(_stop)
    _bias = validator("logit_bias", pre=True, allow_reuse=True)(_logit_bias)
    _format = validator("response_format", pre=True, allow_reuse=True)(_response_format)

    @validator("stream_options", pre=True)
    def _stream_options(cls, v):
        if v is not None and not isinstance(v, dict):
            raise FieldError("must be an object")
        return v


    @validator("json_schema", pre=True)
    def _json_schema(cls, v):
        if v is not None and not isinstance(v, (dict, bool)):
            raise FieldError("must be a JSON Schema object")
        return v

    @validator("grammar", pre=True)
    def _grammar_text(cls, v):
        if v is not None and not isinstance(v, str):
            raise FieldError("must be a string holding a GBNF grammar")
        return v

    @validator("n")
    def _choices(cls, v):
        if v > MAX_CHOICES:
            raise FieldError(f"'n' is at most {MAX_CHOICES}", param="n")
        return v

    @root_validator(skip_on_failure=True)
    def _one_constraint(cls, values):
        fmt = values.get("response_format")
        given = [name for name, v in (("response_format", fmt), ("grammar", values.get("grammar")),
                                      ("json_schema", values.get("json_schema")))
                 if v is not None and not (name == "response_format" and fmt.type == "text")]
        if len(given) > 1:
            raise FieldError(f"'{given[0]}' and '{given[1]}' exclude each other", param=given[1])
        return values

    @property
    def include_usage(self):
        return bool(self.stream_options and self.stream_options.get("include_usage") is True)

    @property
    def penalty(self):
        v = self.repetition_penalty if self.repetition_penalty is not None else self.repeat_penalty
        return 1.0 if v is None else v

    def grammar_spec(self):
        """The constraint the request asks for: None, ("grammar", text),
        ("json_object",) or ("schema", schema, the field that gave it)."""
        if self.grammar is not None:
            return ("grammar", self.grammar)
        if self.json_schema is not None:
            return ("schema", self.json_schema, "json_schema")
        fmt = self.response_format
        if fmt is None or fmt.type == "text":
            return None
        if fmt.type == "json_object":
            # An optional schema here is the form llama.cpp's server accepts.
            if fmt.schema_ is not None:
                return ("schema", fmt.schema_, "response_format.schema")
            return ("json_object",)
        if fmt.json_schema.schema_ is None:
            return ("json_object",)  # an absent schema allows any JSON object
        return ("schema", fmt.json_schema.schema_, "response_format.json_schema.schema")


REASONING_FORMATS = {"split": "split", "parsed": "split", "auto": "split", "deepseek": "split",
                     "inline": "inline", "none": "inline"}


class ChatCompletionRequest(Sampling):
    """POST /v1/chat/completions."""

    messages: List[Message] = Field(..., min_items=1)
    max_tokens: Optional[Integer(lo=0, hi=UNTIL_THE_WINDOW)] = Field(
        None, description="absent: until an end token or the end of the context window")
    max_completion_tokens: Optional[Integer(lo=0, hi=UNTIL_THE_WINDOW)] = Field(
        None, description="another name of max_tokens")
    logprobs: StrictBool = False
    top_logprobs: Integer(lo=0, hi=MAX_TOP_LOGPROBS) = 0
    tools: Optional[List[Tool]] = None
    tool_choice: Optional[ToolChoice] = Field(None, description="'none', 'auto', 'required' or a named function")
    parallel_tool_calls: StrictBool = True
    chat_template_kwargs: Optional[Dict[str, Any]] = Field(None, description="extra variables for the template")
    reasoning_format: Literal[tuple(REASONING_FORMATS)] = Field(
        "split", description="'split': the reasoning in 'reasoning_content'; 'inline': kept in 'content'")

    _check_tools = validator("tools", pre=True, allow_reuse=True)(_tool_list)

    @validator("messages", pre=True)
    def _messages(cls, v):
        if not isinstance(v, list) or not v:
            raise FieldError("must be a non-empty list of {role, content} objects")
        for i, m in enumerate(v):
            if not isinstance(m, dict):
                raise FieldError("must be an object with 'role' and 'content'", sub=f"[{i}]")
        return v


    @validator("chat_template_kwargs", pre=True)
    def _kwargs(cls, v):
        if v is not None and not isinstance(v, dict):
            raise FieldError("must be an object")
        return v

    @validator("reasoning_format", pre=True)
    def _reasoning(cls, v):
        if v not in REASONING_FORMATS:
            raise FieldError("must be 'split' (the reasoning in 'reasoning_content') or 'inline' (kept in 'content')")
        return v

    @validator("top_logprobs")
    def _top(cls, v, values):
        if v and not values.get("logprobs"):
            raise FieldError("needs 'logprobs': true")
        return v

    @root_validator(skip_on_failure=True)
    def _choice(cls, values):
        tools = values.get("tools")
        try:
            _tools.normalize_tool_choice(values.get("tool_choice"), cls.tool_dicts(tools))
        except _tools.ToolSpecError as e:
            raise FieldError(str(e), param=e.param) from None
        return values

    @staticmethod
    def tool_dicts(tools):
        out = []
        for t in tools or []:
            fn = {"name": t.function.name}
            if t.function.description is not None:
                fn["description"] = t.function.description
            fn["parameters"] = t.function.parameters
            out.append({"type": "function", "function": fn})
        return out

    @property
    def limit(self):
        return self.max_completion_tokens if self.max_completion_tokens is not None else self.max_tokens


def _prompt(v):
    if isinstance(v, list) and len(v) == 1 and isinstance(v[0], str):
        v = v[0]
    if not isinstance(v, str):
        raise FieldError("must be a string (or a list holding one string)")
    return v


class CompletionRequest(Sampling):
    """POST /v1/completions."""

    prompt: Union[StrictStr, List[StrictStr]] = Field(..., description="a string, or a list holding one")
    max_tokens: Integer(lo=0, hi=UNTIL_THE_WINDOW) = 16
    echo: StrictBool = False
    logprobs: Optional[Integer(lo=0, hi=MAX_TOP_LOGPROBS)] = Field(
        None, description="how many alternatives to give beside each token")
    suffix: Optional[Literal[""]] = Field(None, description="not supported")
    best_of: Integer(lo=1) = Field(1, description="only 1")

    _prompt = validator("prompt", pre=True, allow_reuse=True)(_prompt)


    @validator("suffix", pre=True)
    def _suffix(cls, v):
        if v not in (None, ""):
            raise FieldError("'suffix' is not supported", param="suffix")
        return v

    @validator("best_of")
    def _best_of(cls, v):
        if v != 1:
            raise FieldError("only 'best_of': 1 is supported", param="best_of")
        return v


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _embedding_input(x):
    if isinstance(x, str):
        return [x]
    if not isinstance(x, list) or not x:
        raise FieldError("must be a string, a list of strings or token ids, and not empty")
    if all(isinstance(t, str) for t in x):
        return x
    if all(_is_int(t) for t in x):
        return [x]
    if all(isinstance(t, list) and t and all(_is_int(i) for i in t) for t in x):
        return x
    raise FieldError("must be a string, a list of strings, a list of token ids or a list of "
                     "non-empty lists of token ids")


class EmbeddingRequest(Model):
    """POST /v1/embeddings."""

    input: Union[StrictStr, List[StrictStr], List[conint(strict=True)], List[List[conint(strict=True)]]]
    model: Optional[str] = Field(None, description="ignored: the server serves one model")
    encoding_format: Literal["float", "base64"] = "float"
    dimensions: Optional[int] = Field(None, description="not supported")

    _input = validator("input", pre=True, allow_reuse=True)(_embedding_input)

    @validator("dimensions", pre=True)
    def _dimensions(cls, v):
        if v is not None:
            raise FieldError("'dimensions' is not supported: this model's embeddings cannot be shortened",
                             param="dimensions")
        return v


class RerankDocument(Model):
    text: StrictStr


def _documents(v):
    if not isinstance(v, list) or not v:
        raise FieldError("must be a non-empty list of strings")
    out = []
    for d in v:
        if isinstance(d, str):
            out.append(d)
        elif isinstance(d, dict) and isinstance(d.get("text"), str):
            out.append(d["text"])
        else:
            raise FieldError("each document must be a string or an object with a 'text' string", param="documents")
    return out


class RerankRequest(Model):
    """POST /v1/rerank."""

    query: constr(strict=True, min_length=1)
    documents: List[Union[StrictStr, RerankDocument]] = Field(..., min_items=1)
    top_n: Optional[conint(strict=True, ge=1)] = None
    return_documents: StrictBool = False
    model: Optional[str] = Field(None, description="ignored: the server serves one model")

    _documents = validator("documents", pre=True, allow_reuse=True)(_documents)

    @validator("query", pre=True)
    def _query(cls, v):
        if not isinstance(v, str) or not v:
            raise FieldError("must be a non-empty string")
        return v

    @property
    def texts(self):
        return [d if isinstance(d, str) else d.text for d in self.documents]


# ---- the answers (for /docs) ----------------------------------------------------

class Usage(Model):
    prompt_tokens: int
    completion_tokens: int = 0
    total_tokens: int


class FunctionCall(Model):
    name: str
    arguments: str = Field(..., description="JSON text")


class ToolCallOut(Model):
    id: str
    type: Literal["function"] = "function"
    function: FunctionCall


class AssistantMessage(Model):
    role: Literal["assistant"] = "assistant"
    content: Optional[str]
    reasoning_content: Optional[str] = None
    tool_calls: Optional[List[ToolCallOut]] = None


class ChatChoice(Model):
    index: int
    message: AssistantMessage
    logprobs: Optional[Dict[str, Any]]
    finish_reason: Literal["stop", "length", "tool_calls"]


class ChatCompletion(Model):
    """The answer of /v1/chat/completions (with "stream": true, server-sent
    events of chat.completion.chunk objects ending in "data: [DONE]")."""

    id: str
    object: Literal["chat.completion"] = "chat.completion"
    created: int
    model: str
    choices: List[ChatChoice]
    usage: Usage
    system_fingerprint: str


class CompletionChoice(Model):
    index: int
    text: str
    logprobs: Optional[Dict[str, Any]]
    finish_reason: Literal["stop", "length"]


class Completion(Model):
    """The answer of /v1/completions (with "stream": true, server-sent events
    ending in "data: [DONE]")."""

    id: str
    object: Literal["text_completion"] = "text_completion"
    created: int
    model: str
    choices: List[CompletionChoice]
    usage: Usage
    system_fingerprint: str


class Embedding(Model):
    object: Literal["embedding"] = "embedding"
    index: int
    embedding: Union[List[float], str] = Field(..., description="floats, or base64 of little-endian float32")


class EmbeddingList(Model):
    object: Literal["list"] = "list"
    data: List[Embedding]
    model: str
    usage: Usage


class RerankResult(Model):
    index: int
    relevance_score: float
    document: Optional[RerankDocument] = None


class RerankList(Model):
    object: Literal["list"] = "list"
    model: str
    results: List[RerankResult] = Field(..., description="best first")
    usage: Usage


class ModelCard(Model):
    id: str
    object: Literal["model"] = "model"
    created: int
    owned_by: str


class ModelList(Model):
    object: Literal["list"] = "list"
    data: List[ModelCard]


class ErrorDetail(Model):
    message: str
    type: str
    param: Optional[str]
    code: Optional[str]


class ErrorBody(Model):
    error: ErrorDetail


# ---- from pydantic's errors to the OpenAI error body -----------------------------

_WORDS = {
    "type_error.integer": "must be an integer",
    "type_error.float": "must be a number",
    "type_error.bool": "must be true or false",
    "value_error.strictbool": "must be true or false",
    "type_error.str": "must be a string",
    "type_error.list": "must be a list",
    "type_error.dict": "must be an object",
    "value_error.missing": "is required",
    "type_error.none.not_allowed": "must not be null",
}


def _path(loc):
    out = ""
    for p in loc:
        if p == "__root__":
            continue
        out += f"[{p}]" if isinstance(p, int) else ("." if out else "") + str(p)
    return out


def _given(body, loc):
    v = body
    for p in loc:
        if p == "__root__":
            continue
        try:
            v = v[p]
        except (KeyError, IndexError, TypeError):
            return None
    return v


def _words(err):
    kind, ctx = err["type"], err.get("ctx") or {}
    if kind in _WORDS:
        return _WORDS[kind]
    limit = ctx.get("limit_value")
    bounds = {"not_ge": "at least", "not_le": "at most", "not_gt": "greater than", "not_lt": "less than"}
    for key, word in bounds.items():
        if kind.endswith(key):
            return f"must be {word} {limit}"
    if kind == "value_error.list.min_items":
        return "must not be empty" if limit == 1 else f"must hold at least {limit} items"
    if kind == "value_error.list.max_items":
        return f"holds at most {limit} items"
    if kind == "value_error.any_str.min_length":
        return "must not be empty"
    if kind == "value_error.const":
        return "must be one of " + ", ".join(repr(p) for p in ctx.get("permitted", ()))
    return err["msg"]


def describe(error, body):
    """(param, message) of the first problem pydantic found in `body`."""
    err = error.errors()[0]
    ctx = err.get("ctx") or {}
    param = _path(err["loc"])
    if err["type"] == "value_error.field":
        if ctx.get("param"):
            return ctx["param"], ctx["text"]
        param += ctx.get("sub") or ""
        message = f"'{param}' {ctx['text']}"
        if ctx.get("got"):
            message += f", got {_shown(_given(body, err['loc']))}"
    else:
        message = f"'{param}' {_words(err)}"
        if err["type"] != "value_error.missing":
            message += f", got {_shown(_given(body, err['loc']))}"
    return param or None, message


def _shown(value):
    try:
        return json.dumps(value, ensure_ascii=False)[:40]
    except (TypeError, ValueError):
        return repr(value)[:40]


class RequestError(Exception):
    def __init__(self, param, message):
        super().__init__(message)
        self.param = param


def parse(model, body):
    """`body` (a dict) checked as `model`; raises RequestError naming the field."""
    try:
        return model.parse_obj(body)
    except ValidationError as e:
        raise RequestError(*describe(e, body)) from None


def openapi_requests(app, routes):
    """Puts the request models into the app's OpenAPI document: the routes
    read their bodies themselves (size limit first), so FastAPI cannot see
    them. `routes` maps a path to its request model."""
    from fastapi.openapi.utils import get_openapi
    from pydantic.schema import schema as schemas_of

    def openapi():
        if app.openapi_schema is None:
            doc = get_openapi(title=app.title, version=app.version, description=app.description,
                              routes=app.routes)
            defs = schemas_of(set(routes.values()) | {ErrorBody}, ref_prefix="#/components/schemas/")["definitions"]
            doc.setdefault("components", {}).setdefault("schemas", {}).update(defs)
            for path, model in routes.items():
                op = doc["paths"].get(path, {}).get("post")
                if op is not None:
                    op["requestBody"] = {"required": True, "content": {"application/json": {
                        "schema": {"$ref": f"#/components/schemas/{model.__name__}"}}}}
                    op.setdefault("responses", {})["400"] = {
                        "description": "a field that is not usable, named in 'param'",
                        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorBody"}}}}
            app.openapi_schema = doc
        return app.openapi_schema

    app.openapi = openapi

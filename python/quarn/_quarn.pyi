"""Type stub of the private extension module ``_quarn``."""

from types import TracebackType
import os
from typing import Any, Dict, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Type, Union

__version__: str
__all__: List[str]

class PanicException(BaseException): ...

class PyGbnfConstraint:
    @classmethod
    def json_mode(cls) -> PyGbnfConstraint: ...
    @classmethod
    def integer(cls) -> PyGbnfConstraint: ...
    @classmethod
    def identifier(cls) -> PyGbnfConstraint: ...
    @classmethod
    def choice(cls, options: Sequence[str]) -> PyGbnfConstraint: ...
    @classmethod
    def from_grammar(cls, grammar: str) -> PyGbnfConstraint: ...
    @classmethod
    def json_object(cls) -> PyGbnfConstraint: ...
    @classmethod
    def from_json_schema(cls, schema: Union[str, Dict[str, Any], bool]) -> PyGbnfConstraint: ...
    def grammar_text(self) -> str: ...

class PyGenerateConfig:
    def __copy__(self) -> PyGenerateConfig: ...
    max_tokens: int
    temperature: float
    top_p: float
    top_k: int
    repetition_penalty: float
    stop_strings: List[str]
    grammar: Optional[PyGbnfConstraint]
    seed: Optional[int]
    logprobs: Optional[int]
    min_p: float
    presence_penalty: float
    frequency_penalty: float
    logit_bias: Dict[int, float]
    speculative: Optional[bool]
    def __init__(
        self,
        max_tokens: int = 512,
        temperature: float = 0.7,
        top_p: float = 0.9,
        top_k: int = 40,
        repetition_penalty: float = 1.1,
        stop_strings: Optional[Sequence[str]] = None,
        grammar: Optional[PyGbnfConstraint] = None,
        seed: Optional[int] = None,
        logprobs: Optional[int] = None,
        min_p: float = 0.0,
        presence_penalty: float = 0.0,
        frequency_penalty: float = 0.0,
        logit_bias: Optional[Mapping[int, float]] = None,
        speculative: Optional[bool] = None,
    ) -> None: ...

class PyMetrics:
    @property
    def tokens_per_second(self) -> float: ...
    @property
    def time_to_first_token_ms(self) -> float: ...
    @property
    def total_time_ms(self) -> float: ...
    @property
    def prompt_tokens(self) -> int: ...
    @property
    def generated_tokens(self) -> int: ...
    @property
    def reused_tokens(self) -> int: ...
    @property
    def drafted_tokens(self) -> int: ...
    @property
    def accepted_tokens(self) -> int: ...

class Completion(NamedTuple):
    text: str
    finish_reason: str
    prompt_tokens: int
    completion_tokens: int
    logprobs: Optional[List[Dict[str, Any]]]

def _completion_type() -> Type[Completion]: ...

class PyTokenChannel:
    def recv_sync(self) -> Optional[str]: ...
    def recv_or_stop(self) -> str: ...
    def close(self) -> None: ...
    def result(self) -> Optional[Completion]: ...
    def __iter__(self) -> Iterator[str]: ...
    def __next__(self) -> str: ...
    def __enter__(self) -> PyTokenChannel: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> bool: ...

class PyEngine:
    @classmethod
    def from_gguf(
        cls,
        path: Union[str, os.PathLike],
        temperature: float = 0.7,
        top_p: float = 0.9,
        top_k: int = 40,
        repetition_penalty: float = 1.1,
        *,
        n_ctx: Optional[int] = None,
        verbose: Optional[bool] = None,
        seed: Optional[int] = None,
        kv_type: str = "f16",
        speculative: Optional[bool] = None,
        n_parallel: int = 4,
        use_mmap: Optional[bool] = None,
    ) -> PyEngine: ...
    @property
    def n_parallel(self) -> int: ...
    def generate(self, prompt: str, config: Optional[PyGenerateConfig] = None) -> str: ...
    def generate_batch(
        self,
        prompts: Sequence[str],
        config: Union[None, PyGenerateConfig, Sequence[Optional[PyGenerateConfig]]] = None,
    ) -> List[str]: ...
    def complete_batch(
        self,
        prompts: Sequence[str],
        config: Union[None, PyGenerateConfig, Sequence[Optional[PyGenerateConfig]]] = None,
    ) -> List[Completion]: ...
    def stream_to_list(self, prompt: str, config: Optional[PyGenerateConfig] = None) -> List[str]: ...
    def _stream_channel(self, prompt: str, config: Optional[PyGenerateConfig] = None) -> PyTokenChannel: ...
    def set_grammar(self, constraint: PyGbnfConstraint) -> None: ...
    def clear_grammar(self) -> None: ...
    def has_grammar(self) -> bool: ...
    def reset(self) -> None: ...
    def metrics(self) -> PyMetrics: ...
    def tokenize(self, text: str, add_special: bool = True) -> List[int]: ...
    def detokenize(self, ids: Sequence[int]) -> str: ...
    def complete(self, prompt: str, config: Optional[PyGenerateConfig] = None) -> Completion: ...
    def apply_chat_template(self, messages: Sequence[Mapping[str, Any]], add_generation_prompt: bool = True) -> str: ...
    def chat(
        self,
        messages: Sequence[Mapping[str, Any]],
        config: Optional[PyGenerateConfig] = None,
        *,
        tools: Optional[Sequence[Mapping[str, Any]]] = None,
        tool_choice: Union[str, Mapping[str, Any], None] = None,
        parallel_tool_calls: bool = True,
        chat_template_kwargs: Optional[Mapping[str, Any]] = None,
        reasoning: str = "split",
    ) -> Any: ...
    def chat_stream(
        self,
        messages: Sequence[Mapping[str, Any]],
        config: Optional[PyGenerateConfig] = None,
        *,
        tools: Optional[Sequence[Mapping[str, Any]]] = None,
        tool_choice: Union[str, Mapping[str, Any], None] = None,
        parallel_tool_calls: bool = True,
        chat_template_kwargs: Optional[Mapping[str, Any]] = None,
        reasoning: str = "split",
    ) -> Any: ...
    def close(self) -> None: ...
    def __enter__(self) -> PyEngine: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> bool: ...

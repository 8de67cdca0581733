from typing import AsyncIterator, Optional

from ._quarn import Completion as Completion
from ._tools import ChatCompletion as ChatCompletion
from ._quarn import PanicException as PanicException
from ._quarn import PyEngine as Engine
from ._quarn import PyGbnfConstraint as GbnfConstraint
from ._quarn import PyGenerateConfig as GenerateConfig
from ._quarn import PyMetrics as Metrics
from ._quarn import PyTokenChannel as TokenChannel

__version__: str
__all__ = ["Engine", "GenerateConfig", "GbnfConstraint", "Metrics", "TokenChannel", "astream", "__version__"]

def astream(engine: Engine, prompt: str, config: Optional[GenerateConfig] = None) -> AsyncIterator[str]: ...

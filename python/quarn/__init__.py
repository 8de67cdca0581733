"""quarn: LLM inference on the CPU from GGUF files.

    import quarn
    engine = quarn.Engine.from_gguf("model.gguf")
    print(engine.generate("Hello"))
"""

import _quarn

__version__ = _quarn.__version__

_SHORT = {
    "PyEngine": "Engine",
    "PyGenerateConfig": "GenerateConfig",
    "PyGbnfConstraint": "GbnfConstraint",
    "PyMetrics": "Metrics",
    "PyTokenChannel": "TokenChannel",
}

__all__ = []
for _long, _short in _SHORT.items():
    if hasattr(_quarn, _long):
        globals()[_short] = getattr(_quarn, _long)
        __all__.append(_short)
__all__.append("__version__")
del _long, _short

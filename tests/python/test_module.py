import quarn
import _quarn


def test_version_and_all():
    assert _quarn.__version__ == "1.3.0"
    assert quarn.__version__ == "1.3.0"
    assert _quarn.__all__[-1] == "__version__"
    expected = ["PyEngine", "PyGenerateConfig", "PyGbnfConstraint", "PyMetrics", "PyTokenChannel"]
    classes = _quarn.__all__[:-1]
    assert classes == [c for c in expected if c in classes]


def test_module_doc():
    assert _quarn.__doc__.splitlines()[0] == "Quarn \u2014 high-performance LLM inference from Python."

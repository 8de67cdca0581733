"""Shared pytest setup: where the build under test lives, and the data tests use.

QUARN_BUILD_DIR names the CMake build directory (default build/ at the
repository root);
its python/ folder must be on PYTHONPATH for `import quarn`, and its tools/
folder holds the fixture generators.

Reference data (the reference's vocabularies and grammars) lives in the
../shared folder beside the checkout, or in QUARN_SHARED_DIR. A plain clone
has no such folder: tests that need it skip, naming the missing file, except
under CI (CI=true), where the data must be present and its absence fails them.
The bundled model (python/quarn/models/default.gguf) is always there.
"""

import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("QUARN_BUILD_DIR", ROOT / "build"))
SHARED_DIR = pathlib.Path(os.environ.get("QUARN_SHARED_DIR", ROOT.parent / "shared"))
BUNDLED_MODEL = ROOT / "python" / "quarn" / "models" / "default.gguf"


def in_ci():
    return os.environ.get("CI") in ("true", "1")


def require_shared(relative):
    """Path of a reference data file, e.g. require_shared("vocab/ggml-vocab-gpt-2.gguf").
    When it is missing the calling test skips, or fails under CI."""
    path = SHARED_DIR / relative
    if not path.exists():
        if in_ci():
            pytest.fail(f"reference data missing under CI: {path}")
        pytest.skip(f"reference data not found: {path} (the ../shared folder beside the checkout)")
    return path


@pytest.fixture(scope="session")
def shared_file():
    """require_shared as a fixture: shared_file("grammars/json.gbnf")."""
    return require_shared


@pytest.fixture(scope="session")
def bundled_model():
    return BUNDLED_MODEL


@pytest.fixture(scope="session")
def build_dir():
    return BUILD_DIR


@pytest.fixture(scope="session")
def tool(build_dir):
    """Path of a built tool, e.g. tool("quarn-gguf-write"); fails when it is missing."""

    def find(name):
        path = build_dir / "tools" / name
        if not path.exists():
            pytest.fail(f"{path} is not built (set QUARN_BUILD_DIR to the build directory)")
        return path

    return find

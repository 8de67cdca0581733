"""Shared pytest setup: where the build under test lives.

QUARN_BUILD_DIR names the CMake build directory (default build/ at the
repository root);
its python/ folder must be on PYTHONPATH for `import quarn`, and its tools/
folder holds the fixture generators.
"""

import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("QUARN_BUILD_DIR", ROOT / "build"))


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

#!/usr/bin/env bash
# Builds everything and runs every test: ctest for the C++ core, pytest for Python.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh build
(cd build && ctest --output-on-failure -j"$(nproc)")
QUARN_BUILD_DIR="$PWD/build" PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q tests/python

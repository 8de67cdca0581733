#!/usr/bin/env bash
# Builds quarn and runs the main job on a small model the project generates.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh build
model=build/demo.gguf
build/tools/quarn-gguf-write demo "$model" >/dev/null
PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m quarn inspect "$model"

#!/usr/bin/env bash
# Builds quarn and runs the main job: streamed generation with the bundled
# default model, followed by the metrics box.
#   scripts/demo.sh ["PROMPT"]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh build
PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m quarn generate "${1:-The secret of}" --max-tokens 64

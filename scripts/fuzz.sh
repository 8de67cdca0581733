#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (seconds, default 60) on a seed corpus made from the project's fixtures.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DQUARN_FUZZ=ON -DQUARN_TESTS=OFF -DQUARN_PYTHON=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Seed corpus from the project's own fixtures: tiny writer outputs, and the
# header part of the demo model (its tensor data adds nothing for the parsers).
if [ -x build-fuzz/tools/quarn-gguf-write ]; then
  mkdir -p build-fuzz/seeds/gguf
  build-fuzz/tools/quarn-gguf-write seeds build-fuzz/seeds/gguf >/dev/null
  build-fuzz/tools/quarn-gguf-write demo build-fuzz/demo.gguf >/dev/null
  head -c 12288 build-fuzz/demo.gguf > build-fuzz/seeds/gguf/demo_head.gguf
fi
shopt -s nullglob
targets=(build-fuzz/tests/fuzz/fuzz_*)
if ((${#targets[@]} == 0)); then echo "no fuzz targets"; exit 0; fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  seeds=tests/fuzz/seeds/${name#fuzz_}
  work=build-fuzz/corpus/${name}
  mkdir -p "$work"
  [ -d "build-fuzz/seeds/${name#fuzz_}" ] && cp -r "build-fuzz/seeds/${name#fuzz_}/." "$work/" || true
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/" || true
  extra=()
  # Model-file inputs are a base pick and 10-byte field records: start at full length.
  [ "$name" = fuzz_model ] && extra=(-max_len=81 -len_control=0)
  # Schemas: the keywords as a dictionary, documents of at most a few KB.
  [ "$name" = fuzz_json_schema ] && extra=(-dict=tests/fuzz/json_schema.dict -max_len=2048)
  echo "[fuzz] $name for ${secs}s"
  "$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "${extra[@]}" "$work" 2>&1 | tail -n 8
done

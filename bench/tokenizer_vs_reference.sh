#!/usr/bin/env bash
# Encodes the same 400 kB of English with the reference runner and with quarn
# (bench_tokenizer), per vocabulary, and prints both throughputs and their
# ratio (quarn / reference; above 1 means quarn is faster). Wall-clock times,
# best of three runs each, without BOS and without special-token parsing.
#
# Usage: bench/tokenizer_vs_reference.sh [build-dir] [vocab ...]
#   build-dir: configured with -DQUARN_BENCH=ON (default build-bench)
#   vocab:     names under ../shared/vocab (default llama-bpe llama-spm)
# Environment: ORACLE (reference runner), QUARN_SHARED_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
shift || true
vocabs=("$@")
((${#vocabs[@]})) || vocabs=(llama-bpe llama-spm)
oracle=${ORACLE:-$HOME/.cache/quarn-oracle/bin/oracle}
shared=${QUARN_SHARED_DIR:-$(cd .. && pwd)/shared}
bin=$build/bench/bench_tokenizer
py=/usr/bin/python3

if [ ! -x "$bin" ]; then
  echo "no $bin; build it: cmake -S . -B $build -DQUARN_BENCH=ON && cmake --build $build --target bench_tokenizer"
  exit 1
fi
if [ ! -x "$oracle" ]; then
  echo "reference runner not found: $oracle (set ORACLE)"
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The text: the machine's licence texts repeated to 400 kB, cut at a
# character boundary; once as a file for quarn, once as JSON for the runner.
"$py" - "$tmp" <<'EOF'
import json, os, sys
d = '/usr/share/common-licenses'
names = sorted(os.listdir(d)) if os.path.isdir(d) else []
data = b''.join(open(os.path.join(d, n), 'rb').read() for n in names if os.path.isfile(os.path.join(d, n)))
data = data or b'The quick brown fox jumps over the lazy dog. '
out = b''
while len(out) < 400000:
    out += data
text = out[:400000].decode('utf-8', 'ignore')
open(os.path.join(sys.argv[1], 'text.txt'), 'wb').write(text.encode('utf-8'))
open(os.path.join(sys.argv[1], 'text.jsonl'), 'w').write(json.dumps(text) + '\n')
EOF
bytes=$(stat -c %s "$tmp/text.txt")

printf '%-12s %9s %10s %10s %12s %12s %7s\n' vocab bytes ref_tokens our_tokens ref_MB/s quarn_MB/s ratio
for v in "${vocabs[@]}"; do
  model=$shared/vocab/ggml-vocab-$v.gguf
  if [ ! -f "$model" ]; then
    echo "$v: $model not found"
    continue
  fi
  for i in 1 2 3; do
    "$oracle" tokenize "$model" --jsonl "$tmp/text.jsonl" --no-bos 2>/dev/null >"$tmp/ref$i.json"
  done
  QUARN_SHARED_DIR=$shared QUARN_BENCH_TEXT=$tmp/text.txt "$bin" \
    --benchmark_filter="^BM_Encode/${v//-/_}\$" --benchmark_repetitions=3 \
    --benchmark_format=json >"$tmp/ours.json" 2>/dev/null || true
  "$py" - "$tmp" "$v" "$bytes" <<'EOF'
import json, sys
tmp, name, nbytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
refs = [json.load(open(f'{tmp}/ref{i}.json')) for i in (1, 2, 3)]
ref_s = min(r['seconds'] for r in refs)
ref_tokens = refs[0]['n_tokens_total']
try:
    runs = [b for b in json.load(open(f'{tmp}/ours.json'))['benchmarks'] if b.get('run_type') == 'iteration']
except ValueError:
    runs = []
if not runs or any(b.get('error_occurred') for b in runs):
    print(f'{name}: quarn benchmark did not run')
    sys.exit(0)
unit = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}
our_s = min(b['real_time'] * unit[b['time_unit']] for b in runs)
our_tokens = int(runs[0]['tokens'])
mb = nbytes / 1e6
print(f'{name:<12} {nbytes:9d} {ref_tokens:10d} {our_tokens:10d} {mb / ref_s:12.2f} {mb / our_s:12.2f} {ref_s / our_s:7.1f}'
      + ('' if ref_tokens == our_tokens else '   (token counts differ!)'))
EOF
done

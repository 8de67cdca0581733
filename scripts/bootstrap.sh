#!/usr/bin/env bash
# Installs the Debian packages a fresh machine lacks for building and testing.
# Usage: scripts/bootstrap.sh [extra-package ...]
set -euo pipefail
pkgs=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev python3 python3-dev python3-pytest
      python3-numpy python3-setuptools python3-jsonschema python3-jinja2 libpcre2-dev nlohmann-json3-dev
      python3-fastapi python3-uvicorn python3-httpx haproxy python3-matplotlib nodejs "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[bootstrap] installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The server's client test drives it with the official OpenAI client from the
# npm registry, kept outside the repository. Best effort: the test skips
# (fails under CI) when it is missing.
npm_dir=${QUARN_NPM_DIR:-$HOME/.cache/quarn-npm}
if [ ! -f "$npm_dir/node_modules/openai/package.json" ]; then
  if ! command -v npm >/dev/null; then
    SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null ||
      echo "[bootstrap] warning: npm is unavailable; the OpenAI client test will skip"
  fi
  if command -v npm >/dev/null; then
    echo "[bootstrap] installing the openai npm package into $npm_dir"
    mkdir -p "$npm_dir"
    npm install --silent --no-audit --no-fund --prefix "$npm_dir" openai@4 >/dev/null ||
      echo "[bootstrap] warning: could not install the openai npm package; the OpenAI client test will skip"
  fi
fi

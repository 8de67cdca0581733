#!/usr/bin/env bash
# Installs the Debian packages a fresh machine lacks for building and testing.
# Usage: scripts/bootstrap.sh [extra-package ...]
set -euo pipefail
pkgs=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev python3 python3-dev python3-pytest
      python3-numpy python3-setuptools python3-jsonschema python3-jinja2 libpcre2-dev nlohmann-json3-dev
      python3-fastapi python3-pydantic python3-uvicorn python3-httpx haproxy python3-matplotlib nodejs "$@")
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

# The server's client tests drive it with the official OpenAI client and with
# agent frameworks (Vercel's AI SDK, LangChain.js) from the npm registry, kept
# outside the repository. Best effort: the tests skip (fail under CI) when
# they are missing.
npm_dir=${QUARN_NPM_DIR:-$HOME/.cache/quarn-npm}
npm_pkgs=(openai@4 ai@5 @ai-sdk/openai-compatible@1 @langchain/openai@0.6 @langchain/core@0.3 zod@3)
npm_missing=0
for p in openai ai @ai-sdk/openai-compatible @langchain/openai @langchain/core; do
  [ -f "$npm_dir/node_modules/$p/package.json" ] || npm_missing=1
done
if [ "$npm_missing" = 1 ]; then
  if ! command -v npm >/dev/null; then
    SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null ||
      echo "[bootstrap] warning: npm is unavailable; the OpenAI client test will skip"
  fi
  if command -v npm >/dev/null; then
    echo "[bootstrap] installing npm packages into $npm_dir: ${npm_pkgs[*]}"
    mkdir -p "$npm_dir"
    npm install --silent --no-audit --no-fund --prefix "$npm_dir" "${npm_pkgs[@]}" >/dev/null ||
      echo "[bootstrap] warning: could not install the npm packages; the client tests will skip"
  fi
fi

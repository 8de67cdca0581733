#!/usr/bin/env bash
# Cross-builds the kernel tests for aarch64 (ARMv8.2 with the dot-product
# extension) and runs them under qemu-aarch64. Installs the cross compiler,
# qemu and the GoogleTest sources from Debian when they are missing.
#   scripts/test-aarch64.sh [build-dir]     (default build-arm)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-arm}
case $build in /*) ;; *) build=$root/$build ;; esac

need=()
command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null || need+=(qemu-user)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v cmake >/dev/null || need+=(cmake)
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

toolchain=$root/cmake/aarch64-linux-gnu.cmake
gtest=$build/gtest
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "== cross-building GoogleTest"
  cmake -S /usr/src/googletest -B "$build/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$build/gtest-build" -j2 >/dev/null
  cmake --install "$build/gtest-build" >/dev/null
fi

echo "== cross-building test_kernels"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUARN_ARM_EXTRA_ROOT="$gtest" \
  -DCMAKE_BUILD_TYPE=Release -DQUARN_PYTHON=OFF -DCMAKE_CXX_FLAGS="-march=armv8.2-a+dotprod" >/dev/null
cmake --build "$build" --target test_kernels -j2

echo "== running under qemu-aarch64"
qemu-aarch64 -L /usr/aarch64-linux-gnu "$build/test_kernels"

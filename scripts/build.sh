#!/usr/bin/env bash
# Configures and builds one tree under build/:
#   release  optimised, warnings are errors (CI and the demo use it)
#   asan     AddressSanitizer + UBSan
#   tsan     ThreadSanitizer
#   fuzz     clang with libFuzzer targets only
#   build.sh KIND [TARGET...]   only the targets named (and what they need), else all
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
targets=("${@:2}")
dir="$root/build/$kind"
common=(-G Ninja -DQIV_WERROR=ON)
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DQIV_SANITIZE=address -DQIV_BENCHMARKS=OFF) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_SANITIZE=thread -DQIV_BENCHMARKS=OFF) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 -DQIV_FUZZ=ON -DQIV_TESTS=OFF -DQIV_BENCHMARKS=OFF) ;;
  *) echo "build: unknown kind '$kind'" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" "${common[@]}" "${args[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" ${targets[@]+--target "${targets[@]}"}

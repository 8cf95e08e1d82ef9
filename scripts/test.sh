#!/usr/bin/env bash
# Builds the programs and their tests with AddressSanitizer and UndefinedBehaviorSanitizer (warnings as
# errors) and runs every test through ctest. The benchmarks are left out (bench/README.md says how to build them).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
build="$top/build/check"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELOXA_SANITIZE=ON -DVELOXA_WERROR=ON -DVELOXA_BUILD_APP=ON -DVELOXA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)"
export QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300

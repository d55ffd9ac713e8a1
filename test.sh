#!/usr/bin/env bash
# ./test.sh [ctest arguments]: installs what is missing, builds, runs every test.
# BUILD_DIR and SUITE_SANITIZE choose another build (see tools/setup.sh).
set -euo pipefail
source "$(dirname "$0")/tools/setup.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$SUITE_ROOT/tools/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" "$@"

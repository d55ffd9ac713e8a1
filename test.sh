#!/usr/bin/env bash
# ./test.sh [ctest arguments]: installs what is missing, builds, runs every test.
# BUILD_DIR and SUITE_SANITIZE choose another build (see tools/setup.sh).
set -euo pipefail
source "$(dirname "$0")/tools/setup.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$SUITE_ROOT/tools/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" "$@" | tee "$log" ||
    status=$?

# Each skipped test with the reason it gave (QtTest's lines that begin with SKIP, or the line
# behind GoogleTest's "file:line: Skipped"), which also says what would let it run.
mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
if [ ${#skipped[@]} -gt 0 ]; then
    echo
    echo "Skipped tests, and why:"
    for name in "${skipped[@]}"; do
        reason=$(awk -v name="$name" '
            $0 ~ "^[0-9]+/[0-9]+ Test: " && $NF == name { inside = 1; next }
            inside && /^<end of output>$/ { exit }
            inside && /^SKIP/ { sub(/^SKIP *: */, ""); r = r (r == "" ? "" : "; ") $0 }
            inside && gtest && NF { r = r (r == "" ? "" : "; ") $0; gtest = 0 }
            inside && /: Skipped$/ { gtest = 1 }
            END { print r }' \
            "$BUILD_DIR/Testing/Temporary/LastTest.log")
        echo "  $name: ${reason:-(it gave no reason)}"
    done
fi
exit $status

#!/usr/bin/env bash
# Usage: smoke-window.sh PROGRAM CAPTION
# Starts PROGRAM in a real X server (Xvfb) and passes once a window titled CAPTION is mapped and
# the program is still running.
set -euo pipefail
program=$1
caption=$2
source "$(dirname "$0")/smoke-xvfb.sh"
smoke_in_xvfb "$0" "$@"

"$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT

for _ in $(seq 1 150); do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "FAIL: $program ended before showing its window"
        exit 1
    fi
    if xwininfo -root -tree 2>/dev/null | grep -F "\"$caption" >/dev/null; then
        echo "PASS: window \"$caption\" is shown by $(basename "$program")"
        exit 0
    fi
    sleep 0.1
done
echo "FAIL: no window \"$caption\" within 15 s"
exit 1

#!/usr/bin/env bash
# Usage: tools/screenshots.sh [BUILD_DIR]
# Takes the README's pictures of the three programs' real windows in a virtual X server and writes
# them to docs/screenshots/. Tolvane talks to the board simulator first, so its log shows replies.
# Run it after a window changes; it needs a build (./run.sh or ./test.sh) and ImageMagick.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
if [ -z "${SHOTS_IN_XVFB:-}" ]; then
    exec env SHOTS_IN_XVFB=1 QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
        "$0" "$build"
fi
bin=$build/bin
out=$root/docs/screenshots
mkdir -p "$out"
work=$(mktemp -d)

pids=()
stop_all() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

# The id of the window with exactly this caption, once it is mapped (15 s at most).
window_of() {
    local id
    for _ in $(seq 1 150); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
        if [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
        sleep 0.1
    done
    echo "no window \"$1\"" >&2
    return 1
}

shoot() { # name window-id
    # Whole on the screen, wherever the program placed it: only what is visible is captured.
    xdotool windowmove "$2" 0 0
    sleep 1 # let the last replies and repaints arrive
    import -window "$2" "$out/$1.png"
    echo "$out/$1.png"
}

# Tolvane on the simulator: a few commands typed into Manual Send, at the window's fixed layout.
"$bin/board_sim" --quiet >"$work/sim.out" &
pids+=($!)
for _ in $(seq 1 50); do
    device=$(sed -n 's/^Board simulator on //p' "$work/sim.out")
    [ -n "$device" ] && break
    sleep 0.1
done
TOLVANE_DEV_PORT=$device "$bin/tolvane" &
pids+=($!)
id=$(window_of Tolvane)
for command in u "oHello from Tolvane" "oSecond line" n p; do
    xdotool mousemove --window "$id" 515 421 click --repeat 3 1
    xdotool type --delay 20 "$command"
    xdotool mousemove --window "$id" 624 419 click 1
    sleep 0.5
done
shoot tolvane "$id"
stop_all

# Pandrel without its device: the scan's outcome is in the log.
"$bin/pandrel" &
pids+=($!)
shoot pandrel "$(window_of Pandrel)"
stop_all

# Kemrow with each panel started and sending once (its default ports 1501 to 1503 must be free).
"$bin/kemrow" &
pids+=($!)
id=$(window_of "UDP TCP and IPC test application")
xdotool windowmove "$id" 0 0
for button in "41 252" "427 252" "42 316" "162 316" "432 316" "42 384" "162 384" "432 384"; do
    # shellcheck disable=SC2086 # x and y
    xdotool mousemove --window "$id" $button click 1
    sleep 0.5
done
shoot kemrow "$id"
stop_all

#!/usr/bin/env bash
# Usage: tools/screenshots.sh [BUILD_DIR]
# Takes the README's pictures of the three programs' real windows in a virtual X server and writes
# them to docs/screenshots/. Tolvane talks to the board simulator first, so its log shows replies.
# Each program then has a second picture, <program>-options.png: Show Time of Arrival and Show
# Bytes as Hex turned on in the log's context menu, rows that came with them on, and that menu
# open. Run it after a window changes; it needs a build (./run.sh or ./test.sh), xdotool,
# ImageMagick and python3.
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
# The programs run as on a first start, and the choices made here stay out of the user's own
# settings.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
    XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$XDG_CONFIG_HOME"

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

# Chooses the item with this mnemonic in the log's context menu, opened at x y of the window.
choose_in_log_menu() { # window-id x y key
    xdotool mousemove --window "$1" "$2" "$3" click 3
    sleep 0.5
    xdotool key "$4"
    sleep 0.3
}

# The window with its log's context menu open at x y, which must fit inside the window: the
# menu is a window of its own, so the picture is cut from the screen.
shoot_with_log_menu() { # name window-id x y
    xdotool windowmove "$2" 0 0
    sleep 1 # let the last replies and repaints arrive
    xdotool mousemove --window "$2" "$3" "$4" click 3
    sleep 0.7
    local WIDTH HEIGHT
    eval "$(xdotool getwindowgeometry --shell "$2" | grep -E '^(WIDTH|HEIGHT)=')"
    import -window root -crop "${WIDTH}x${HEIGHT}+0+0" +repage "$out/$1.png"
    xdotool key Escape
    echo "$out/$1.png"
}

start_board() {
    "$bin/board_sim" --quiet >"$work/sim.out" &
    pids+=($!)
    for _ in $(seq 1 50); do
        device=$(sed -n 's/^Board simulator on //p' "$work/sim.out")
        [ -n "$device" ] && break
        sleep 0.1
    done
}

# Commands typed into Tolvane's Manual Send, at the window's fixed layout.
tolvane_send() { # window-id command...
    local id=$1
    shift
    for command in "$@"; do
        xdotool mousemove --window "$id" 515 421 click --repeat 3 1
        xdotool type --delay 20 "$command"
        xdotool mousemove --window "$id" 624 419 click 1
        sleep 0.5
    done
}

# Tolvane on the simulator: a few commands and the board's replies.
start_board
TOLVANE_DEV_PORT=$device "$bin/tolvane" &
pids+=($!)
id=$(window_of Tolvane)
tolvane_send "$id" u "oHello from Tolvane" "oSecond line" n p
shoot tolvane "$id"
stop_all

# Tolvane's options: replies with their time of arrival, then more of them in hex with their
# line ends as well; the rows from before the hex choice keep their text.
start_board
TOLVANE_DEV_PORT=$device "$bin/tolvane" &
pids+=($!)
id=$(window_of Tolvane)
xdotool windowmove "$id" 0 0
choose_in_log_menu "$id" 500 150 i
tolvane_send "$id" u "oHello from Tolvane" p
choose_in_log_menu "$id" 500 150 h
tolvane_send "$id" u p
shoot_with_log_menu tolvane-options "$id" 500 170
stop_all

# Pandrel without its device: the scan's outcome is in the log.
"$bin/pandrel" &
pids+=($!)
shoot pandrel "$(window_of Pandrel)"
stop_all

# Pandrel's options: without the device no report comes to show as hex, but a scan (Alt+C)
# after the choice gives the rows their times.
"$bin/pandrel" &
pids+=($!)
id=$(window_of Pandrel)
xdotool windowmove "$id" 0 0
choose_in_log_menu "$id" 400 200 i
choose_in_log_menu "$id" 400 200 h
xdotool key alt+c
shoot_with_log_menu pandrel-options "$id" 440 235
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

# Kemrow's options: the same datagram, holding a zero byte, from a peer on port 1601 before the
# choices, with the time, and with the time and hex, which shows the bytes past the zero. The
# window is widened so that the hex row fits.
"$bin/kemrow" &
pids+=($!)
id=$(window_of "UDP TCP and IPC test application")
xdotool windowmove "$id" 0 0
xdotool windowsize "$id" 700 408
sleep 0.5
xdotool mousemove --window "$id" 41 252 click 1 # UDP: the endpoint on port 1501
sleep 0.5
datagram() {
    python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 1601))
s.sendto(b"Hi\x00there\r\n", ("127.0.0.1", 1501))'
    sleep 0.5
}
datagram
choose_in_log_menu "$id" 350 110 i
datagram
choose_in_log_menu "$id" 350 110 h
datagram
shoot_with_log_menu kemrow-options "$id" 460 95
stop_all

#!/usr/bin/env bash
# Usage: smoke-kemrow.sh KEMROW SMOKE_TOOL
# Starts Kemrow in a real X server (Xvfb), puts free ports into its port boxes, presses every
# button once (UDP, its Send and Reply, Tcp Server, Tcp Client, Send, Ipc Server, Ipc Client,
# Send), checks that no error box appeared and that its servers listen, then closes the window
# with everything running and waits for the program to end.
set -euo pipefail
program=$1
tool=$2
caption="UDP TCP and IPC test application"
source "$(dirname "$0")/../../tools/smoke-xvfb.sh"
smoke_in_xvfb "$0" "$@"

"$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT

window=
for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || { echo "FAIL: kemrow ended before showing its window"; exit 1; }
    window=$(xdotool search --name "^$caption\$" 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "FAIL: no window \"$caption\" within 15 s"; exit 1; }
sleep 0.3

udp=$("$tool" free-port udp)
tcp=$("$tool" free-port tcp)
ipc=$("$tool" free-port tcp)

# Points inside the controls, in window coordinates: panel position plus control position.
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
type_port() { click "$1" "$2"; xdotool key --window "$window" ctrl+a; xdotool type --window "$window" "$3"; }
no_error_box() {
    if xdotool search --onlyvisible --name '^Kemrow$' >/dev/null 2>&1; then
        echo "FAIL: an error box appeared after $1"
        exit 1
    fi
    kill -0 "$pid" 2>/dev/null || { echo "FAIL: kemrow ended after $1"; exit 1; }
}

type_port 101 254 "$udp"   # speUdpListeningPort
type_port 173 253 "$udp"   # speUdpDestPort
type_port 95 319 "$tcp"    # speTcpListeningPort
type_port 216 317 "$tcp"   # speTcpDestPort
type_port 96 385 "$ipc"    # speIpcListeningPort
type_port 217 385 "$ipc"   # speIpcDestPort
no_error_box "typing the ports"

while read -r name x y; do
    click "$x" "$y"
    sleep 0.3
    no_error_box "$name"
done <<'BUTTONS'
btnUdp 42 253
btnUdpSend 428 253
btnUdpReply 477 253
btnTcpServer 43 317
btnTcpClient 163 317
btnTcpSend 433 317
btnIpcServer 43 384
btnIpcClient 164 384
btnIpcSend 434 384
BUTTONS

for port in "$tcp" "$ipc"; do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "FAIL: nothing listens on port $port"; exit 1; }
done
no_error_box "a peer's connect"

if ! ms=$("$tool" close "$window" "$pid"); then
    echo "FAIL: kemrow did not end after its window was closed"
    exit 1
fi
wait "$pid" && status=0 || status=$?
trap - EXIT
[ "$status" -eq 0 ] || { echo "FAIL: kemrow ended with status $status"; exit 1; }
echo "PASS: every button pressed; closed with all five objects running in $ms ms"

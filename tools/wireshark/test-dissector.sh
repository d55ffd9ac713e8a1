#!/usr/bin/env bash
# Usage: test-dissector.sh cases NQIPC.LUA|installed
#        test-dissector.sh live NQIPC.LUA|installed NQCAT
# cases: writes IPC streams as hex text, turns them into a capture with text2pcap, dissects it
#        with tshark and the dissector, and compares the fields of every frame with the expected
#        ones. tshark exits 0 after a Lua error too, so only the comparison can catch one.
# live:  captures two nqcat peers talking IPC on loopback and dissects that capture; needs the
#        right to capture on lo.
# "installed" tries the dissector that Wireshark finds in its plugin folders. KEEP=1 keeps the
# captures and fields in the work folder for a look.
# Exits 77 (skipped) when what a part needs is not there.
set -euo pipefail
export LC_ALL=C
mode=${1:?usage: test-dissector.sh cases|live NQIPC.LUA|installed [NQCAT]}
lua_args=()
if [ "${2:?the dissector or installed}" != installed ]; then
    lua_args=(-X "lua_script:$(realpath "$2")")
fi

skip() {
    echo "SKIP: $*"
    exit 77
}
for tool in tshark text2pcap mergecap; do
    command -v "$tool" >/dev/null ||
        skip "$tool is not installed: apt-get install tshark (.ci/run does) lets it run"
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    if [ -n "${KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Wireshark 4.2 spells the column fields in lower case.
info_field=_ws.col.Info
tshark_version=$(tshark -v 2>/dev/null | grep -o '[0-9]\+\.[0-9]\+' | head -n 1)
if printf '4.2\n%s\n' "$tshark_version" | sort -V -C; then info_field=_ws.col.info; fi
fields=("$info_field" nqipc.type nqipc.identity nqipc.version nqipc.size nqipc.text
    _ws.expert.message _ws.lua.error)

# Dissects capture $1 into $2, one line per frame; tshark's complaints fail the test.
dissect() {
    local args=()
    for field in "${fields[@]}"; do args+=(-e "$field"); done
    tshark -r "$1" "${lua_args[@]}" -T fields -E aggregator='|' "${args[@]}" "${@:3}" \
        >"$2" 2>"$work/tshark.err"
    # Root is warned about running tshark as root; anything else is a fault.
    if grep -v 'Running as user "root"' "$work/tshark.err" | grep -q .; then
        echo "FAIL: tshark complained:"
        cat "$work/tshark.err"
        exit 1
    fi
}

# ---------------------------------------------------------------- building streams

# The bytes of the next segment, as hex, built up in place: programs or subshells per byte
# string make the cases slow on a busy machine.
bytes=""
add_hex() { bytes+=" $*"; }
add_chars() {
    local i
    for ((i = 0; i < ${#1}; i++)); do printf -v bytes '%s %02x' "$bytes" "'${1:i:1}"; done
}
# A text field of fixed width, zero-filled.
add_field() {
    add_chars "$1"
    for ((i = ${#1}; i < $2; i++)); do bytes+=" 00"; done
}
add_header() {
    add_field "$1" 14
    add_field "$2" 6
    local v=$(($3 & 0xffffffff))
    printf -v bytes '%s %02x %02x %02x %02x' "$bytes" $((v & 255)) $((v >> 8 & 255)) \
        $((v >> 16 & 255)) $((v >> 24))
}
add_hello() { add_header "$1" "v 1.0" 0; }
# A text as the library sends it: with its zero byte.
add_message() {
    add_header "$1" "v 1.0" $((${#2} + 1))
    add_chars "$2"
    bytes+=" 00"
}

# Each case is one TCP connection from client port 40000 + its number to the IPC port 1503, or
# with "other" to port 50000 + its number, which leaves it to the heuristic.
case_count=0
begin_case() {
    case_count=$((case_count + 1))
    case_name=$1
    printf -v case_file '%s/case%02d' "$work" "$case_count"
    local server=1503
    if [ "$2" = other ]; then server=$((50000 + case_count)); fi
    echo "$((40000 + case_count)),$server" >"$case_file.ports"
    : >"$case_file.txt"
}
# Sends what is built as one TCP segment, or only its first $2 bytes, keeping the rest for the
# next. I is from the client to the server, O the other way (text2pcap's inbound keeps the
# ports as given, outbound swaps them).
segment() {
    local all
    read -ra all <<<"$bytes"
    local count=${2:-${#all[@]}}
    printf '%s\n000000 %s\n' "$1" "${all[*]:0:count}" >>"$case_file.txt"
    bytes=" ${all[*]:count}"
}
to_server() { segment I "$@"; }
to_client() { segment O; }
# What the segment just written must show: Info column, type, identity, version, size, text,
# expert messages; several messages of one segment are joined with '|'. An Info of '*' is not
# ours to check (the segment is TCP's alone).
# Each expectation is one frame; frames counts them, and so names the frame just expected.
frames=0
expect() {
    frames=$((frames + 1))
    local line=$case_name
    for value in "$@"; do line+=$'\t'$value; done
    # No Lua error, ever.
    line+=$'\t'
    echo "$line" >>"$work/expected"
}
expect_nothing() { expect "*" "" "" "" "" "" ""; }

run_cases() {
    : >"$work/expected"
    local drops="the receiver reports an illegal message and drops"
    local closes="the receiver reports an illegal message and closes the connection"
    local dropped="read with a refused block: the receiver drops them with it"
    local undelivered="Sent after the receiver closed the connection" ended

    begin_case "both hellos" 1503
    add_hello TNqIPC_Client; to_server
    expect "Client hello" Hello TNqIPC_Client "v 1.0" 0 "" ""
    add_hello TNqIPC_Server; to_client
    expect "Server hello" Hello TNqIPC_Server "v 1.0" 0 "" ""
    # Only the first header of a side is its hello.
    add_hello TNqIPC_Client; to_server
    expect "Client message" Message TNqIPC_Client "v 1.0" 0 "" \
        "A message without payload after the hello: the receiver hands out nothing"

    begin_case "one message, found by its hello" other
    add_hello TNqIPC_Client; to_server
    expect "Client hello" Hello TNqIPC_Client "v 1.0" 0 "" ""
    add_hello TNqIPC_Server; to_client
    expect "Server hello" Hello TNqIPC_Server "v 1.0" 0 "" ""
    add_message TNqIPC_Server "Send this by IPC"; to_client
    expect 'Server message, 17 bytes: "Send this by IPC"' \
        Message TNqIPC_Server "v 1.0" 17 "Send this by IPC" ""

    begin_case "two in one segment" 1503
    add_message TNqIPC_Client one; add_message TNqIPC_Client ""; to_server
    expect 'Client message, 4 bytes: "one"; Client message, 1 byte: ""' \
        "Message|Message" "TNqIPC_Client|TNqIPC_Client" "v 1.0|v 1.0" "4|1" "one|" ""

    # The header ends in the second segment, the payload in the third.
    begin_case "one split over three segments" 1503
    add_message TNqIPC_Client "split over three"
    to_server 10
    expect_nothing
    to_server 19
    expect_nothing
    to_server
    expect 'Client message, 17 bytes: "split over three"' \
        Message TNqIPC_Client "v 1.0" 17 "split over three" ""

    # A segment of 30 bytes: the hello and the first 6 bytes of the next header.
    begin_case "a hello and the beginning of a header" 1503
    add_hello TNqIPC_Client; add_message TNqIPC_Client next; to_server 30
    expect "Client hello" Hello TNqIPC_Client "v 1.0" 0 "" ""
    to_server
    expect 'Client message, 5 bytes: "next"' Message TNqIPC_Client "v 1.0" 5 next ""

    # The rest of the hello comes with a header that is no hello any more.
    begin_case "a hello split in two, then an empty message" 1503
    add_hello TNqIPC_Client; to_server 10
    expect_nothing
    add_hello TNqIPC_Client; to_server
    expect "Client hello; Client message" "Hello|Message" "TNqIPC_Client|TNqIPC_Client" \
        "v 1.0|v 1.0" "0|0" "" \
        "A message without payload after the hello: the receiver hands out nothing"

    begin_case "the end of one message and a whole one in a segment" 1503
    add_message TNqIPC_Client "first message"; to_server 30
    expect_nothing
    add_message TNqIPC_Client second; to_server
    expect 'Client message, 14 bytes: "first message"; Client message, 7 bytes: "second"' \
        "Message|Message" "TNqIPC_Client|TNqIPC_Client" "v 1.0|v 1.0" "14|7" \
        "first message|second" ""

    # Shown as the test window shows it: ISO 8859-1, with the bytes that could break a line
    # or pass for an escape written out.
    begin_case "a text with control bytes, a backslash and a letter of ISO 8859-1" 1503
    add_header TNqIPC_Client "v 1.0" 9; add_hex 61 0d 0a 62 5c 63 1b fc 00; to_server
    expect 'Client message, 9 bytes: "a\r\nb\\c\x1bü"' \
        Message TNqIPC_Client "v 1.0" 9 'a\r\nb\\c\x1bü' ""

    # A client's header arriving at the client, read whole: refused with the rest of the read;
    # the next read is taken afresh.
    begin_case "wrong identity" 1503
    add_hello TNqIPC_Server; to_client
    expect "Server hello" Hello TNqIPC_Server "v 1.0" 0 "" ""
    add_message TNqIPC_Client mirror; add_message TNqIPC_Server with; to_client
    expect 'Client message, 7 bytes: "mirror"; Dropped (29 bytes)' Message TNqIPC_Client \
        "v 1.0" 7 mirror "TNqIPC_Client from the server side, which should send TNqIPC_Server: $drops it with the rest of what it read|29 bytes $dropped"
    add_message TNqIPC_Server later; to_client
    expect 'Server message, 6 bytes: "later"' Message TNqIPC_Server "v 1.0" 6 later ""

    # A read that begins with a whole header's worth of bytes but no header: dropped whole,
    # the message behind the stray byte with it; the receiver reads on.
    begin_case "a stray byte before a header" 1503
    add_hex 58; add_message TNqIPC_Client late; to_server
    expect 'Stray bytes (1); Dropped (29 bytes)' "" "" "" "" "" \
        "1 byte that begins no header: $drops it with the 29 bytes behind in that read, then reads on|29 bytes $dropped"
    add_message TNqIPC_Client again; to_server
    expect 'Client message, 6 bytes: "again"' Message TNqIPC_Client "v 1.0" 6 again ""

    # Fewer bytes than a header that begin none, alone or behind a message: the receiver is
    # lost in the stream and closes the connection; nothing after them arrives.
    begin_case "a stray block shorter than a header ends the connection" 1503
    add_chars "no header here"; add_hex 00; to_server
    expect "Stray bytes (15), connection closed" "" "" "" "" "" \
        "15 bytes that begin no header: $closes"
    ended=$frames
    add_message TNqIPC_Client back; to_server
    expect "Not delivered (29 bytes)" "" "" "" "" "" "$undelivered in frame $ended: not delivered"

    begin_case "a stray byte behind a message ends the connection" 1503
    add_message TNqIPC_Client first; add_hex 58; to_server
    expect 'Client message, 6 bytes: "first"; Stray bytes (1), connection closed' \
        Message TNqIPC_Client "v 1.0" 6 first "1 byte that begins no header: $closes"
    ended=$frames
    add_message TNqIPC_Client second; to_server
    expect "Not delivered (31 bytes)" "" "" "" "" "" "$undelivered in frame $ended: not delivered"
    # The other direction is not the closed one's to end: the server's last words still show.
    add_message TNqIPC_Server bye; to_client
    expect 'Server message, 4 bytes: "bye"' Message TNqIPC_Server "v 1.0" 4 bye ""

    # A header begun in one segment and gone wrong in the next: completed byte by byte, so
    # the connection ends, though the two segments hold more than a header.
    begin_case "a header that goes wrong in its second segment ends the connection" 1503
    add_chars "TNqIPC_Cl"; to_server
    expect_nothing
    add_chars "ose this header for good"; to_server
    expect "Stray bytes (33), connection closed" "" "" "" "" "" \
        "33 bytes that begin no header: $closes"

    begin_case "another version, found by its hello" other
    add_header TNqIPC_Client "v 1.1" 0; to_server
    expect "Client hello" Hello TNqIPC_Client "v 1.1" 0 "" \
        'Version "v 1.1" instead of "v 1.0": the handshake fails'
    add_header TNqIPC_Client "v 2" 3; add_chars hi; add_hex 00; to_server
    expect 'Client message, 3 bytes: "hi"' Message TNqIPC_Client "v 2" 3 hi \
        'Version "v 2" instead of "v 1.0": after the handshake the receiver does not look'

    begin_case "a negative size" 1503
    add_header TNqIPC_Client "v 1.0" -1; add_chars abc; to_server
    expect "Client message, illegal size -1" "" TNqIPC_Client "v 1.0" -1 "" \
        "Size -1 is negative: $closes"

    # Asking Wireshark to reassemble a hostile size would swallow every later segment.
    begin_case "an oversized size" 1503
    add_header TNqIPC_Client "v 1.0" $((16 * 1024 * 1024 + 1)); add_chars abc; to_server
    expect "Client message, illegal size 16777217" "" TNqIPC_Client "v 1.0" 16777217 "" \
        "Size 16777217 is over 16777216: $closes"
    ended=$frames
    add_message TNqIPC_Client after; to_server
    expect "Not delivered (30 bytes)" "" "" "" "" "" "$undelivered in frame $ended: not delivered"

    begin_case "another port without a hello is left alone" other
    add_message TNqIPC_Client "not ours"; to_server
    expect_nothing

    local captures=() jobs=()
    for txt in "$work"/case*.txt; do
        local base=${txt%.txt}
        text2pcap -q -D -T "$(cat "$base.ports")" "$txt" "$base.pcapng" >"$base.log" 2>&1 &
        jobs+=($!)
        captures+=("$base.pcapng")
    done
    for ((i = 0; i < ${#jobs[@]}; i++)); do
        wait "${jobs[i]}" || {
            echo "FAIL: text2pcap could not read ${captures[i]%.pcapng}.txt:"
            cat "${captures[i]%.pcapng}.log"
            exit 1
        }
    done
    mergecap -a -w "$work/cases.pcapng" "${captures[@]}"
    cut -f1 "$work/expected" >"$work/names"
    # Once as tshark shows a capture, once in two passes as Wireshark's window does: the second
    # pass finds the reassembled messages and the hellos where the first left them.
    local passes
    for passes in "one pass" "two passes"; do
        if [ "$passes" = "one pass" ]; then
            dissect "$work/cases.pcapng" "$work/fields"
        else
            dissect "$work/cases.pcapng" "$work/fields" -2
        fi
        paste "$work/names" "$work/fields" |
            awk -F '\t' -v OFS='\t' 'NR == FNR { info[FNR] = $2; next }
                                      info[FNR] == "*" { $2 = "*" } 1' "$work/expected" - \
                >"$work/actual"
        if ! diff -u "$work/expected" "$work/actual"; then
            echo "FAIL: dissected in $passes, the fields differ from the expected ones" \
                "(- expected, + got)"
            exit 1
        fi
    done
    echo "OK: $case_count cases, $(wc -l <"$work/expected") frames"
}

# ---------------------------------------------------------------- live capture

# Waits up to ten seconds for a line matching $2 in file $1.
wait_for() {
    for ((i = 0; i < 100; i++)); do
        grep -aq -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "FAIL: no \"$2\" in $1:"
    tail -n 20 "$1" | cat -v
    exit 1
}

run_live() {
    local nqcat=${1:?nqcat}
    command -v dumpcap >/dev/null ||
        skip "dumpcap is not installed: apt-get install tshark (with wireshark-common) lets it run"
    # A port off the dissector's own, so the heuristic has to find the stream.
    local port=$((20000 + RANDOM % 20000))
    dumpcap -q -i lo -f "tcp port $port" -w "$work/live.pcapng" 2>"$work/dumpcap.err" &
    pids+=($!)
    # The file gets its header once the capture runs; without the right to capture dumpcap
    # ends before.
    for ((i = 0; i < 100; i++)); do
        [ -s "$work/live.pcapng" ] && break
        kill -0 "${pids[0]}" 2>/dev/null ||
            skip "no capture on loopback here (root or the wireshark group may capture):" \
                "$(grep -m 1 '^dumpcap:' "$work/dumpcap.err")"
        sleep 0.1
    done
    [ -s "$work/live.pcapng" ] || skip "dumpcap did not start capturing on lo"

    mkfifo "$work/to-server" "$work/to-client"
    "$nqcat" ipc-server "$port" <"$work/to-server" >"$work/server.out" 2>&1 &
    pids+=($!)
    exec 7>"$work/to-server"
    # The server listens once it has started; until then a client is refused.
    for ((i = 0; i < 50; i++)); do
        "$nqcat" ipc-client 127.0.0.1 "$port" <"$work/to-client" >"$work/client.out" 2>&1 &
        local client=$!
        exec 8>"$work/to-client"
        wait_for "$work/client.out" "onnected"
        grep -q "^connected" "$work/client.out" && break
        exec 8>&-
        wait "$client" || true
        sleep 0.1
    done
    grep -q "^connected" "$work/client.out" || {
        echo "FAIL: nqcat could not connect to its server on port $port"
        exit 1
    }
    pids+=("$client")
    wait_for "$work/server.out" "New Client: 0"
    echo "0 Welcome" >&7
    wait_for "$work/client.out" "message: Welcome"
    echo "Send this by IPC" >&8
    wait_for "$work/server.out" "message: Send this by IPC"
    exec 8>&-
    wait "$client"
    wait_for "$work/server.out" "Client: 0 aborted"
    exec 7>&-
    # dumpcap drops what it has not written yet when it is stopped.
    wait_for "$work/live.pcapng" "Send this by IPC"
    kill -INT "${pids[1]}" "${pids[0]}"
    wait "${pids[1]}" "${pids[0]}" || true

    dissect "$work/live.pcapng" "$work/live.fields" -Y nqipc
    cat >"$work/live.expected" <<'EXPECTED'
Client hello	Hello	TNqIPC_Client	v 1.0	0			
Server hello	Hello	TNqIPC_Server	v 1.0	0			
Server message, 8 bytes: "Welcome"	Message	TNqIPC_Server	v 1.0	8	Welcome		
Client message, 17 bytes: "Send this by IPC"	Message	TNqIPC_Client	v 1.0	17	Send this by IPC		
EXPECTED
    if ! diff -u "$work/live.expected" "$work/live.fields"; then
        echo "FAIL: the live capture dissects differently (- expected, + got)"
        exit 1
    fi
    echo "OK: two nqcat peers on port $port captured and dissected"
}

case $mode in
cases) run_cases ;;
live) run_live "${3:?usage: test-dissector.sh live NQIPC.LUA NQCAT}" ;;
*)
    echo "usage: test-dissector.sh cases|live NQIPC.LUA|installed [NQCAT]" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Usage: check-package.sh PACKAGE.deb
# Tries the Debian package as a user gets it: installs it with apt, starts each program from the
# command its desktop entry names in a real X server, builds the example program against the
# installed socket library and runs it, opens the manuals, lets tshark (where installed) dissect
# IPC with the installed dissector, then removes the package and checks
# that nothing of it is left. Needs root (apt) and a machine where the package is not installed.
set -euo pipefail
deb=$(realpath "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
package=$(dpkg-deb -f "$deb" Package)
work=$(mktemp -d)
fail() {
    echo "FAIL: $*"
    exit 1
}
cleanup() {
    rm -rf "$work"
    if dpkg-query -W "$package" >/dev/null 2>&1; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >/dev/null
    fi
}
trap cleanup EXIT

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    fail "$package is installed already; remove it first so the check can leave the machine as it was"
fi

echo "--- apt-get install $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
dpkg-query -L "$package" | sort >"$work/files"

echo "--- each program from its desktop entry, in a real window"
while read -r entry caption; do
    desktop=/usr/share/applications/$entry.desktop
    [ -f "$desktop" ] || fail "no $desktop"
    # The Exec line without its field codes (%f, %U, ...), as a launcher runs it.
    exec_line=$(sed -n 's/^Exec=//p' "$desktop" | head -n 1 | sed 's/ *%[a-zA-Z]//g')
    program=$(command -v "${exec_line%% *}") || fail "$desktop names '$exec_line', not on PATH"
    case "$program" in /usr/bin/*) ;; *) fail "$exec_line is $program, not the installed one" ;; esac
    (cd "$work" && "$root/tools/smoke-window.sh" "$exec_line" "$caption")
done <<'ENTRIES'
tolvane Tolvane
pandrel Pandrel
kemrow UDP TCP and IPC test application
ENTRIES

echo "--- the example program against the installed socket library"
cp -r "$root/examples/ipc_echo" "$work/ipc_echo"
cmake -S "$work/ipc_echo" -B "$work/ipc_echo/build" -G Ninja >/dev/null
cmake --build "$work/ipc_echo/build" >/dev/null
ctest --test-dir "$work/ipc_echo/build" --output-on-failure

echo "--- manuals and helpers"
for page in nqcat tolvane-board-sim; do
    man "$page" 2>/dev/null | grep -q "^NAME" || fail "man $page shows no page"
    echo "man $page: ok"
done
tolvane-board-sim --help >/dev/null || fail "tolvane-board-sim --help"
[ -f /usr/lib/udev/rules.d/60-pandrel-hid.rules ] || fail "no udev rule"

echo "--- the IPC dissector from Wireshark's plugin folder"
if command -v tshark >/dev/null; then
    "$root/tools/wireshark/test-dissector.sh" cases installed || fail "the installed dissector"
else
    echo "tshark is not installed: not tried"
fi

echo "--- apt-get purge $package"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >/dev/null
! dpkg-query -W "$package" >/dev/null 2>&1 || fail "dpkg still knows $package"
left=0
while read -r path; do
    # Folders the package shares with the system (/usr, /usr/share/man, ...) stay.
    if [ -e "$path" ] && [ ! -d "$path" ]; then
        echo "left behind: $path"
        left=1
    fi
done <"$work/files"
[ "$left" -eq 0 ] || fail "files of $package are left after removal"
! ldconfig -p | grep -q NqTcpIpcUdp || fail "the loader's cache still names the socket library"
echo "PASS: $package installs, runs, builds a consumer and removes cleanly"

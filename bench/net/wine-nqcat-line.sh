#!/usr/bin/env bash
# How long nqcat.exe under Wine takes to read one long line from standard input and send it:
#   bench/net/wine-nqcat-line.sh [x64|x86] [BYTES]    (default: x64, 16 MiB)
# Run as the interop test runs it: Wine's loader for the width started directly, in the
# interop test's prefix (build/wine/ARCH), one Wine server kept for the run, standard input a
# pipe. A Python sink takes the connection of `nqcat.exe tcp-client` and counts bytes; the time
# runs from the first byte written to nqcat.exe's input until the sink has the whole line and
# its zero byte. Needs the windows-ARCH build and Wine (tools/windows/setup.sh).
set -euo pipefail
arch=${1:-x64}
bytes=${2:-16777216}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
exe=$root/build-windows-$arch/bin/nqcat.exe
case "$arch" in
x64) loader=/usr/lib/wine/wine64 winearch=win64 ;;
x86) loader=/usr/lib/wine/wine winearch=win32 ;;
*) echo "usage: $0 [x64|x86] [BYTES]" >&2; exit 2 ;;
esac
[ -f "$exe" ] || { echo "no $exe: cmake --preset windows-$arch && cmake --build --preset windows-$arch" >&2; exit 2; }
export WINEPREFIX=$root/build/wine/$arch WINEARCH=$winearch WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
# Fails when one already serves this prefix, which does as well.
/usr/lib/wine/wineserver -p60 2>/dev/null || true
# Wine's first program in a prefix starts its services: not part of the figure.
"$loader" "$exe" --help >/dev/null 2>&1 </dev/null || true

exec python3 - "$loader" "$exe" "$bytes" <<'PY'
import socket, subprocess, sys, threading, time
loader, exe, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
port = listener.getsockname()[1]
nqcat = subprocess.Popen([loader, exe, "tcp-client", "127.0.0.1", str(port)],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
peer, _ = listener.accept()
time.sleep(1)  # connected and waiting for input
line = b"x" * size + b"\n"
got = 0
start = time.monotonic()
writer = threading.Thread(target=lambda: (nqcat.stdin.write(line), nqcat.stdin.flush()))
writer.start()
while got < size + 1:
    chunk = peer.recv(1 << 20)
    if not chunk:
        break
    got += len(chunk)
elapsed = time.monotonic() - start
writer.join()
nqcat.stdin.close()
nqcat.wait(timeout=60)
print(f"{size} bytes in one line: {got} received in {elapsed:.2f} s")
PY

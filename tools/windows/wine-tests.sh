#!/usr/bin/env bash
# Runs the Windows build's tests under Wine: tools/windows/wine-tests.sh x86|x64 [ctest options].
# Builds nothing: configure and build the preset first (cmake --preset windows-x64, then
# cmake --build --preset windows-x64).
#
# Each architecture has its own Wine prefix in its build folder, made on first use. One Wine
# server is kept running for the whole run: started per test, Wine would bring its services up
# and down again every time, which costs seconds per test.
set -euo pipefail

arch=${1:-}
case "$arch" in
x86) loader=/usr/lib/wine/wine winearch=win32 ;;
x64) loader=/usr/lib/wine/wine64 winearch=win64 ;;
*)
    echo "usage: $0 x86|x64 [ctest options]" >&2
    exit 2
    ;;
esac
shift

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$root/build-windows-$arch
[ -f "$build/CTestTestfile.cmake" ] || {
    echo "$build is not built: cmake --preset windows-$arch && cmake --build --preset windows-$arch" >&2
    exit 2
}
# One server serves both kinds of prefix; Debian's wrapper prefers the 64-bit one likewise.
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=/usr/lib/wine/wineserver32

# 32-bit Wine is a 32-bit Linux program: a kernel built without IA-32 emulation cannot start it.
# Said plainly rather than failing every test with nothing printed.
if ! "$loader" --version >/dev/null 2>&1; then
    echo "windows-$arch: tests not run: this machine cannot start $loader (a kernel without"
    echo "32-bit program support, or Wine for this architecture missing)"
    exit 0
fi

# Console programs only: no display, no debug chatter in the tests' output.
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all WINEARCH=$winearch WINEPREFIX=$build/wineprefix WINEDLLOVERRIDES="mscoree,mshtml="

# A prefix made before Wine was last installed or updated is made again.
stamp=$WINEPREFIX/.made-for
wine_version=$(dpkg-query -W -f='${Version}' wine 2>/dev/null || echo unknown)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wine_version" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$loader" wineboot -i >/dev/null 2>&1 </dev/null
    "$server" -w
    echo "$wine_version" >"$stamp"
fi

# Fails when one already serves this prefix, which does as well.
"$server" -p 2>/dev/null || true
trap '"$server" -k 2>/dev/null || true' EXIT
# The first program in a prefix starts Wine's services, which inherit its output and, with the
# server kept running, keep it open: ctest would wait for the end of the first test's output
# until its time-out. So they start here, on output nobody waits for.
"$loader" cmd /c exit </dev/null >/dev/null 2>&1 || true
status=0
ctest --preset "windows-$arch" "$@" </dev/null || status=$?

# nqcat.exe against the Linux nqcat (tools/nqcat/tests), in a prefix of its own under the Linux
# build, which it needs: ./test.sh makes it.
linux=$root/build
if [ -f "$linux/CTestTestfile.cmake" ]; then
    env "NQCAT_WINDOWS_${arch^^}=$build/bin/nqcat.exe" \
        ctest --test-dir "$linux" -R "^nqcat_interop_$arch\$" --output-on-failure </dev/null ||
        status=$?
else
    echo "nqcat_interop_$arch not run: no Linux build in $linux (./test.sh makes one)"
fi
exit $status

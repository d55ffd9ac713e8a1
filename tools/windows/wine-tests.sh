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

# 32-bit Wine is a 32-bit Linux program, which a kernel built without IA-32 emulation (or with it
# switched off) refuses. That alone is skipped, and only when the kernel itself says so: it is
# asked to run the smallest 32-bit program there is (exit(0) by int 0x80), written here.
# Anything else that keeps Wine from starting is a fault of this machine's set-up and fails.
if [ "$arch" = x86 ]; then
    probe=$build/kernel-runs-32-bit
    # ELF header, one loadable segment at 0x08048000, then: mov eax, 1; xor ebx, ebx; int 0x80
    printf '%b' '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
        '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00' \
        '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00' \
        '\x00\x00\x00\x00' \
        '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08' \
        '\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00' \
        '\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80' >"$probe"
    chmod +x "$probe"
    # The shell's own words for the kernel's ENOEXEC, in English whatever the locale.
    if ! refusal=$(export LC_ALL=C && "$probe" 2>&1); then
        if [[ $refusal == *"Exec format error"* ]]; then
            echo "windows-x86: tests SKIPPED: this kernel does not run 32-bit programs (a 32-bit" \
                "ELF gets 'Exec format error'), so 32-bit Wine cannot start here"
            exit 0
        fi
        echo "FAIL: windows-x86: could not tell whether this kernel runs 32-bit programs:" \
            "$probe: $refusal" >&2
        exit 1
    fi
fi
if ! version=$("$loader" --version 2>&1); then
    echo "FAIL: windows-$arch: $loader does not start: $version" >&2
    echo "(tools/windows/setup.sh installs Wine for both architectures)" >&2
    exit 1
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
    # Wine runs here, so the test has no reason to skip itself: a skip fails as well.
    log=$build/interop.log
    env "NQCAT_WINDOWS_${arch^^}=$build/bin/nqcat.exe" \
        ctest --test-dir "$linux" -R "^nqcat_interop_$arch\$" --output-on-failure \
        --no-tests=error </dev/null | tee "$log" || status=$?
    if grep -q 'Skipped' "$log"; then
        echo "FAIL: nqcat_interop_$arch skipped itself although Wine runs here" >&2
        status=1
    fi
else
    echo "nqcat_interop_$arch not run: no Linux build in $linux (./test.sh makes one)"
fi
exit $status

#!/usr/bin/env bash
# ./run.sh [kemrow|tolvane|pandrel]: installs what is missing, builds, starts the program.
set -euo pipefail
program=${1:-kemrow}
case "$program" in
    kemrow | tolvane | pandrel) ;;
    *)
        echo "usage: ./run.sh [kemrow|tolvane|pandrel]" >&2
        exit 2
        ;;
esac
source "$(dirname "$0")/tools/setup.sh"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
    cat >&2 <<MSG
There is no display to open $program's window on (DISPLAY is not set).
Run it in a virtual X server instead:
    xvfb-run -a -s "-screen 0 1280x1024x24" $BUILD_DIR/bin/$program
MSG
    exit 1
fi
exec "$BUILD_DIR/bin/$program"

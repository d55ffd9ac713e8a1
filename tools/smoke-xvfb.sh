# Sourced by the real-window smoke scripts. smoke_in_xvfb SCRIPT ARGS... runs SCRIPT again inside
# a fresh Xvfb and exits with its status; inside that server it returns at once.
# The server picks a free display itself (-displayfd) and says which: a display chosen before
# the server starts, as xvfb-run -a does, can be taken meanwhile by another test's server.
smoke_in_xvfb() {
    if [ -n "${SMOKE_IN_XVFB:-}" ]; then
        return 0
    fi
    local dir server display status=0
    dir=$(mktemp -d)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/server.log" &
    server=$!
    for _ in $(seq 100); do
        [ -s "$dir/display" ] && break
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    display=$(head -n 1 "$dir/display")
    if [ -z "$display" ]; then
        echo "FAIL: no X server could be started"
        cat "$dir/server.log"
        kill "$server" 2>/dev/null || true
        rm -rf "$dir"
        exit 1
    fi
    env SMOKE_IN_XVFB=1 DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@" || status=$?
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    rm -rf "$dir"
    exit "$status"
}

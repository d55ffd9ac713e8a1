# Sourced by the real-window smoke scripts. smoke_in_xvfb SCRIPT ARGS... runs SCRIPT again inside
# a fresh Xvfb and exits with its status; inside that server it returns at once.
# xvfb-run -a can pick the same display as another one starting at that moment, and then its
# server fails to start: it is tried again when the script itself never began.
smoke_in_xvfb() {
    if [ -n "${SMOKE_IN_XVFB:-}" ]; then
        echo started >"$SMOKE_IN_XVFB"
        return 0
    fi
    local started status
    started=$(mktemp)
    for _ in 1 2 3; do
        : >"$started"
        status=0
        env SMOKE_IN_XVFB="$started" QT_QPA_PLATFORM=xcb \
            xvfb-run -a -s "-screen 0 1280x1024x24" "$@" || status=$?
        if [ -s "$started" ]; then
            rm -f "$started"
            exit "$status"
        fi
        sleep 1
    done
    rm -f "$started"
    echo "FAIL: no X server could be started"
    exit 1
}

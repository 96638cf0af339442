# Shell functions shared by the private sound server scripts; sourced, not run.

# A zombie counts as gone: nobody may be left to reap it.
alive() {
    kill -0 "$1" 2>/dev/null || return 1
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null || true)
    [ "$state" != "Z" ]
}

# Sends TERM, then KILL after 3 s; returns once the process is gone.
terminate() {
    pid=$1
    alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true # a paused daemon would never see the TERM
    i=0
    while alive "$pid"; do
        i=$((i + 1))
        if [ "$i" -eq 300 ]; then kill -KILL "$pid" 2>/dev/null || true; fi
        if [ "$i" -gt 500 ]; then
            echo "$(basename "$0"): process $pid did not exit" >&2
            return 1
        fi
        sleep 0.01
    done
}

#!/bin/sh
# Runs a private sound server for tests, isolated in its own runtime dir.
#
#   pulse-server.sh start DIR [OWNER_PID]
#       Starts a server whose socket is DIR/pulse/native, with one null sink
#       ("marrowfen_null", float32le 48 kHz stereo) as the default sink. Prints
#       the export lines a client needs and writes them to DIR/env as well.
#       With OWNER_PID, the server is also killed and DIR removed once that
#       process is gone, so a test that dies leaves nothing behind.
#   pulse-server.sh kill DIR
#       Kills the server outright, as a crash would.
#   pulse-server.sh restart DIR
#       Starts it again on the same socket, with a fresh null sink.
#   pulse-server.sh stop DIR
#       Kills the server started in DIR and waits until it has exited.
#
# Works as root: the server only warns about it when run without --system.

set -eu

usage() {
    echo "usage: $0 start DIR [OWNER_PID] | kill DIR | restart DIR | stop DIR" >&2
    exit 2
}

. "$(dirname "$0")/process-helpers.sh"

# Starts the server on DIR's configuration and records its pid.
launch() {
    socket="$dir/pulse/native"
    # No session bus, no X: the server must not wait for either.
    env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
        HOME="$dir/home" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/home" \
        PULSE_RUNTIME_PATH="$dir/pulse" PULSE_STATE_PATH="$dir/state" \
        pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 \
        --disallow-exit --disallow-module-loading=no --use-pid-file=no \
        --realtime=no --high-priority=no --log-target=stderr \
        </dev/null >>"$dir/log" 2>&1 &
    echo $! >"$dir/pid"
}

wait_up() {
    pid=$(cat "$dir/pid")
    i=0
    until env XDG_RUNTIME_DIR="$dir" PULSE_SERVER="unix:$dir/pulse/native" \
        PULSE_CLIENTCONFIG="$dir/client.conf" pactl info >/dev/null 2>&1; do
        i=$((i + 1))
        if ! alive "$pid" || [ "$i" -gt 125 ]; then # about 5 s
            echo "pulse-server: server did not come up; its log:" >&2
            cat "$dir/log" >&2
            stop "$dir"
            exit 1
        fi
        sleep 0.02
    done
}

kill_server() {
    [ -f "$dir/pid" ] || return 0
    pid=$(cat "$dir/pid")
    kill -KILL "$pid" 2>/dev/null || true
    i=0
    while alive "$pid" && [ "$i" -lt 500 ]; do
        i=$((i + 1))
        sleep 0.01
    done
}

start() {
    dir=$1
    owner=${2:-}
    mkdir -p "$dir/pulse" "$dir/home" "$dir/state"
    chmod 700 "$dir" "$dir/pulse"
    dir=$(cd "$dir" && pwd)
    socket="$dir/pulse/native"

    # norewinds: without it the null sink renders in 2 s blocks, and the start
    # of a sound never reaches the monitor.
    cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
load-module module-null-sink sink_name=marrowfen_null format=float32le rate=48000 channels=2 norewinds=1
set-default-sink marrowfen_null
EOF
    # Clients never start a server of their own, and keep their cookie here.
    cat >"$dir/client.conf" <<EOF
autospawn = no
cookie-file = $dir/home/cookie
EOF
    cat >"$dir/env" <<EOF
export XDG_RUNTIME_DIR=$dir
export PULSE_SERVER=unix:$socket
export PULSE_CLIENTCONFIG=$dir/client.conf
EOF

    launch
    if [ -n "$owner" ]; then
        (
            # The pid file goes with a stop; a restart writes a new one.
            while alive "$owner" && [ -f "$dir/pid" ]; do sleep 0.05; done
            if ! alive "$owner"; then
                [ -f "$dir/pid" ] && terminate "$(cat "$dir/pid")"
                # Nobody is left to clean up after an owner that died.
                rm -rf "$dir"
            fi
        ) </dev/null >/dev/null 2>&1 &
        echo $! >"$dir/watcher.pid"
    fi
    wait_up
    cat "$dir/env"
}

stop() {
    dir=$1
    status=0
    if [ -f "$dir/pid" ]; then
        terminate "$(cat "$dir/pid")" || status=1
        rm -f "$dir/pid"
    fi
    # The watcher leaves by itself once the server is gone.
    if [ -f "$dir/watcher.pid" ]; then
        watcher=$(cat "$dir/watcher.pid")
        i=0
        while alive "$watcher" && [ "$i" -lt 100 ]; do
            i=$((i + 1))
            sleep 0.01
        done
        kill "$watcher" 2>/dev/null || true
        rm -f "$dir/watcher.pid"
    fi
    return $status
}

[ $# -ge 2 ] || usage
case $1 in
start) start "$2" "${3:-}" ;;
kill)
    dir=$2
    kill_server
    ;;
restart)
    dir=$(cd "$2" && pwd)
    launch
    wait_up
    ;;
stop) stop "$2" ;;
*) usage ;;
esac

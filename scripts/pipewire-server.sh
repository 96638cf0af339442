#!/bin/sh
# Runs a private headless PipeWire stack for tests (a session bus, pipewire,
# wireplumber and pipewire-pulse), isolated in its own runtime dir. Same
# commands and files as pulse-server.sh, so a test can take either:
#
#   pipewire-server.sh start DIR [OWNER_PID]
#       Starts the stack; its PulseAudio socket is DIR/pulse/native. A null
#       sink ("marrowfen_null", float32le 48 kHz stereo) is the default sink.
#       Prints the export lines a client needs and writes them to DIR/env.
#       With OWNER_PID, everything is also killed and DIR removed once that
#       process is gone, so a test that dies leaves nothing behind.
#   pipewire-server.sh kill DIR
#       Kills the sound daemons outright (the bus stays), as a crash would.
#   pipewire-server.sh restart DIR
#       Starts them again on the same socket, with a fresh null sink.
#   pipewire-server.sh stop DIR
#       Stops everything started in DIR and waits until it has exited.

set -eu

usage() {
    echo "usage: $0 start DIR [OWNER_PID] | kill DIR | restart DIR | stop DIR" >&2
    exit 2
}

. "$(dirname "$0")/process-helpers.sh"

# Runs a command with the private environment of DIR.
in_env() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u PULSE_SERVER -u PIPEWIRE_REMOTE \
        HOME="$dir/home" XDG_RUNTIME_DIR="$dir" PIPEWIRE_RUNTIME_DIR="$dir" \
        XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" \
        XDG_DATA_HOME="$dir/data" PULSE_RUNTIME_PATH="$dir/pulse" \
        PULSE_CLIENTCONFIG="$dir/client.conf" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" "$@"
}

# Starts a daemon in the background with the private environment and adds
# its pid (not a shell's: exec) to the daemons file.
spawn() {
    name=$1
    (exec env -u DISPLAY -u WAYLAND_DISPLAY -u PULSE_SERVER -u PIPEWIRE_REMOTE \
        HOME="$dir/home" XDG_RUNTIME_DIR="$dir" PIPEWIRE_RUNTIME_DIR="$dir" \
        XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" \
        XDG_DATA_HOME="$dir/data" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" \
        "$name" </dev/null >>"$dir/$name.log" 2>&1) &
    echo $! >>"$dir/daemons.pid"
}

fail() {
    echo "pipewire-server: $1; the logs:" >&2
    for f in "$dir"/*.log; do
        echo "== $f" >&2
        tail -n 30 "$f" >&2
    done
    stop_all
    exit 1
}

# Polls a command every 20 ms for up to about 5 s.
wait_for() {
    what=$1
    shift
    i=0
    until "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        [ "$i" -le 250 ] || fail "$what"
        for p in $(cat "$dir/daemons.pid"); do alive "$p" || fail "$what: process $p exited"; done
        sleep 0.02
    done
}

has_default_metadata() { in_env pw-cli ls Metadata | grep -q '"default"'; }
default_is_null() { [ "$(in_env pactl get-default-sink)" = marrowfen_null ]; }

# pipewire, wireplumber and pipewire-pulse, then the null sink as default.
start_daemons() {
    : >"$dir/daemons.pid"
    # module-rt gives the data threads real-time priority where allowed, as
    # rtkit does on a desktop.
    spawn pipewire
    wait_for "pipewire did not come up" in_env pw-cli info 0
    spawn wireplumber
    spawn pipewire-pulse
    # Until wireplumber is ready, pipewire-pulse answers but links no stream
    # and cannot set a default.
    wait_for "wireplumber did not publish its metadata" has_default_metadata
    wait_for "pipewire-pulse did not answer" in_env pactl info
    in_env pactl load-module module-null-sink sink_name=marrowfen_null format=float32le \
        rate=48000 channels=2 >/dev/null || fail "could not load the null sink"
    in_env pactl set-default-sink marrowfen_null || fail "could not set the default sink"
    # The default is stored asynchronously.
    wait_for "the null sink did not become the default" default_is_null
}

kill_daemons() {
    [ -f "$dir/daemons.pid" ] || return 0
    for p in $(cat "$dir/daemons.pid"); do kill -KILL "$p" 2>/dev/null || true; done
    for p in $(cat "$dir/daemons.pid"); do
        i=0
        while alive "$p" && [ "$i" -lt 500 ]; do
            i=$((i + 1))
            sleep 0.01
        done
    done
    rm -f "$dir/daemons.pid"
}

stop_all() {
    status=0
    if [ -f "$dir/daemons.pid" ]; then
        # The clients of pipewire first, then pipewire itself.
        for p in $(tac "$dir/daemons.pid"); do terminate "$p" || status=1; done
        rm -f "$dir/daemons.pid"
    fi
    if [ -f "$dir/bus.pid" ]; then
        terminate "$(cat "$dir/bus.pid")" || status=1
        rm -f "$dir/bus.pid"
    fi
    return $status
}

start() {
    owner=${2:-}
    mkdir -p "$dir/pulse" "$dir/home" "$dir/state" "$dir/config" "$dir/data"
    chmod 700 "$dir" "$dir/pulse"
    dir=$(cd "$dir" && pwd)
    socket="$dir/pulse/native"
    cat >"$dir/client.conf" <<EOF
autospawn = no
cookie-file = $dir/home/cookie
EOF
    cat >"$dir/env" <<EOF
export XDG_RUNTIME_DIR=$dir
export PULSE_SERVER=unix:$socket
export PULSE_CLIENTCONFIG=$dir/client.conf
EOF
    : >"$dir/daemons.pid"

    # Without a session bus wireplumber exits at once.
    (exec dbus-daemon --session --address="unix:path=$dir/bus" --nofork --nopidfile \
        </dev/null >"$dir/bus.log" 2>&1) &
    echo $! >"$dir/bus.pid"

    if [ -n "$owner" ]; then
        (
            while alive "$owner" && [ -f "$dir/bus.pid" ]; do sleep 0.05; done
            if ! alive "$owner"; then
                stop_all
                # Nobody is left to clean up after an owner that died.
                rm -rf "$dir"
            fi
        ) </dev/null >/dev/null 2>&1 &
        echo $! >"$dir/watcher.pid"
    fi

    wait_for "the session bus did not come up" test -S "$dir/bus"
    start_daemons
    cat "$dir/env"
}

stop() {
    status=0
    stop_all || status=1
    # The watcher leaves by itself once the bus is stopped.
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
dir=$2
case $1 in
start) start "$2" "${3:-}" ;;
kill) kill_daemons ;;
restart)
    dir=$(cd "$dir" && pwd)
    start_daemons
    ;;
stop) stop ;;
*) usage ;;
esac

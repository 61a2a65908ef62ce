# shellcheck shell=bash disable=SC2034 # qv_bus_pid and QV_AVAHI_ARGS are for the scripts that source this
# What several scripts here share, sourced, never run:
#
#   . "$(dirname "$0")/lib.sh"
#
# - qv_wait: waiting for a condition with a bound;
# - qv_start_bus: a private D-Bus "system" bus, so an mDNS daemon started for
#   a test never meets the machine's own bus or daemon;
# - qv_avahi_conf and QV_AVAHI_ARGS: an mDNS daemon for a test, on chosen
#   interfaces, with no wide-area lookups and nothing of its host published;
# - qv_configure and qv_build: a build tree and its targets, the log kept
#   beside the tree and shown when a step fails.

# qv_wait LIMIT_SECONDS COMMAND...: true once the command succeeds, false when the time is up.
qv_wait() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    while [ $SECONDS -lt $end ]; do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

# qv_start_bus DIR SOCKET: a private "system" bus listening on the Unix socket
# SOCKET, its configuration in DIR/bus.conf and its output in DIR/bus.log; its
# PID in qv_bus_pid. Anyone may own a name and send to anyone on it. False
# when the socket does not appear within 10 seconds.
qv_start_bus() {
    local dir=$1 socket=$2
    cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
    dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/bus.log" 2>&1 &
    qv_bus_pid=$!
    qv_wait 10 test -S "$socket"
}

# qv_avahi_conf FILE INTERFACES [HOST_NAME]: an avahi-daemon configuration
# for the interfaces given (comma separated), on the D-Bus system bus, with no
# wide-area lookups and neither the host's hardware nor its workstation
# record published; the rate limit lets tests announce as often as they like.
qv_avahi_conf() {
    local file=$1 interfaces=$2 host_name=${3:-}
    {
        echo "[server]"
        [ -n "$host_name" ] && echo "host-name=$host_name"
        cat <<EOF
use-ipv4=yes
use-ipv6=yes
allow-interfaces=$interfaces
enable-dbus=yes
disallow-other-stacks=no
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
EOF
    } >"$file"
}

# How a test runs avahi-daemon: as root in a namespace of its own, without
# the chroot, limits and name changes meant for a system service.
QV_AVAHI_ARGS="--no-drop-root --no-chroot --no-rlimits --no-proc-title"

# qv_avahi_up LOG: true once the daemon writing LOG has started (20 seconds at most).
qv_avahi_up() {
    qv_wait 20 grep -q 'Server startup complete' "$1"
}

# qv_configure DIR CMAKE_ARGS...: configures a release-type build tree in DIR
# from the repository at $top; the output goes to DIR.configure.log, shown
# when it fails.
qv_configure() {
    local dir=$1
    shift
    cmake -G Ninja -S "${top:?}" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log" >&2; return 1; }
}

# qv_build DIR [TARGETS...]: builds with $jobs jobs (default: one per core);
# the output goes to DIR.build.log, whose end is shown when it fails.
qv_build() {
    local dir=$1
    shift
    ninja -C "$dir" -j "${jobs:-$(nproc 2>/dev/null || echo 2)}" "$@" >"$dir.build.log" 2>&1 ||
        { tail -n 60 "$dir.build.log" >&2; return 1; }
}

#!/usr/bin/env bash
# A private mDNS/DNS-SD daemon for the service-discovery tests, which never touches
# the machine's network or its system bus:
#   - a dbus-daemon with a configuration of its own serves as the system bus, on a
#     socket in STATE_DIR (path sockets cross network namespaces);
#   - avahi-daemon, with a configuration of its own (host name "mvtest", IPv4 only,
#     interfaces lo and mv0, nothing published about the machine), runs in a network
#     and mount namespace of its own, whose only links are its loopback and the veth
#     pair mv0/mv1 (169.254.10.1/16 and .2); /run is a tmpfs there, so its pid file
#     and socket are private to it.
# Both run in one process group (a new session), ended as a whole by `stop`.
#
#   avahi.sh start STATE_DIR        writes bus (the D-Bus address), or skip (why not)
#   avahi.sh stop STATE_DIR
#   avahi.sh kill-daemon STATE_DIR  ends avahi-daemon (SIGKILL), the namespace stays
#   avahi.sh start-daemon STATE_DIR starts it again, waits until it serves
#   avahi.sh link STATE_DIR IFACE up|down
#   avahi.sh exec STATE_DIR CMD...  runs CMD with DBUS_SYSTEM_BUS_ADDRESS set to the bus
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/process-group.sh"
cmd=$1 dir=$2
shift 2

# Why the daemon cannot run here, or nothing.
unavailable() {
    local tool
    for tool in avahi-daemon dbus-daemon unshare nsenter ip; do
        command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)"; return; }
    done
    if [[ $(id -u) -ne 0 ]]; then
        echo "the daemon needs root for its network namespace (running as $(id -un))"
    elif ! unshare --net --mount true 2>/dev/null; then
        echo "no network namespace can be made here (unshare --net --mount failed)"
    fi
}

write_bus_conf() {
    cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
}

write_avahi_conf() {
    cat >"$dir/avahi-daemon.conf" <<CONF
[server]
host-name=mvtest
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo,mv0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no

[reflector]
enable-reflector=no

[rlimits]
CONF
}

# The program that holds the namespace: sets up its links and /run, starts the
# daemon, and starts it again on SIGUSR1. Runs inside `unshare`.
write_holder() {
    cat >"$dir/holder.sh" <<'HOLDER'
set -euo pipefail
dir=$1
ip link set lo up
ip link set lo multicast on
ip link add mv0 type veth peer name mv1
ip addr add 169.254.10.1/16 dev mv0
ip addr add 169.254.10.2/16 dev mv1
ip link set mv1 up
ip link set mv0 up
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/avahi-daemon
start_daemon() {
    avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$dir/avahi-daemon.conf" \
        >>"$dir/avahi.log" 2>&1 &
    echo $! >"$dir/avahi.pid"
}
trap start_daemon USR1
trap 'exit 0' TERM
start_daemon
echo $$ >"$dir/holder.pid"
while :; do
    sleep 1 &
    wait $! || true
done
HOLDER
}

bus_address() { echo "unix:path=$dir/system_bus_socket"; }

# Waits until the daemon owns its bus name and has registered its host name.
wait_daemon() {
    local deadline=$((SECONDS + 90))
    while ((SECONDS < deadline)); do
        if DBUS_SYSTEM_BUS_ADDRESS=$(bus_address) dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
            org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
            return 0
        fi
        sleep 0.1
    done
    echo "avahi-daemon did not come up within 90 s" >&2
    cat "$dir/avahi.log" >&2 || true
    return 1
}

case "$cmd" in
start)
    mv_stop_group "$dir"
    rm -rf "$dir" && mkdir -p "$dir"
    why=$(unavailable)
    if [[ -n "$why" ]]; then
        echo "$why" >"$dir/skip"
        echo "avahi fixture skipped: $why"
        exit 0
    fi
    write_bus_conf
    write_avahi_conf
    write_holder
    # The bus and the namespace holder in one new session; the holder's children
    # (the daemon) stay in its process group. Nothing of it keeps ctest's output open.
    mv_start_group "$dir" bash -c '
        dbus-daemon --nofork --config-file="$1/bus.conf" >"$1/dbus.log" 2>&1 &
        end=$((SECONDS + 60)); while ((SECONDS < end)); do [[ -S "$1/system_bus_socket" ]] && break; sleep 0.05; done
        DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1/system_bus_socket" unshare --net --mount --fork bash "$1/holder.sh" "$1" \
            >"$1/holder.log" 2>&1 &
        wait' avahi-fixture "$dir" </dev/null >"$dir/group.log" 2>&1
    deadline=$((SECONDS + 60))
    while ((SECONDS < deadline)); do
        [[ -s "$dir/holder.pid" ]] && break
        sleep 0.1
    done
    if [[ ! -s "$dir/holder.pid" ]]; then
        echo "the namespace did not come up" >&2
        cat "$dir/holder.log" "$dir/dbus.log" >&2 || true
        mv_stop_group "$dir"
        exit 1
    fi
    bus_address >"$dir/bus"
    wait_daemon || { mv_stop_group "$dir"; exit 1; }
    ;;
stop)
    mv_stop_group "$dir"
    ;;
kill-daemon)
    pid=$(cat "$dir/avahi.pid")
    kill -KILL "$pid" 2>/dev/null || true
    # Gone once the bus has dropped its name.
    deadline=$((SECONDS + 60))
    while ((SECONDS < deadline)); do
        DBUS_SYSTEM_BUS_ADDRESS=$(bus_address) dbus-send --system --print-reply --dest=org.freedesktop.DBus \
            /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null |
            grep -q 'boolean false' && exit 0
        sleep 0.1
    done
    echo "avahi-daemon did not go" >&2
    exit 1
    ;;
start-daemon)
    kill -USR1 "$(cat "$dir/holder.pid")"
    wait_daemon
    ;;
link)
    nsenter --net --target "$(cat "$dir/holder.pid")" ip link set "$1" "$2"
    ;;
exec)
    DBUS_SYSTEM_BUS_ADDRESS=$(bus_address) exec "$@"
    ;;
*)
    echo "usage: $0 start|stop|kill-daemon|start-daemon|link|exec STATE_DIR ..." >&2
    exit 2
    ;;
esac

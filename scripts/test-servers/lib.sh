# Helpers for fixture scripts: `start STATE_DIR` / `stop STATE_DIR`.
set -euo pipefail

# A free TCP port on loopback.
mv_free_port() {
    python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# Waits until something listens on 127.0.0.1:$1, at most $2 seconds of wall-clock time:
# a server that starts slowly on a busy machine is slow, not broken.
mv_wait_port() {
    local port=$1 limit=${2:-90}
    local deadline=$((SECONDS + limit))
    while ((SECONDS < deadline)); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    echo "nothing listens on port $port after ${limit}s" >&2
    return 1
}

# Stops the process whose pid is in $1/pid, if any.
mv_stop_pid() {
    local dir=$1
    if [[ -f "$dir/pid" ]]; then
        kill "$(cat "$dir/pid")" 2>/dev/null || true
        rm -f "$dir/pid"
    fi
}

# Writes to $1 the configuration of a private session bus listening in folder $2
# that offers no services of its own: nothing can be activated on it.
mv_bare_bus_conf() {
    local conf=$1 dir=$2
    cat >"$conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}

# A temporary home for a test on a private keyring, removed on exit: HOME and
# XDG_RUNTIME_DIR inside it, the other XDG folders and the session bus unset, and a
# fresh password for gnome-keyring in MV_KEYRING_PASSWORD_FILE (an empty one would
# leave no login keyring). Sets MV_KEYRING_TMP to the folder.
mv_keyring_home() {
    MV_KEYRING_TMP=$(mktemp -d)
    trap 'rm -rf "$MV_KEYRING_TMP"' EXIT
    mkdir -p "$MV_KEYRING_TMP/home" "$MV_KEYRING_TMP/run"
    chmod 700 "$MV_KEYRING_TMP/home" "$MV_KEYRING_TMP/run"
    export HOME="$MV_KEYRING_TMP/home" XDG_RUNTIME_DIR="$MV_KEYRING_TMP/run"
    unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS
    export MV_KEYRING_PASSWORD_FILE="$MV_KEYRING_TMP/password" MV_KEYRING_LOG="$MV_KEYRING_TMP/keyring.log"
    (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '\n' >"$MV_KEYRING_PASSWORD_FILE")
}

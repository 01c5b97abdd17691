#!/usr/bin/env bash
# Runs a test program in a private mount namespace whose /run is an empty temporary
# folder: the phone library's default muxer socket (/var/run/usbmuxd) is then the
# test's own, and the system's /run is never touched. Needs root and unshare;
# elsewhere the program runs as it is and its cases that need this skip.
set -euo pipefail
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
    exec "$@"
fi
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
MV_PRIVATE_RUN=1 unshare --mount --propagation private \
    sh -c 'mount --bind "$1" /run && shift && exec "$@"' sh "$run" "$@"

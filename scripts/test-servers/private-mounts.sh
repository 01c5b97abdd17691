#!/usr/bin/env bash
# Runs a command as root in a private mount namespace with a fresh tmpfs over /media,
# so tests can mount disk images and tmpfs where volumes appear without anything
# outside seeing it: every mount made inside goes when the command ends.
# Inside, MV_PRIVATE_MOUNTS=1. Where no such namespace can be made (not root, no
# unshare, a container that forbids it), the command runs as it is with
# MV_PRIVATE_MOUNTS_SKIP holding the reason, and mount tests skip with it.
# Usage: private-mounts.sh COMMAND [ARGS...]
set -euo pipefail
if [[ "${MV_PRIVATE_MOUNTS:-}" == 1 ]]; then
    exec "$@"
fi
reason=""
if [[ $(id -u) -ne 0 ]]; then
    reason="mount tests need root (disk images are mounted through loop devices)"
elif ! command -v unshare >/dev/null; then
    reason="unshare is missing (package util-linux)"
elif [[ ! -d /media ]]; then
    reason="there is no /media folder to mount over"
elif ! unshare --mount --propagation private true 2>/dev/null; then
    reason="no private mount namespace can be made here"
fi
if [[ -n "$reason" ]]; then
    export MV_PRIVATE_MOUNTS_SKIP="$reason"
    exec "$@"
fi
exec unshare --mount --propagation private -- bash -c '
    set -e
    mount -t tmpfs -o mode=0755,size=64m murnavelle-media /media
    export MV_PRIVATE_MOUNTS=1
    exec "$@"' private-mounts "$@"

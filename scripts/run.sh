#!/usr/bin/env bash
# Installs what is missing, builds, and starts Murnavelle.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$MV_ROOT/scripts/install-deps.sh"
mv_build default
exec "$MV_ROOT/build/default/bin/murnavelle" "$@"

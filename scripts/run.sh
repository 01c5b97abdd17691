#!/usr/bin/env bash
# Starts Murnavelle from the development build. Installs packages only when a list of
# them (scripts/deps/) changed since this last did, and builds only the program, App
# and its modules, not the tests and benchmarks.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$MV_ROOT/build/default"
stamp="$build/.deps-installed"
if [[ ! -e "$stamp" ]] || [[ -n "$(find "$MV_ROOT/scripts/deps" "$MV_ROOT/scripts/install-deps.sh" -newer "$stamp" -print -quit)" ]]; then
    bash "$MV_ROOT/scripts/install-deps.sh"
    mkdir -p "$build"
    touch "$stamp"
fi
# Once configured, the build itself configures again when a CMake file changed.
[[ -f "$build/build.ninja" ]] || cmake --preset default -S "$MV_ROOT" >/dev/null
cmake --build --preset default -j "$MV_JOBS" --target murnavelle
exec "$build/bin/murnavelle" "$@"

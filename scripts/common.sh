# Shared by the top-level scripts.
set -euo pipefail
MV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MV_JOBS="${MV_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Builds of other checkouts (CI's fresh clone) reuse the cache: paths are taken
# relative to the checkout and the build folder is not part of the key.
export CCACHE_BASEDIR="$MV_ROOT"
export CCACHE_NOHASHDIR=1
# Test programs include a precompiled header: the cache keeps their objects only when
# it may take the header's hash for the macros it defines and its timestamps.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"

mv_build() { # preset
    cmake --preset "$1" -S "$MV_ROOT" >/dev/null
    cmake --build --preset "$1" -j "$MV_JOBS"
}

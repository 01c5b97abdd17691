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

mv_build() { # preset
    cmake --preset "$1" -S "$MV_ROOT" >/dev/null
    cmake --build --preset "$1" -j "$MV_JOBS"
}

# Shared by the top-level scripts.
set -euo pipefail
MV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MV_JOBS="${MV_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

mv_build() { # preset
    cmake --preset "$1" -S "$MV_ROOT" >/dev/null
    cmake --build --preset "$1" -j "$MV_JOBS"
}

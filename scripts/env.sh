# Shared environment of the project's scripts: paths and the Wine prefix.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KYR_BUILD_DIR:-$ROOT/build}"
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-webkyr}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
JOBS="${JOBS:-$(nproc)}"

# Keeps one Wine server alive for a whole run so that each Wine process starts fast.
start_wineserver() {
  wineserver -p >/dev/null 2>&1 || true
  wine cmd /c exit >/dev/null 2>&1 || true
}

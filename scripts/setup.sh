#!/usr/bin/env bash
# Installs everything ferrosim needs on a Debian machine and builds the module into
# the virtual environment .venv. Safe to run again: it only does what is missing.
#
#   PYTHON=/path/to/python3.12 bash scripts/setup.sh   # pick the interpreter explicitly
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

APT_PACKAGES=(
    build-essential pkg-config          # compiler and the FFTW finder
    libfftw3-dev                        # FFTW 3, double precision
    libopenmpi-dev openmpi-bin          # MPI library and launcher
    libgtest-dev                        # C++ unit tests
    locales                             # a comma-decimal locale for the locale test
    clang-14 libclang-rt-14-dev         # ThreadSanitizer build (scripts/test_sanitizers.sh)
    libomp-14-dev                       # LLVM's OpenMP runtime and its Archer tool, for it
)

log() { printf '[setup] %s\n' "$*"; }

# This machine's pip configuration names local index folders that may not exist; pip warns
# about each on every call. Drop those lines and keep the command's exit status.
without_pip_location_noise() {
    "$@" 2>&1 | { grep -v '^WARNING: Location' || true; }
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_system_packages() {
    local missing=()
    for pkg in "${APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
            || missing+=("$pkg")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        log "installing Debian packages: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# The locale test switches LC_NUMERIC to a locale whose decimal separator is a comma.
generate_comma_locale() {
    if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
        log "generating the de_DE.UTF-8 locale"
        if [ -f /etc/locale.gen ] && grep -q 'de_DE.UTF-8 UTF-8' /etc/locale.gen; then
            as_root sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
            as_root locale-gen >/dev/null
        else
            as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8
        fi
    fi
}

is_python312() {
    [ -x "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null
}

# PYTHON override first, then python3.12 on PATH, then pyenv's and the usual prefixes.
find_python312() {
    local candidates=()
    [ -n "${PYTHON:-}" ] && candidates+=("$(command -v "$PYTHON" || echo "$PYTHON")")
    command -v python3.12 >/dev/null 2>&1 && candidates+=("$(command -v python3.12)")
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    for dir in "$pyenv_root"/versions/3.12*/bin /root/.pyenv/versions/3.12*/bin \
               /usr/local/bin /usr/bin; do
        [ -x "$dir/python3.12" ] && candidates+=("$dir/python3.12")
    done
    for candidate in "${candidates[@]}"; do
        if is_python312 "$candidate"; then
            # Resolve pyenv shims to the real interpreter so the venv does not depend on them.
            "$candidate" -c 'import sys; print(sys.executable)'
            return 0
        fi
    done
    echo "[setup] no CPython 3.12 found; set PYTHON=/path/to/python3.12" >&2
    return 1
}

make_venv() {
    if ! is_python312 "$VENV/bin/python"; then
        local python
        python="$(find_python312)"
        log "creating the virtual environment from $python"
        rm -rf "$VENV"
        "$python" -m venv "$VENV"
        "$VENV/bin/python" -m pip install -q --upgrade pip
    fi
}

install_python_packages() {
    local pip=("$VENV/bin/python" -m pip install -q --disable-pip-version-check)
    "${pip[@]}" -r "$ROOT/scripts/requirements.txt"
    # mpi4py is built from source so that it loads the same MPI library as the module.
    if ! "$VENV/bin/python" -c 'import mpi4py' 2>/dev/null; then
        log "building mpi4py from source"
        "${pip[@]}" --no-binary=mpi4py mpi4py
    fi
}

build_module() {
    log "building and installing _ferrosim"
    (cd "$ROOT" && "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
        --no-build-isolation --no-deps .)
}

install_system_packages
generate_comma_locale
make_venv
without_pip_location_noise install_python_packages
without_pip_location_noise build_module
"$VENV/bin/python" -c 'import _ferrosim' || { log "the module does not import"; exit 1; }
log "ready: $VENV"

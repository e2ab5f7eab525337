#!/usr/bin/env bash
# Installs what ferrosim's commands need on a Debian machine and builds the module into the
# virtual environment .venv. Every step is skipped when what it makes is already there and
# nothing that goes into it has changed, so a repeat run does no install and no build.
#
#   bash scripts/setup.sh                # the module, the demonstration, examples, benchmarks
#   bash scripts/setup.sh --test         # and the tools of the test suite
#   bash scripts/setup.sh --sanitizers   # and those of the sanitizer builds (implies --test)
#   bash scripts/setup.sh --format       # and the formatters that scripts/format.sh runs
#   bash scripts/setup.sh --test --machine-only  # only the Debian packages and the locale
#   PYTHON=/path/to/python3.12 bash scripts/setup.sh   # pick the interpreter explicitly
#
# The Python packages are installed at the versions of constraints.txt (moved forward by
# scripts/update_pins.sh). It prints a line for each step that does something; the output of
# the tools it calls is kept in build/setup-logs/ and shown only when one of them fails.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
STAMPS="$VENV/.setup-stamps"
LOGS="$ROOT/build/setup-logs"
# Every Python package, the build tools included, at a version known to pass.
LOCK="$ROOT/constraints.txt"
# apt, dpkg and the locale archive belong to the whole machine, not to one checkout. The
# test of concurrent set-ups points these two elsewhere.
SYSTEM_LOCK="${FERROSIM_SETUP_SYSTEM_LOCK:-/tmp/ferrosim-setup-system.lock}"
LOCALE_GEN="${FERROSIM_SETUP_LOCALE_GEN:-/etc/locale.gen}"

# The README's package table follows these lists; keep the two in step.
BASE_APT_PACKAGES=(
    build-essential pkg-config          # compiler and the FFTW finder
    libfftw3-dev                        # FFTW 3, double precision
    libopenmpi-dev openmpi-bin          # MPI library and launcher
)
TEST_APT_PACKAGES=(
    libgtest-dev                        # C++ unit tests
    locales                             # a comma-decimal locale for the locale tests
    iproute2                            # network namespaces of the two-host job tests
    slurm-wlm munge                     # the batch-system tests: a one-node Slurm on localhost
)
SANITIZER_APT_PACKAGES=(
    clang-14 libclang-rt-14-dev         # ThreadSanitizer build (scripts/test_sanitizers.sh)
    libomp-14-dev                       # LLVM's OpenMP runtime and its Archer tool, for it
)
FORMAT_APT_PACKAGES=(
    clang-format-14                     # the C++ formatter of scripts/format.sh
)
PYTHON_GROUPS=(build run)               # dependency groups of pyproject.toml

usage() { sed -n '2,16s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }

for_tests=0
for_sanitizers=0
for_format=0
machine_only=0
for arg in "$@"; do
    case "$arg" in
        --test) for_tests=1 ;;
        --machine-only) machine_only=1 ;;
        --sanitizers) for_tests=1; for_sanitizers=1 ;;
        --format) for_format=1 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "[setup] unknown option: $arg" >&2; usage >&2; exit 2 ;;
    esac
done
apt_packages=("${BASE_APT_PACKAGES[@]}")
if [ "$for_tests" -eq 1 ]; then
    apt_packages+=("${TEST_APT_PACKAGES[@]}")
    PYTHON_GROUPS+=(test)
fi
if [ "$for_sanitizers" -eq 1 ]; then
    apt_packages+=("${SANITIZER_APT_PACKAGES[@]}")
fi
if [ "$for_format" -eq 1 ]; then
    apt_packages+=("${FORMAT_APT_PACKAGES[@]}")
    PYTHON_GROUPS+=(format)
fi

did_something=0
log() { printf '[setup] %s\n' "$*"; did_something=1; }

# This machine's pip configuration names local index folders that may not exist, and pip
# warns about each on every call: those lines are left out of what is shown of a log.
log_lines() { grep -v '^WARNING: Location' "$1" 2>/dev/null || true; }

# While a step runs, one line every ALIVE_SECONDS with the time it has taken and the last
# line of its log, so that a compile of several minutes does not look like a hang. A step
# quicker than that prints nothing more.
ALIVE_SECONDS=15
alive_pid=
start_alive_lines() {  # logfile
    local parent=$$ logfile=$1 started=$SECONDS last
    (
        # Neither the set-up's locks nor, through a sleep left over when this loop is ended,
        # a pipe of the caller are held open by it.
        exec 8>&- 9>&-
        while sleep "$ALIVE_SECONDS" >/dev/null 2>&1; do
            kill -0 "$parent" 2>/dev/null || exit 0
            last="$(log_lines "$logfile" | tail -n 1 | sed 's/^[[:space:]]*//; s/[[:space:]]\+/ /g')"
            printf '[setup]   ... %d s: %.70s\n' "$((SECONDS - started))" "$last"
        done
    ) &
    alive_pid=$!
}
stop_alive_lines() {
    [ -n "$alive_pid" ] || return 0
    kill "$alive_pid" 2>/dev/null || true
    wait "$alive_pid" 2>/dev/null || true
    alive_pid=
}
# Also a step that fails without a message of its own leaves a line saying so.
trap 'status=$?; stop_alive_lines
      [ "$status" -eq 0 ] || echo "[setup] set-up did not finish (exit $status)" >&2' EXIT

# Runs a command with its output in a log file, and shows the end of the log only when the
# command fails.
quietly() {  # log-name command...
    local logfile="$LOGS/$1.log" status=0
    shift
    mkdir -p "$LOGS"
    start_alive_lines "$logfile"
    # Without the set-up's locks: a daemon that a package's install script starts would
    # otherwise hold them for as long as it runs.
    "$@" >"$logfile" 2>&1 8>&- 9>&- || status=$?
    stop_alive_lines
    [ "$status" -eq 0 ] && return 0
    echo "[setup] failed (exit $status): $*" >&2
    echo "[setup] the last lines of $logfile:" >&2
    log_lines "$logfile" | tail -n 40 >&2
    return "$status"
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Takes a lock on file descriptor FD, saying so when another holder makes it wait.
take_lock() {  # fd what
    flock -n "$1" && return 0
    log "waiting for another set-up to finish with $2"
    flock "$1"
}

# One set-up per checkout at a time: two at once would build into the same folders. The lock
# lasts until this script ends.
mkdir -p "$ROOT/build"
exec 9>"$ROOT/build/.setup.lock"
take_lock 9 "this checkout"

# Opens the machine-wide lock on descriptor 8. Read-only is enough for flock, so a lock file
# that another user created serves as well.
open_system_lock() {
    [ -e "$SYSTEM_LOCK" ] || { : >"$SYSTEM_LOCK" && chmod 666 "$SYSTEM_LOCK"; } 2>/dev/null || true
    exec 8<"$SYSTEM_LOCK"
}

# One dpkg-query for all the packages: "status name version" lines, status "ii" when installed.
query_packages() {
    package_states="$(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n' \
        "${apt_packages[@]}" 2>/dev/null || true)"
}

# Prints the packages of the lists that query_packages did not find installed.
missing_packages() {
    local -A installed=()
    local status pkg version
    while read -r status pkg version; do
        [ "$status" = ii ] && installed[$pkg]=1
    done <<<"$package_states"
    for pkg in "${apt_packages[@]}"; do
        [ -n "${installed[$pkg]:-}" ] || echo "$pkg"
    done
}

install_system_packages() {
    local missing
    query_packages
    missing="$(missing_packages)"
    [ -z "$missing" ] && return 0
    # shellcheck disable=SC2086  # one package name a word
    log "installing Debian packages (this may take minutes): $(echo $missing)"
    quietly apt-update as_root apt-get -o DPkg::Lock::Timeout=600 update -q
    # shellcheck disable=SC2086
    quietly apt-install as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=600 install -y -q $missing
    query_packages
}

# The locale tests switch LC_NUMERIC to a locale whose decimal separator is a comma. Asked
# of the C library itself: a locale that is listed but cannot be loaded does not count.
has_comma_locale() {
    [ "$(LC_ALL=de_DE.UTF-8 locale -k decimal_point 2>/dev/null)" = 'decimal_point=","' ]
}

generate_comma_locale() {
    has_comma_locale && return 0
    log "generating the de_DE.UTF-8 locale"
    # Listed in locale.gen, it stays when an upgrade of the locales package runs locale-gen.
    if [ -f "$LOCALE_GEN" ] && grep -q '^# *de_DE.UTF-8 UTF-8' "$LOCALE_GEN"; then
        as_root sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' "$LOCALE_GEN"
    fi
    # localedef adds this one locale to the archive; locale-gen would remake every one.
    quietly localedef as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8
    has_comma_locale && return 0
    echo "[setup] de_DE.UTF-8 was generated but cannot be set (LC_ALL=de_DE.UTF-8 locale)" >&2
    exit 1
}

# The steps that change the machine, made by one set-up at a time and looked at only under
# the lock, all in one go: a package that dpkg already shows as installed may still be
# being set up by another set-up's apt-get, whose install scripts may remake the locale
# archive as well. So a set-up that finds them done has waited for any other set-up's
# machine steps to end, and its tests cannot start in the middle of them.
machine_steps() {
    open_system_lock
    take_lock 8 "the Debian packages and the locale"
    install_system_packages
    if [ "$for_tests" -eq 1 ]; then
        generate_comma_locale
    fi
    exec 8<&-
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

# The venv is kept when its interpreter is there and is 3.12, as the venv's own record says
# (read without starting Python: this runs on every set-up).
venv_is_python312() {
    [ -x "$VENV/bin/python" ] && grep -q '^version = 3\.12\.' "$VENV/pyvenv.cfg" 2>/dev/null
}

make_venv() {
    venv_is_python312 && return 0
    local python
    python="$(find_python312)"
    log "creating the virtual environment from $python"
    rm -rf "$VENV"
    "$python" -m venv "$VENV"
    # Dependency groups need pip 25.1 or later; the interpreter may bring an older one.
    quietly pip-upgrade "$VENV/bin/python" -m pip install -c "$LOCK" pip
}

# A stamp records the digest of everything that went into a step when it last succeeded.
# The stamps live in the venv, so a new venv starts without any.
stamp_is() { [ -f "$STAMPS/$1" ] && [ "$(cat "$STAMPS/$1")" = "$2" ]; }
write_stamp() { mkdir -p "$STAMPS" && printf '%s\n' "$2" >"$STAMPS/$1"; }

# The interpreter the venv was made from, as the venv records it, and the size and time of
# its binary, which change when it is rebuilt in place. No Python starts for this.
interpreter_identity() {
    cat "$VENV/pyvenv.cfg"
    stat -L -c '%s %Y' "$VENV/bin/python"
}

install_python_packages() {
    local key stale=() group
    key="$(interpreter_identity; sha256sum <"$ROOT/pyproject.toml"; sha256sum <"$LOCK")"
    for group in "${PYTHON_GROUPS[@]}"; do
        stamp_is "group-$group" "$key" || stale+=("$group")
    done
    [ "${#stale[@]}" -eq 0 ] && return 0
    local slow="" installed=("$VENV"/lib/python3.12/site-packages/mpi4py-*.dist-info)
    if [[ " ${stale[*]} " == *" run "* ]] && [ ! -d "${installed[0]}" ]; then
        slow=" (minutes, unless pip has kept a build of mpi4py: it is compiled from source)"
    fi
    log "installing the Python packages of the groups: ${stale[*]}$slow"
    quietly pip-minimum "$VENV/bin/python" -m pip install -c "$LOCK" 'pip>=25.1'
    # mpi4py is built from source so that it loads the same MPI library as the module; its
    # build tools are held to the pinned versions too.
    quietly pip-groups "$VENV/bin/python" -m pip install -c "$LOCK" --build-constraint "$LOCK" \
        --no-binary=mpi4py "${stale[@]/#/--group=$ROOT/pyproject.toml:}"
    for group in "${stale[@]}"; do write_stamp "group-$group" "$key"; done
}

# Everything that goes into the module: its sources and stubs, the build files, the
# interpreter, the versions of the build tools (the packages of the group "build", read from
# the names of their metadata folders, which is much quicker than asking Python) and of the
# system packages. README.md goes into the package metadata only, so editing it needs no
# rebuild.
module_inputs() {
    (cd "$ROOT" && find src stubs -type f ! -name '*.pyc' -print0 | LC_ALL=C sort -z \
        | xargs -0 sha256sum && sha256sum CMakeLists.txt pyproject.toml) | sha256sum
    interpreter_identity
    local tool dist
    for tool in pybind11 scikit_build_core cmake ninja; do
        for dist in "$VENV"/lib/python3.12/site-packages/"$tool"-*.dist-info; do
            echo "${dist##*/}"
        done
    done
    # Only the packages the module is built from: the test tools would make --test and a
    # plain set-up rebuild in turn.
    local status pkg version base
    while read -r status pkg version; do
        for base in "${BASE_APT_PACKAGES[@]}"; do
            if [ "$pkg" = "$base" ]; then echo "$status $pkg $version"; fi
        done
    done <<<"$package_states"
}

module_imports() { (cd / && "$VENV/bin/python" -c 'import _ferrosim' 2>/dev/null); }

build_module() {
    local key
    key="$(module_inputs | sha256sum | cut -d' ' -f1)"
    # The import check also catches a module removed by hand since the stamp was written.
    stamp_is module "$key" && module_imports && return 0
    log "building and installing _ferrosim"
    (cd "$ROOT" && quietly build-module "$VENV/bin/python" -m pip install \
        --no-build-isolation --no-deps .)
    if ! module_imports; then
        echo "[setup] the module was built but does not import:" >&2
        (cd / && "$VENV/bin/python" -c 'import _ferrosim') || true
        exit 1
    fi
    write_stamp module "$key"
}

machine_steps
if [ "$machine_only" -eq 1 ]; then
    printf '[setup] the Debian packages and the locale are there\n'
    exit 0
fi
make_venv
install_python_packages
build_module
if [ "$did_something" -eq 1 ]; then
    log "ready: $VENV"
else
    printf '[setup] up to date: %s\n' "$VENV"
fi

#!/usr/bin/env bash
# Runs the C++ tests and the Python tests (one process, then under mpirun -n 2) against
# instrumented builds of the module:
#   address  AddressSanitizer + UndefinedBehaviorSanitizer + LeakSanitizer (GCC)
#   thread   ThreadSanitizer (clang 14 with LLVM's libomp and its Archer tool)
#
#   bash scripts/test_sanitizers.sh              # both
#   bash scripts/test_sanitizers.sh thread       # one of them
#   bash scripts/test_sanitizers.sh --build-only # only the builds, for a later run
#
# Tests marked slow (long statistical runs) are left out here: instrumented code is 2 to 15
# times slower, and the ordinary run of scripts/test.sh covers them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_ONLY=no
if [ "${1:-}" = --build-only ]; then
    BUILD_ONLY=yes
    shift
fi
KINDS=("$@")
[ "${#KINDS[@]}" -gt 0 ] || KINDS=(address thread)

bash "$ROOT/scripts/setup.sh" --sanitizers
export PATH="$ROOT/.venv/bin:$PATH"
PY="$ROOT/.venv/bin/python"
SUPP="$ROOT/tests/sanitizers"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# Two threads per process: enough for the sweep's threads to meet in every shared place,
# and mpirun -n 2 then fits a two-core machine.
export OMP_NUM_THREADS=2
# The strict mypy checks of the typed programs only read source text; no native code runs.
# The demonstration's program tests start it with the installed, uninstrumented module, so
# the instrumented run adds nothing to them (ThreadSanitizer's runtime around an
# uninstrumented module only holds its signals back).
PYTEST_ARGS=(-q -p no:cacheprovider -p sanitizer_plugin -m "not slow"
             --deselect tests/python/test_typing.py::test_typed_programs_pass_strict_mypy
             --ignore="$ROOT/tests/python/test_demo_program.py"
             --ignore="$ROOT/tests/python/test_demo_resume.py"
             --ignore="$ROOT/tests/python/test_demo_false_results.py")

configure_and_build() {  # kind build-dir [cmake args...]
    local kind="$1" dir="$2"
    shift 2
    # -O1, as the sanitizers' own documentation advises: reports stay exact, builds are
    # quicker on a small machine.
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
        -DFERROSIM_SANITIZE="$kind" -DFERROSIM_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" \
        "$@" >/dev/null
    cmake --build "$dir" -- -k 0 >/dev/null || cmake --build "$dir"
    # Installed as pip installs it, with the stub package beside the module.
    cmake --install "$dir" --prefix "$dir/site" >/dev/null
}

# Runs a command with its output shown and kept. LeakSanitizer's tracer thread, which stops
# all threads for the leak check, now and then crashes itself ("Tracer caught signal 11",
# in about a third of the runs of the mpirun stage here, never with a report of a leak);
# only then is the command run again, up to five runs in all (each takes seconds).
with_retries_on_tracer_crash() {
    local log attempt
    for attempt in 1 2 3 4 5; do
        log="$(mktemp)"
        if "$@" 2>&1 | tee "$log"; then rm -f "$log"; return 0; fi
        if ! grep -q "Tracer caught signal" "$log"; then rm -f "$log"; return 1; fi
        rm -f "$log"
        [ "$attempt" -lt 5 ] && echo "-- LeakSanitizer's tracer crashed; running once more"
    done
    return 1
}

run_suites() {  # build-dir python-command... ; the environment carries the sanitizer options
    [ "$BUILD_ONLY" = no ] || return 0
    local dir="$1"
    shift
    env "${CTEST_ENV[@]}" ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
    # The instrumented module ahead of the installed one; the plugin beside it.
    export PYTHONPATH="$dir/site:$SUPP"
    cd "$ROOT/tests"
    echo "-- Python tests (one process)"
    with_retries_on_tracer_crash timeout 900 env "${RUN_ENV[@]}" "$@" -m pytest \
        "${PYTEST_ARGS[@]}" -n "$(bash "$ROOT/scripts/pytest_workers.sh" --per-core 1)" \
        --dist loadfile --no-loadscope-reorder \
        "${DESELECT[@]}" "$ROOT/tests/python"
    if [ -d "$ROOT/tests/mpi" ] && ls "$ROOT"/tests/mpi/test_*.py >/dev/null 2>&1; then
        echo "-- Python tests under mpirun -n 2"
        # AddressSanitizer and UndefinedBehaviorSanitizer check these processes as they run;
        # the leak check at their end is left to the one-process suite above, since
        # LeakSanitizer's tracer crashes itself in the processes mpirun starts (in every
        # run of this stage on some days, never with a report of a leak).
        with_retries_on_tracer_crash timeout 900 mpirun --oversubscribe --bind-to none -n 2 \
            env "${RUN_ENV[@]}" FERROSIM_LEAK_CHECK=0 "$@" -m pytest "${PYTEST_ARGS[@]}" \
            -x "$ROOT/tests/mpi"
    fi
    unset PYTHONPATH
}

for kind in "${KINDS[@]}"; do
    case "$kind" in
    address)
        echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
        configure_and_build address "$ROOT/build/asan"
        # The interpreter is not instrumented, so the runtime is preloaded. libstdc++ is
        # preloaded with it because the interpreter does not link it: without it the
        # runtime's exception interceptor finds no __cxa_throw to forward to and aborts.
        # Python's objects go to malloc so that LeakSanitizer sees (and scans) them; the
        # leak check itself is made by tests/sanitizers/sanitizer_plugin.py, not at exit.
        RUN_ENV=(
            "LD_PRELOAD=$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
            "PYTHONMALLOC=malloc"
            "ASAN_OPTIONS=detect_leaks=1:leak_check_at_exit=0:abort_on_error=0:halt_on_error=1"
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
            "LSAN_OPTIONS=suppressions=$SUPP/lsan.supp:print_suppressions=0"
        )
        DESELECT=()
        # The C++ tests link the runtime themselves and keep its default leak check at exit.
        CTEST_ENV=()
        run_suites "$ROOT/build/asan" "$PY"
        ;;
    thread)
        echo "== ThreadSanitizer"
        # The project is C++ only: a C compiler given here would be reported as unused.
        configure_and_build thread "$ROOT/build/tsan" -DCMAKE_CXX_COMPILER=clang++-14
        # clang's shared TSan runtime crashes when preloaded (its libstdc++ registers exit
        # handlers before the runtime is up), so the interpreter is started from a small
        # instrumented launcher instead. It sits in the venv's bin so that it uses the venv.
        pybase="$("$PY" -c 'import sys; print(sys.base_prefix)')"
        # Linked as C++, so that the runtime's C++ part comes along: without its
        # __cxa_guard_* interceptors every function-local static looks like a race.
        clang++-14 -fsanitize=thread -O1 -I"$pybase/include/python3.12" \
            "$SUPP/python_main.cpp" -L"$pybase/lib" -lpython3.12 -Wl,-rpath,"$pybase/lib" \
            -o "$ROOT/.venv/bin/python-tsan"
        # Archer tells ThreadSanitizer about OpenMP's own synchronisation (barriers,
        # critical sections), which happens inside the uninstrumented libomp.
        # LLVM's runtime registers each process in /dev/shm/__KMP_REGISTERED_LIB_<pid>_<uid>,
        # which a killed process leaves behind; a later process with the same PID may then
        # take it for a second OpenMP runtime and abort ("unknown library already
        # initialized"). Only one runtime is loaded here, so that check is turned off.
        RUN_ENV=(
            "KMP_DUPLICATE_LIB_OK=TRUE"
            "OMP_TOOL_LIBRARIES=/usr/lib/llvm-14/lib/libarcher.so"
            "TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1:second_deadlock_stack=1:allocator_may_return_null=1:suppressions=$SUPP/tsan.supp"
        )
        # An interpreter other than 3.12 has no TSan runtime, so it cannot load this build
        # of the module at all; the version check is tested by the other runs.
        DESELECT=(--deselect
            "tests/python/test_lattice_binding.py::test_other_interpreter_version_is_refused_with_import_error")
        # The C++ tests start OpenMP teams too, and need Archer and these options as much.
        CTEST_ENV=("${RUN_ENV[@]}")
        run_suites "$ROOT/build/tsan" "$ROOT/.venv/bin/python-tsan"
        ;;
    *)
        echo "unknown sanitizer '$kind' (address or thread)" >&2
        exit 2
        ;;
    esac
done
if [ "$BUILD_ONLY" = yes ]; then
    echo "== sanitizer builds made"
else
    echo "== sanitizer runs clean"
fi

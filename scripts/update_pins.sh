#!/usr/bin/env bash
# Moves the pinned Python packages forward: resolves the newest releases that the dependency
# groups of pyproject.toml allow (all groups, with pip itself and the tools that build
# mpi4py from source), writes them to constraints.txt, installs them with the set-up and
# runs the whole test suite on them.
#
#   bash scripts/update_pins.sh            # resolve, write, install, run bash scripts/test.sh
#   bash scripts/update_pins.sh --no-test  # resolve and write only
#
# Every set-up installs exactly the versions of constraints.txt, so a new release reaches a
# machine only through this command and a commit of the file it rewrites. When the tests
# fail on the new versions, the file stays rewritten for a look at what changed
# (`git diff constraints.txt`); `git checkout constraints.txt` goes back to the old ones.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LOCK="$ROOT/constraints.txt"
PIN_GROUPS=(build run test format)
# pip and what mpi4py's build (setuptools backend, Cython) and the module's build need
# beyond the groups.
TOOLS=(pip setuptools cython)

run_tests=1
case "${1:-}" in
    "") ;;
    --no-test) run_tests=0 ;;
    -h|--help) sed -n '2,13s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "unknown option: $1 (--no-test)" >&2; exit 2 ;;
esac

# A venv whose pip reads dependency groups; the resolution itself installs nothing.
bash "$ROOT/scripts/setup.sh" --test
PY="$ROOT/.venv/bin/python"
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
echo "resolving the newest versions of the groups ${PIN_GROUPS[*]} and of ${TOOLS[*]}"
# --ignore-installed: the resolution of a fresh venv, not of what .venv has. mpi4py only
# as source, as the set-up installs it.
"$PY" -m pip install --quiet --dry-run --ignore-installed --no-binary=mpi4py \
    --report "$report" "${TOOLS[@]}" "${PIN_GROUPS[@]/#/--group=$ROOT/pyproject.toml:}" \
    2> >(grep -v '^WARNING: Location' >&2)

"$PY" - "$report" "$LOCK" <<'EOF'
import json
import re
import sys

report, lock = sys.argv[1:]
with open(report, encoding="utf-8") as f:
    installs = json.load(f)["install"]
pins = sorted(
    (re.sub(r"[-_.]+", "-", item["metadata"]["name"]).lower(), item["metadata"]["version"])
    for item in installs
)
with open(lock, "w", encoding="utf-8") as f:
    f.write(
        "# The versions that every set-up installs (pip -c), including the build tools of\n"
        "# mpi4py and of the module (pip --build-constraint). Written by\n"
        "# `bash scripts/update_pins.sh`, which resolves the newest versions that the groups\n"
        "# of pyproject.toml allow and runs the test suite on them; not edited by hand.\n"
    )
    f.writelines(f"{name}=={version}\n" for name, version in pins)
print(f"wrote {len(pins)} pins to {lock}")
EOF
git -C "$ROOT" --no-pager diff --stat -- constraints.txt 2>/dev/null || true
git -C "$ROOT" --no-pager diff -U0 -- constraints.txt 2>/dev/null | grep '^[-+][a-z]' || true

[ "$run_tests" -eq 1 ] || exit 0
if bash "$ROOT/scripts/test.sh"; then
    echo "the test suite passes with the new pins: commit constraints.txt"
else
    echo "the test suite fails with the new pins (git diff constraints.txt shows them;" \
         "git checkout constraints.txt restores the old ones)" >&2
    exit 1
fi

#!/usr/bin/env bash
# Formats the C++ sources with clang-format (.clang-format) and the Python sources with ruff
# (pyproject.toml), and runs ruff's linter. Installs both first (setup.sh --format).
#
#   bash scripts/format.sh           # rewrite the files in place
#   bash scripts/format.sh --check   # change nothing; fail and list what is not formatted
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
check=0
case "${1:-}" in
    "") ;;
    --check) check=1 ;;
    *) echo "usage: bash scripts/format.sh [--check]" >&2; exit 2 ;;
esac

bash "$ROOT/scripts/setup.sh" --format >/dev/null
RUFF="$ROOT/.venv/bin/ruff"
cd "$ROOT"

# The tracked sources, without the generated table (its generator writes its layout).
mapfile -t cpp < <(git ls-files '*.cpp' '*.hpp' | grep -v '^src/ferrosim/progress/zero_width_ranges\.hpp$')

if [ "$check" -eq 1 ]; then
    clang-format-14 --dry-run -Werror "${cpp[@]}"
    "$RUFF" format --check .
    "$RUFF" check .
else
    clang-format-14 -i "${cpp[@]}"
    "$RUFF" format .
    "$RUFF" check --fix .
fi

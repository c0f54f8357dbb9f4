#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tools/lint.sh [BUILD_DIR [JOBS]]   (make lint)
# clang-tidy's bugprone checks (.clang-tidy) and cppcheck (.cppcheck-suppressions) over every
# source of the project in the compile commands of BUILD_DIR (default build), which must be
# configured. Prints the findings on standard error; exits 0 when there are none, 1 when there
# are, 2 when it cannot run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build} jobs=${2:-2}
commands=$build/compile_commands.json
if [ ! -f "$commands" ]; then
  echo "lint: $commands does not exist: configure the build first (make build)" >&2
  exit 2
fi
for tool in run-clang-tidy:clang-tidy clang-tidy:clang-tidy cppcheck:cppcheck; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
    echo "lint: ${tool%%:*} is not installed (Debian: ${tool##*:})" >&2
    exit 2
  fi
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0

# run-clang-tidy prints each command and clang-tidy's count of the warnings it hid (those of
# system headers); only the findings are worth showing.
if run-clang-tidy -p "$build" -j "$jobs" -quiet "^$PWD/(blockio|btree|isam|cleanup|tools|tests|bench)/" \
  >"$log" 2>&1; then
  echo "lint: clang-tidy found nothing"
else
  sed 's/\x1b\[[0-9;]*m//g' "$log" |
    grep -v -e '^clang-tidy' -e 'warnings\? generated\.$' -e '^Suppressed [0-9]* warnings' \
      -e '^Use -header-filter' >&2 || true
  echo "lint: clang-tidy found the above" >&2
  status=1
fi

if cppcheck --project="$commands" -j "$jobs" --std=c++20 --enable=warning,performance,portability \
  --library=googletest --library=posix --library=gnu --suppressions-list=.cppcheck-suppressions \
  --quiet --error-exitcode=1 --template='{file}:{line}: {severity} ({id}): {message}'; then
  echo "lint: cppcheck found nothing"
else
  echo "lint: cppcheck found the above" >&2
  status=1
fi
exit "$status"

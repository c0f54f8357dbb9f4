#!/bin/sh
# SPDX-License-Identifier: MIT
# A long crash sweep: a writer process adding, deleting and renaming records of a shared
# database is killed with SIGKILL KILLS times (default 5000); after each kill the next process to
# open the database rolls back the change the kill cut short (no tool is run), the check must find
# the database sound, and every record whose add had returned must be there. Prints the figures
# (kills, rollbacks, how often the check found damage: never, records kept) and any failure;
# exits with the test's status. Run after `make build` from the top of the tree:
#   bench/crash_sweep.sh [KILLS] [BUILD_DIR]
kills=${1:-5000}
build=${2:-build}
test_bin="$build/tests/isam/maint/isammaint_test_isamtool_crash"
if [ ! -x "$test_bin" ]; then
  echo "crash_sweep: $test_bin not found; run make build first" >&2
  exit 2
fi
out=$(mktemp)
BBS_CRASH_KILLS=$kills "$test_bin" >"$out" 2>&1
status=$?
grep -E "crash figures|Failure|FAILED|round [0-9]+" "$out"
rm -f "$out"
exit $status

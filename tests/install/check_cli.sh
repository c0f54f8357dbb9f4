#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check_cli.sh VERSION PROGRAM...
# Every program behaves like a Unix tool: --help prints its usage on standard output and exits 0,
# --version prints "NAME (bbsmatch) VERSION" and exits 0, and an unknown option is a usage
# error: a message on standard error, nothing on standard output, a non-zero exit status.
set -uo pipefail

version=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
  echo "$name: $*" >&2
  failed=1
}

for program in "$@"; do
  name=$(basename "$program")
  "$program" --help >"$tmp/out" 2>"$tmp/err"
  status=$?
  [ $status -eq 0 ] || fail "--help exits $status"
  grep -qi "usage" "$tmp/out" || fail "--help prints no usage on standard output"
  [ ! -s "$tmp/err" ] || fail "--help writes to standard error: $(cat "$tmp/err")"

  "$program" --version >"$tmp/out" 2>"$tmp/err"
  status=$?
  [ $status -eq 0 ] || fail "--version exits $status"
  [ "$(cat "$tmp/out")" = "$name (bbsmatch) $version" ] ||
    fail "--version prints '$(cat "$tmp/out")', not '$name (bbsmatch) $version'"

  "$program" --no-such-option >"$tmp/out" 2>"$tmp/err"
  status=$?
  [ $status -ne 0 ] || fail "an unknown option exits 0"
  [ -s "$tmp/err" ] || fail "an unknown option is not reported on standard error"
  [ ! -s "$tmp/out" ] || fail "an unknown option writes to standard output: $(cat "$tmp/out")"
done
exit $failed

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check_cli.sh VERSION PROGRAM...
# Every program behaves like a Unix tool, and all of them alike: --help prints its usage on
# standard output in the common layout ("Usage: NAME ...", the same -h and -V lines) and exits
# 0; --version prints "NAME (bbsmatch) VERSION" and exits 0; a usage problem is one line on
# standard error in the user's words ("NAME: unknown option --no-such-option", "NAME: option
# --version takes no value") and one "Try 'NAME --help' for more information." line, nothing on
# standard output, exit status 2.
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

# usage_problem ARG TEXT: the program refuses ARG, saying TEXT.
usage_problem() {
  "$program" "$1" >"$tmp/out" 2>"$tmp/err"
  status=$?
  [ $status -eq 2 ] || fail "$1 exits $status, not 2"
  printf '%s: %s\nTry '\''%s --help'\'' for more information.\n' "$name" "$2" "$name" >"$tmp/want"
  cmp -s "$tmp/err" "$tmp/want" || fail "$1 says '$(cat "$tmp/err")', not '$(cat "$tmp/want")'"
  [ ! -s "$tmp/out" ] || fail "$1 writes to standard output: $(cat "$tmp/out")"
}

for program in "$@"; do
  name=$(basename "$program")
  "$program" --help >"$tmp/out" 2>"$tmp/err"
  status=$?
  [ $status -eq 0 ] || fail "--help exits $status"
  head -n 1 "$tmp/out" | grep -q "^Usage: $name " || fail "--help does not begin 'Usage: $name '"
  grep -qE '^  -h, --help +show this text and exit$' "$tmp/out" ||
    fail "--help has no line '  -h, --help  show this text and exit'"
  grep -qE '^  -V, --version +show the version and exit$' "$tmp/out" ||
    fail "--help has no line '  -V, --version  show the version and exit'"
  [ ! -s "$tmp/err" ] || fail "--help writes to standard error: $(cat "$tmp/err")"

  "$program" --version >"$tmp/out" 2>"$tmp/err"
  status=$?
  [ $status -eq 0 ] || fail "--version exits $status"
  [ "$(cat "$tmp/out")" = "$name (bbsmatch) $version" ] ||
    fail "--version prints '$(cat "$tmp/out")', not '$name (bbsmatch) $version'"

  usage_problem --no-such-option "unknown option --no-such-option"
  usage_problem --version=1 "option --version takes no value"
  usage_problem -% "unknown option -%"
done
exit $failed

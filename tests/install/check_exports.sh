#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check_exports.sh NM SHARED_LIBRARY STATIC_LIBRARY LIST
# The library shows a program its interface and nothing else: the dynamic symbols of the shared
# library, and the strong global names of the static one, are exactly the names of LIST (one a
# line; '#' starts a comment). The static library may keep weak definitions of the C++
# standard library's templates, which cannot clash with a program's; the names the sanitizers
# add beside the globals (__odr_asan.NAME, __asan_*) are not the library's. Exits 0 when both
# match, 1 naming every name too many or missing.
set -euo pipefail
export LC_ALL=C

nm=$1 shared=$2 static=$3 list=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sed 's/#.*//; s/[[:space:]]//g; /^$/d' "$list" | sort -u >"$tmp/allowed"
# The names of nm's lines whose type matches the pattern $1, less those the sanitizers add.
# Archive member headers ("name.o:") and blank lines have fewer than three fields.
names() {
  awk -v types="$1" 'NF == 3 && $2 ~ types && $3 !~ /^__(odr_asan[._]|asan_|ubsan_)/ { print $3 }' |
    sort -u
}
"$nm" -D --defined-only "$shared" | names . >"$tmp/shared"
"$nm" -g --defined-only "$static" | names '^[^WVwvu]$' >"$tmp/static" # not weak, not unique

status=0
report() { # report WHAT FILE: the names of FILE, if any, after the sentence WHAT
  if [ -s "$2" ]; then
    echo "export list: $1:" >&2
    sed 's/^/  /' "$2" >&2
    status=1
  fi
}
for lib in shared static; do
  name=$(basename "${!lib}")
  comm -23 "$tmp/$lib" "$tmp/allowed" >"$tmp/extra"
  comm -13 "$tmp/$lib" "$tmp/allowed" >"$tmp/missing"
  report "$name exports names that $list does not list (a new public call or global is one line there; an internal name belongs in no installed header)" "$tmp/extra"
  report "$name does not export names that $list lists (gone from the installed headers, or defined in a source that does not include its header)" "$tmp/missing"
done
[ "$status" -ne 0 ] || echo "export list: $(wc -l <"$tmp/allowed") names, the same in both libraries"
exit "$status"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check_version.sh SOURCE_DIR VERSION
# The version is stated once, by project(bbsmatch VERSION ...) in CMakeLists.txt; everything
# that shows it (the programs, the man pages, the package, bbsmatch.pc, the set-up script) takes
# it from there. So no other file of the source repeats it, nor names a package file of any
# version (bbsmatch_X.Y.Z...), except CHANGELOG.md, whose newest entry is this version.
# Exits 0 when all holds, 1 naming what breaks it.
set -euo pipefail

src=$1 version=$2
fail() {
  echo "version test: $*" >&2
  exit 1
}

newest=$(sed -n 's/^## \([0-9][0-9.]*\) (.*/\1/p' "$src/CHANGELOG.md" | head -1)
[ "$newest" = "$version" ] ||
  fail "CHANGELOG.md's newest entry is ${newest:-missing}, not the project's $version:" \
    "add a '## $version (unreleased)' entry at its top"

if ! git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "version test: CHANGELOG.md is at $version; $src is no git work tree, so its files" \
    "were not searched for other statements of the version"
  exit 0
fi
pattern="$(printf %s "$version" | sed 's/\./\\./g')|bbsmatch[_-][0-9]+\.[0-9]+\.[0-9]+"
repeats=$(cd "$src" && git ls-files -z -- . ':!CMakeLists.txt' ':!CHANGELOG.md' |
  xargs -0 grep -IEn "$pattern" -- 2>/dev/null || true)
[ -z "$repeats" ] ||
  fail "the version is stated outside CMakeLists.txt (take it from the build instead):" \
    "$repeats"
echo "version test: $version is stated in CMakeLists.txt alone, and CHANGELOG.md begins with it"

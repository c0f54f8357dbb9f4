#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The install and uninstall of `make install` and `make uninstall` (see the Makefile).
#
# install BUILD PREFIX: cmake --install --strip of the build into PREFIX (under $DESTDIR when it is
# set), all or nothing as far as can be told beforehand: the build is first installed into a
# scratch directory, which must succeed and tells every file and directory the install makes;
# every directory that receives something must be writable. Only then is the real install made.
# What it puts there is recorded in the build directory (or in $BBS_INSTALL_RECORDS), in
#   BUILD/install-records/CKSUM.txt     CKSUM: cksum of the destination ($DESTDIR$PREFIX)
#   dest<TAB>DESTINATION                the destination, to tell two records apart
#   file<TAB>PATH                       a file or link the install wrote
#   dir<TAB>PATH                        a directory the install made (it did not exist before)
# with every path as it lies in the file system. A second install into the same place adds to
# the record, so that files an earlier version installed and this one does not are still
# uninstalled. Afterwards, unless DESTDIR is set (a staged install, which a package's own
# ldconfig trigger looks after): when root installed the shared library into a directory the
# dynamic linker searches, ldconfig is run; otherwise it says what a program needs to find it.
#
# uninstall BUILD PREFIX: removes every file of the record, then every directory of the record
# that is empty then (one that holds something else is left and named), then the record.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: cmake/install.sh install|uninstall BUILD PREFIX
  install    install the build in BUILD into PREFIX, stripped, recording what it installs
  uninstall  remove what install recorded for PREFIX
DESTDIR, when set, is put before PREFIX; ldconfig is then left alone. CMAKE names the cmake to
run (default cmake).
Options:
  -h, --help     this text
  -V, --version  the version of bbsmatch
EOF
}

me=install.sh
die() {
  echo "$me: $*" >&2
  exit 1
}
usage_error() {
  echo "$me: $*" >&2
  echo "Try 'cmake/install.sh --help'." >&2
  exit 2
}

case ${1-} in
  -h | --help) usage; exit 0 ;;
  -V | --version)
    sed -n 's/^project(bbsmatch VERSION \([0-9.]*\).*/install.sh (bbsmatch) \1/p' \
      "$(dirname "$0")/../CMakeLists.txt"
    exit 0
    ;;
  install | uninstall) ;;
  -*) usage_error "unknown option $1" ;;
  *) usage_error "give install or uninstall, a build directory and a prefix" ;;
esac
[ $# -eq 3 ] || usage_error "give install or uninstall, a build directory and a prefix"
action=$1 build=$2 prefix=$3
me="make $action"
cmake=${CMAKE:-cmake}
destdir=${DESTDIR-}

case $prefix in
  /*) ;;
  *) usage_error "the prefix must be an absolute directory, not '$prefix'" ;;
esac
prefix=${prefix%/}
[ -n "$prefix" ] || prefix=/
dest=$destdir$prefix
[ -f "$build/CMakeCache.txt" ] && [ -f "$build/cmake_install.cmake" ] ||
  die "$build is not a configured build directory: run make first"
record_dir=${BBS_INSTALL_RECORDS:-$build/install-records}
record=$record_dir/$(printf %s "$dest" | cksum | cut -d' ' -f1).txt
tab=$'\t'

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# The directory the shared library goes to, as installed.
libdir() {
  local dir
  dir=$(cache_value CMAKE_INSTALL_LIBDIR)
  case $dir in
    /*) echo "$destdir$dir" ;;
    *) echo "$dest/$dir" ;;
  esac
}

ldconfig_cmd() { command -v ldconfig || { [ -x /sbin/ldconfig ] && echo /sbin/ldconfig; }; }

# Whether the dynamic linker searches DIR: it is among the directories ldconfig reads (its
# configuration and the trusted ones), compared by their real paths (/lib and /usr/lib are one
# on a merged system).
searched() {
  local ldconfig dir real
  ldconfig=$(ldconfig_cmd) || return 1
  real=$(readlink -f "$1") || return 1
  while IFS= read -r dir; do
    [ "$(readlink -f "$dir" 2>/dev/null)" != "$real" ] || return 0
  done < <("$ldconfig" -v -N -X 2>/dev/null | sed -n 's/^\(\/[^:]*\):.*/\1/p')
  return 1
}

# After an install or an uninstall: ldconfig, or what a program needs to find the library.
after() {
  local dir soname
  [ -z "$destdir" ] || return 0
  dir=$(libdir)
  soname=libbbsmatch.so.$(cache_value CMAKE_PROJECT_VERSION | cut -d. -f1)
  if [ "$action" = install ] && [ ! -e "$dir/$soname" ]; then return 0; fi
  if searched "$dir"; then
    if [ "$(id -u)" -eq 0 ]; then
      "$(ldconfig_cmd)" || die "ldconfig failed"
      if [ "$action" = install ]; then
        echo "$me: ran ldconfig: programs linked with -lbbsmatch find $soname in $dir"
      else
        echo "$me: ran ldconfig"
      fi
    elif [ "$action" = install ]; then
      echo "$me: run ldconfig as root (sudo ldconfig), so that programs linked with" \
        "-lbbsmatch find $soname in $dir"
    else
      echo "$me: run ldconfig as root (sudo ldconfig) to drop $soname from its cache"
    fi
  elif [ "$action" = install ]; then
    echo "$me: the dynamic linker does not search $dir: run programs linked with -lbbsmatch" \
      "with LD_LIBRARY_PATH=$dir, link them with -Wl,-rpath,$dir, or name $dir in a file" \
      "under /etc/ld.so.conf.d/ and run ldconfig as root"
  fi
}

# The nearest existing directory at or above PATH.
existing_above() {
  local path=$1
  while [ ! -e "$path" ]; do path=$(dirname "$path"); done
  echo "$path"
}

do_install() {
  local entry path dir files=() dirs=() unwritable=()
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  DESTDIR=$stage/root "$cmake" --install "$build" --prefix "$prefix" --strip \
    >"$stage/log" 2>&1 || die "the build does not install: $(cat "$stage/log")"
  # Every entry of the scratch install, as a path under DESTDIR.
  while IFS= read -r -d '' entry; do
    path=$destdir${entry#"$stage/root"}
    if [ -d "$entry" ] && [ ! -L "$entry" ]; then
      if [ ! -e "$path" ] && [ ! -L "$path" ]; then
        dirs+=("$path")
      elif [ ! -d "$path" ]; then
        die "$path is in the way: the install makes a directory there"
      fi
    else
      [ ! -d "$path" ] || [ -L "$path" ] || die "$path is a directory: the install puts a file there"
      files+=("$path")
    fi
  done < <(find "$stage/root" -mindepth 1 -print0)
  # The directories that receive a file or a new directory must let us write.
  for path in "${files[@]}" "${dirs[@]}"; do
    dir=$(existing_above "$(dirname "$path")")
    [ -w "$dir" ] || unwritable+=("$dir")
  done
  if [ ${#unwritable[@]} -gt 0 ]; then
    die "cannot write to $(printf '%s\n' "${unwritable[@]}" | sort -u | paste -sd' '):" \
      "install as root (sudo make install) or into a prefix of your own (make install PREFIX=DIR)"
  fi

  # The record first, so that an install that fails half-way is still uninstalled whole.
  mkdir -p "$record_dir"
  {
    printf 'dest\t%s\n' "$dest"
    if [ -f "$record" ]; then
      # What an earlier install here recorded and is still there.
      while IFS="$tab" read -r kind path; do
        case $kind in
          file) [ ! -e "$path" ] && [ ! -L "$path" ] || printf 'file\t%s\n' "$path" ;;
          dir) [ ! -d "$path" ] || printf 'dir\t%s\n' "$path" ;;
        esac
      done <"$record"
    fi
    printf 'file\t%s\n' "${files[@]}"
    [ ${#dirs[@]} -eq 0 ] || printf 'dir\t%s\n' "${dirs[@]}"
  } | awk '!seen[$0]++' >"$record.new"
  mv "$record.new" "$record"

  "$cmake" --install "$build" --prefix "$prefix" --strip ||
    die "cmake --install failed; what it installed is recorded: make uninstall removes it"
  echo "$me: ${#files[@]} files in $dest; make uninstall PREFIX=$prefix removes them"
  after
}

do_uninstall() {
  local kind path removed=0 left=()
  [ -f "$record" ] ||
    die "no record of an install into $dest from $build: nothing to remove (the record" \
      "is kept in the build directory that installed)"
  [ "$(sed -n "1s/^dest$tab//p" "$record")" = "$dest" ] || die "$record is not the record of $dest"
  while IFS="$tab" read -r kind path; do
    if [ "$kind" = file ] && { [ -L "$path" ] || [ -f "$path" ]; }; then
      rm -f "$path" || die "cannot remove $path"
      removed=$((removed + 1))
    fi
  done <"$record"
  # Deepest first: in reverse order of their names a directory comes before its parent.
  while IFS= read -r path; do
    [ -d "$path" ] || continue
    rmdir "$path" 2>/dev/null || left+=("$path")
  done < <(sed -n "s/^dir$tab//p" "$record" | LC_ALL=C sort -r)
  rm -f "$record"
  rmdir "$record_dir" 2>/dev/null || true
  echo "$me: removed $removed files from $dest"
  if [ ${#left[@]} -gt 0 ]; then
    echo "$me: left $(printf '%s ' "${left[@]}")(made by make install, but they hold other files)"
  fi
  after
}

"do_$action"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check_install.sh BUILD_DIR CMAKE CPACK CC GENERATOR
# Installs the build as `make install` does (cmake/install.sh) into a temporary prefix that
# already holds a file and a directory of its own, and uses it as a program outside the tree
# would: the installed files, stripped; C programs built through pkg-config (shared; static; the
# static archive linked whole into a shared object; programs that define their own stricmp or
# memicmp, or every name the library used to export; the installed examples through their
# Makefile), a C project built through find_package, and the .deb with its file list, control
# fields and control files, clean by lintian when lintian is installed. Every installed program
# has a compressed man page and answers --help and --version. Installed twice and uninstalled once, the prefix is as it was before. Exits 0 when
# all holds, 1 naming the first failure, 77 (skipped) without pkg-config.
set -euo pipefail

build=$1 cmake=$2 cpack=$3 cc=$4 generator=$5
here=$(cd "$(dirname "$0")" && pwd)
installer=$here/../../cmake/install.sh
export CMAKE=$cmake
unset DESTDIR

fail() {
  echo "install test: $*" >&2
  exit 1
}
if ! command -v pkg-config >/dev/null 2>&1; then
  echo "install test: pkg-config is not installed (Debian: pkgconf), skipped"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The install's records, which make install keeps in the build directory, kept here instead.
export BBS_INSTALL_RECORDS=$tmp/records
prefix=$tmp/prefix
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
major=${version%%.*}

# What the prefix holds before: a program and an empty man directory that are not ours.
mkdir -p "$prefix/bin" "$prefix/share/man/man1"
echo "#!/bin/sh" >"$prefix/bin/their-program"
prefix_tree() { (cd "$tmp" && find prefix | sort); }
prefix_tree >"$tmp/before.list"
"$installer" install "$build" "$prefix" >"$tmp/install.log" 2>&1 ||
  fail "make install failed: $(cat "$tmp/install.log")"

# The installed files.
export PKG_CONFIG_PATH=
for dir in "$prefix"/lib* "$prefix"/lib/*; do
  if [ -f "$dir/pkgconfig/bbsmatch.pc" ]; then PKG_CONFIG_PATH=$dir/pkgconfig; fi
done
[ -n "$PKG_CONFIG_PATH" ] || fail "no bbsmatch.pc under $prefix"
libdir=$(pkg-config --variable=libdir bbsmatch)
includedir=$(pkg-config --variable=includedir bbsmatch)
[ "$(pkg-config --modversion bbsmatch)" = "$version" ] || fail "bbsmatch.pc is not version $version"
[ "$libdir" = "${PKG_CONFIG_PATH%/pkgconfig}" ] || fail "bbsmatch.pc names libdir $libdir"
[ "$includedir" = "$prefix/include" ] || fail "bbsmatch.pc names includedir $includedir"
for f in bin/{matchclean,cbcheck,isamtool} include/bbsmatch/version.h \
  include/bbsmatch/blockio/fileio.h include/bbsmatch/btree/cbtree.h \
  include/bbsmatch/isam/{isam,isamutil}.h include/bbsmatch/cleanup/matchdb.h \
  share/man/man1/matchclean.1.gz share/doc/bbsmatch/{copyright,changelog.gz} \
  share/man/man3/{bbsmatch,isam,isamutil,cbtree,fileio,matchdb}.3.gz \
  share/doc/bbsmatch/examples/{Makefile,isam_example.c,btree_example.c,shared_example.c}; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
# Headers of what stays inside the library (their names are not exported).
for f in include/bbsmatch/blockio/{bufpool,vlist}.h include/bbsmatch/cleanup/account.h; do
  [ ! -e "$prefix/$f" ] || fail "$f is installed, but none of its names is exported"
done
for f in libbbsmatch.so.$version libbbsmatch.a cmake/bbsmatch/bbsmatchConfig.cmake \
  cmake/bbsmatch/bbsmatchConfigVersion.cmake cmake/bbsmatch/bbsmatchTargets.cmake; do
  [ -f "$libdir/$f" ] || fail "$libdir/$f is not installed"
done
[ "$(readlink "$libdir/libbbsmatch.so.$major")" = "libbbsmatch.so.$version" ] ||
  fail "libbbsmatch.so.$major does not link to libbbsmatch.so.$version"
[ "$(readlink "$libdir/libbbsmatch.so")" = "libbbsmatch.so.$major" ] ||
  fail "libbbsmatch.so does not link to libbbsmatch.so.$major"
readelf -d "$libdir/libbbsmatch.so.$version" | grep -q "SONAME.*\[libbbsmatch\.so\.$major\]" ||
  fail "libbbsmatch.so.$version has not the soname libbbsmatch.so.$major"
leftovers=$(cd "$prefix" && find . -name '*_int.h' -o -name 'lib*.a' ! -name libbbsmatch.a)
[ -z "$leftovers" ] || fail "installed but internal: $leftovers"
# The install says how programs find a library outside the linker's directories.
grep -qF "LD_LIBRARY_PATH=$libdir" "$tmp/install.log" ||
  fail "make install does not say how to find $libdir: $(cat "$tmp/install.log")"
# Stripped: the programs and the shared library keep no symbol table, the static library no
# debug information (it keeps its symbols: programs link against it).
for f in "$prefix"/bin/{matchclean,cbcheck,isamtool} "$libdir/libbbsmatch.so.$version"; do
  ! readelf -S "$f" | grep -q ' \.\(symtab\|debug_info\) ' || fail "$f is not stripped"
done
! readelf -S "$libdir/libbbsmatch.a" | grep -q ' \.debug_' ||
  fail "libbbsmatch.a keeps its debug information"
# The changelog starts with this version.
gzip -dc "$prefix/share/doc/bbsmatch/changelog.gz" | head -1 | grep -q "^bbsmatch ($version) " ||
  fail "the installed changelog does not start with version $version"
# Every installed program has its man page and behaves like a Unix tool (check_cli.sh).
programs=()
for program in "$prefix"/bin/*; do
  [ "$program" = "$prefix/bin/their-program" ] || programs+=("$program")
done
for program in "${programs[@]}"; do
  [ -f "$prefix/share/man/man1/${program##*/}.1.gz" ] ||
    fail "${program##*/} is installed without a compressed man page"
done
"$here/check_cli.sh" "$version" "${programs[@]}" || fail "an installed program breaks the conventions"
for page in "$prefix"/share/man/man*/*; do
  case $page in *.gz) ;; *) fail "$page is not compressed" ;; esac
  gzip -dc "$page" | grep -m1 "^\.TH" | grep -q "\"bbsmatch $version\"" ||
    fail "$page does not carry version $version"
done

# C programs through pkg-config. Each runs and must succeed.
run() {
  local out
  out=$("$@" 2>&1) || fail "$(basename "$1") failed: $out"
}
read -ra cflags <<<"$(pkg-config --cflags bbsmatch)"
read -ra libs <<<"$(pkg-config --libs bbsmatch)"
read -ra static_libs <<<"$(pkg-config --static --libs bbsmatch)"
read -ra private_libs <<<"$(pkg-config --static --libs-only-l bbsmatch |
  sed 's/\(^\| \)-lbbsmatch\( \|$\)/ /')"
cd "$tmp"
"$cc" -o use_shared "$here/use_library.c" "${cflags[@]}" "${libs[@]}" ||
  fail "cannot link through pkg-config"
readelf -d use_shared | grep -q "NEEDED.*\[libbbsmatch\.so\.$major\]" ||
  fail "use_shared does not need libbbsmatch.so.$major"
LD_LIBRARY_PATH=$libdir run ./use_shared

"$cc" -static -o use_static "$here/use_library.c" "${cflags[@]}" "${static_libs[@]}" ||
  fail "cannot link statically through pkg-config --static"
run ./use_static

# Every object of the static archive is position independent: the whole of it makes a
# shared object that a program links and runs with.
"$cc" -shared -o libwhole.so -Wl,--whole-archive "$libdir/libbbsmatch.a" -Wl,--no-whole-archive \
  -Wl,--no-undefined "${private_libs[@]}" ||
  fail "libbbsmatch.a does not link into a shared object"
"$cc" -o use_whole "$here/use_library.c" "${cflags[@]}" -L. -lwhole ||
  fail "cannot link with libwhole.so"
LD_LIBRARY_PATH=$tmp run ./use_whole

for own in STRICMP MEMICMP; do
  "$cc" -static -D"OWN_$own" -o "own_${own}_static" "$here/own_names.c" "${cflags[@]}" \
    "${static_libs[@]}" ||
    fail "a program with its own ${own,,} does not link statically"
  run "./own_${own}_static"
  "$cc" -D"OWN_$own" -o "own_${own}_shared" "$here/own_names.c" "${cflags[@]}" "${libs[@]}" ||
    fail "a program with its own ${own,,} does not link with the shared library"
  LD_LIBRARY_PATH=$libdir run "./own_${own}_shared"
done

# A program that defines every name the library used to export, shared and static (one object
# whose internal names are local; --gc-sections keeps what the program uses of it).
"$cc" -o own_names_shared "$here/use_own_names.c" "$here/own_internal_names.c" "${cflags[@]}" \
  "${libs[@]}" || fail "a program with names of the library's internals does not link"
LD_LIBRARY_PATH=$libdir run ./own_names_shared
"$cc" -static -o own_names_static "$here/use_own_names.c" "$here/own_internal_names.c" \
  "${cflags[@]}" "${static_libs[@]}" -Wl,--gc-sections ||
  fail "a program with names of the library's internals does not link statically"
run ./own_names_static

# The installed examples, built by their own Makefile through pkg-config and run each in a
# directory of its own.
cp -r "$prefix/share/doc/bbsmatch/examples" "$tmp/examples"
make -s -C "$tmp/examples" CC="$cc" >"$tmp/examples.log" 2>&1 ||
  fail "the installed examples do not build: $(cat "$tmp/examples.log")"
for example in isam_example btree_example shared_example; do
  mkdir "$tmp/run-$example"
  LD_LIBRARY_PATH=$libdir run "$tmp/examples/$example" "$tmp/run-$example"
done

# A CMake project through find_package: both imported targets; another major version refused.
consumer() {
  "$cmake" -S "$here/consumer" -B "$tmp/consumer-$1" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" -DBBSMATCH_WANT="$1" >"$tmp/consumer-$1.log" 2>&1
}
consumer "$major.0" ||
  fail "find_package(bbsmatch $major.0) failed: $(cat "$tmp/consumer-$major.0.log")"
"$cmake" --build "$tmp/consumer-$major.0" >"$tmp/consumer-build.log" 2>&1 ||
  fail "the find_package project does not build: $(cat "$tmp/consumer-build.log")"
run "$tmp/consumer-$major.0/use_shared"
run "$tmp/consumer-$major.0/use_static"
if consumer "$((major + 1)).0"; then
  fail "find_package(bbsmatch $((major + 1)).0) was satisfied"
fi

# Installed again over itself and uninstalled once: the prefix is as it was before, with what
# was there untouched, and the record of the install is gone.
uninstall() {
  "$installer" install "$build" "$prefix" >"$tmp/install.log" 2>&1 ||
    fail "make install over an install failed: $(cat "$tmp/install.log")"
  "$installer" uninstall "$build" "$prefix" >"$tmp/uninstall.log" 2>&1 ||
    fail "make uninstall failed: $(cat "$tmp/uninstall.log")"
  prefix_tree >"$tmp/after.list"
  diff -u "$tmp/before.list" "$tmp/after.list" >"$tmp/tree.diff" ||
    fail "after make uninstall the prefix differs (+) from before make install (-):" \
      "$(cat "$tmp/tree.diff")"
  if "$installer" uninstall "$build" "$prefix" >"$tmp/uninstall.log" 2>&1; then
    fail "a second make uninstall found something to remove"
  fi
}

# The .deb: its control fields, the same files as the install above, under /usr.
if ! command -v dpkg-deb >/dev/null 2>&1; then
  uninstall
  echo "install test: $prefix held what it should and was uninstalled;" \
    "no dpkg-deb, so the .deb was not checked"
  exit 0
fi
(cd "$build" && "$cpack" -G DEB -B "$tmp/deb" >"$tmp/cpack.log" 2>&1) ||
  fail "cpack failed: $(cat "$tmp/cpack.log")"
debs=("$tmp"/deb/bbsmatch_"$version"_*.deb)
[ -f "${debs[0]}" ] || fail "cpack wrote no bbsmatch_${version}_ARCH.deb: $(ls "$tmp/deb")"
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = bbsmatch ] || fail "the .deb is package $(field Package)"
[ "$(field Version)" = "$version" ] || fail "the .deb is version $(field Version)"
[[ "$(field Maintainer)" =~ ^[^\<\>]+\ \<[^@\ ]+@[^@\ ]+\>$ ]] ||
  fail "the .deb's maintainer is not NAME <ADDRESS>: $(field Maintainer)"
for dep in libc6 libstdc++6; do
  field Depends | grep -q "\b$dep\b" || fail "the .deb does not depend on $dep: $(field Depends)"
done
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }' |
  sort >"$tmp/deb.list"
(cd "$prefix" && find . ! -type d ! -path ./bin/their-program | sed 's|^\./||' | sort) \
  >"$tmp/prefix.list"
diff -u "$tmp/prefix.list" "$tmp/deb.list" >"$tmp/list.diff" ||
  fail "the .deb's files (+) differ from the installed ones (-): $(cat "$tmp/list.diff")"
dpkg-deb -x "$deb" "$tmp/root"
grep -qx 'prefix=/usr' "$tmp"/root/usr/lib*/pkgconfig/bbsmatch.pc ||
  fail "the .deb's bbsmatch.pc does not name the prefix /usr"
# dpkg runs ldconfig through its trigger, not through maintainer scripts; packages built against
# the library depend on this version of it or a later one.
dpkg-deb -e "$deb" "$tmp/control"
grep -qx 'activate-noawait ldconfig' "$tmp/control/triggers" ||
  fail "the .deb has no ldconfig trigger"
grep -qx "libbbsmatch $major bbsmatch (>= $version)" "$tmp/control/shlibs" ||
  fail "the .deb's shlibs is not for libbbsmatch $major: $(cat "$tmp/control/shlibs")"
for script in preinst postinst prerm postrm; do
  [ ! -e "$tmp/control/$script" ] || fail "the .deb has a $script script"
done
if command -v lintian >/dev/null 2>&1; then
  lintian "$deb" >"$tmp/lintian.log" 2>&1 || fail "lintian finds errors: $(cat "$tmp/lintian.log")"
  lint="; lintian finds no error"
else
  lint="; lintian is not installed (Debian: lintian), so it did not check the .deb"
fi

uninstall
echo "install test: the prefix and the .deb hold what they should; the pkg-config and" \
  "find_package programs ran; installed twice and uninstalled, the prefix is as it was$lint"

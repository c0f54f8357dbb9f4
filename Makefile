# SPDX-License-Identifier: MIT
# With the build tools installed (on a bare Debian system, ./setup installs them first):
#   make test            configure, build and run every test
#   make test-sanitize   the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
#   make test-clang      the suite built by clang, plainly and under the sanitizers
#   make lint            clang-tidy's bugprone checks and cppcheck over the project's sources
#   make demo            build matchclean, make a sample BBS under build/demo and clean it up
#   make package         the Debian package build/bbsmatch_VERSION_ARCH.deb
#   make install         build what is missing, install it stripped into PREFIX (default
#                        /usr/local) and run ldconfig when root installs where it is needed
#   make uninstall       remove what make install put into PREFIX
BUILD ?= build
ASAN_BUILD ?= build-asan
CLANG_BUILD ?= build-clang
CLANG_ASAN_BUILD ?= build-clang-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
# Ninja when it is installed, else Makefiles. A build directory keeps the generator it was first
# configured with (CMake refuses to change it).
GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),Ninja,Unix Makefiles)
configure = cmake -S . -B $(1) $(if $(wildcard $(1)/CMakeCache.txt),,-G "$(GENERATOR)")
# Before the first cmake call: on a bare system, say what to run instead of "cmake: not found".
need_cmake = @command -v cmake >/dev/null 2>&1 || { echo "make: cmake is not installed;" \
  "./setup test or ./setup demo installs what the build needs (Debian 12)" >&2; exit 1; }
# The suite of build directory $(1). --no-tests=error: a build without the suite (GoogleTest
# missing) must not pass as tested.
suite = ctest --test-dir $(1) --output-on-failure --no-tests=error -j $(JOBS)
# A build under AddressSanitizer and UndefinedBehaviorSanitizer (no benchmarks), and what its
# suite runs with.
SANITIZE = -DCMAKE_BUILD_TYPE=Debug -DBBS_SANITIZE=ON -DBBS_BENCH=OFF
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
CLANG = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: all build test test-sanitize test-clang lint demo package install uninstall clean

all: build

build:
	$(need_cmake)
	$(call configure,$(BUILD)) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	$(call suite,$(BUILD))

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer (no benchmarks).
test-sanitize:
	$(need_cmake)
	$(call configure,$(ASAN_BUILD)) $(SANITIZE) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(SANITIZE_ENV) $(call suite,$(ASAN_BUILD))

# The suite built by clang (Debian: clang, and libclang-rt-dev for the sanitizers' runtime), as
# it is and under the sanitizers.
test-clang:
	$(need_cmake)
	$(call configure,$(CLANG_BUILD)) $(CLANG) $(CMAKE_FLAGS)
	cmake --build $(CLANG_BUILD) -j $(JOBS)
	$(call suite,$(CLANG_BUILD))
	$(call configure,$(CLANG_ASAN_BUILD)) $(CLANG) $(SANITIZE) $(CMAKE_FLAGS)
	cmake --build $(CLANG_ASAN_BUILD) -j $(JOBS)
	$(SANITIZE_ENV) $(call suite,$(CLANG_ASAN_BUILD))

# clang-tidy (.clang-tidy) and cppcheck (.cppcheck-suppressions) over the sources in the build's
# compile commands (Debian: clang-tidy, cppcheck); any finding fails.
lint:
	$(need_cmake)
	$(call configure,$(BUILD)) $(CMAKE_FLAGS)
	tools/lint.sh $(BUILD) $(JOBS)

# A sample BBS under $(BUILD)/demo, first walked with --dry-run, then cleaned up. Only the two
# programs it runs are built, so it needs neither GoogleTest nor the time the suite takes. The
# data path in its bbscfg.dat is relative ("data/"), so matchclean runs from the demo directory.
demo:
	$(need_cmake)
	$(call configure,$(BUILD)) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target matchclean mkdemo
	rm -rf $(BUILD)/demo
	$(BUILD)/tools/mkdemo $(BUILD)/demo
	cd $(BUILD)/demo && TORVIMDIR=. ../cleanup/matchclean --dry-run
	cd $(BUILD)/demo && TORVIMDIR=. ../cleanup/matchclean

package: build
	cd $(BUILD) && cpack -G DEB

# An existing build is only brought up to date, not configured again, so that `sudo make install`
# after `make` rewrites nothing of the build as root. DESTDIR, when set, stages the install.
install:
	$(need_cmake)
	$(if $(wildcard $(BUILD)/CMakeCache.txt),,$(call configure,$(BUILD)) $(CMAKE_FLAGS))
	cmake --build $(BUILD) -j $(JOBS)
	cmake/install.sh install $(BUILD) $(PREFIX)

uninstall:
	cmake/install.sh uninstall $(BUILD) $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(CLANG_BUILD) $(CLANG_ASAN_BUILD)

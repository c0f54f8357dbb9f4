# SPDX-License-Identifier: MIT
# With the build tools installed (on a bare Debian system, ./setup installs them first):
#   make test            configure, build and run every test
#   make test-sanitize   the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
#   make demo            build matchclean, make a sample BBS under build/demo and clean it up
#   make package         the Debian package build/bbsmatch_VERSION_ARCH.deb
#   make install         install into PREFIX (default /usr/local)
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
# Ninja when it is installed, else Makefiles. A build directory keeps the generator it was first
# configured with (CMake refuses to change it).
GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),Ninja,Unix Makefiles)
configure = cmake -S . -B $(1) $(if $(wildcard $(1)/CMakeCache.txt),,-G "$(GENERATOR)")

.PHONY: all build test test-sanitize demo package install clean

all: build

build:
	$(call configure,$(BUILD)) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# --no-tests=error: a build without the suite (GoogleTest missing) must not pass as tested.
test: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer (no benchmarks).
test-sanitize:
	$(call configure,$(ASAN_BUILD)) -DCMAKE_BUILD_TYPE=Debug -DBBS_SANITIZE=ON -DBBS_BENCH=OFF \
	  $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# A sample BBS under $(BUILD)/demo, first walked with --dry-run, then cleaned up. Only the two
# programs it runs are built, so it needs neither GoogleTest nor the time the suite takes. The
# data path in its bbscfg.dat is relative ("data/"), so matchclean runs from the demo directory.
demo:
	$(call configure,$(BUILD)) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target matchclean mkdemo
	rm -rf $(BUILD)/demo
	$(BUILD)/tools/mkdemo $(BUILD)/demo
	cd $(BUILD)/demo && TORVIMDIR=. ../cleanup/matchclean --dry-run
	cd $(BUILD)/demo && TORVIMDIR=. ../cleanup/matchclean

package: build
	cd $(BUILD) && cpack -G DEB

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# Two set-up commands: `make test` (build and run every test) and `make demo` (the sample BBS).
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build test test-sanitize demo clean

all: build

build:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer (no benchmarks).
test-sanitize:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBBS_SANITIZE=ON -DBBS_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# A sample BBS under $(BUILD)/demo, first walked with --dry-run, then cleaned up. The data path
# in its bbscfg.dat is relative ("data/"), so matchclean runs from the demo directory.
demo: build
	rm -rf $(BUILD)/demo
	$(BUILD)/tools/mkdemo $(BUILD)/demo
	cd $(BUILD)/demo && TORVIMDIR=. ../cleanup/matchclean --dry-run
	cd $(BUILD)/demo && TORVIMDIR=. ../cleanup/matchclean

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

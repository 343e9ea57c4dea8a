# Thin driver over CMake and the scripts. `make test` and `make run` each
# install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test run install uninstall asan tsan fuzz fuzz-run bench format clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The program against the bundled demo site (tests/site), on this display or
# under Xvfb.
run: build
	scripts/run-demo $(BUILD)

# Installs the program for this user: the bundle folder in
# $(PREFIX)/lib/Vantorine, a link in $(PREFIX)/bin, the desktop entry and the
# icons in $(PREFIX)/share, and "vantorine" links registered with the desktop.
# PREFIX defaults to ~/.local.
PREFIX ?=
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# Removes what the last `make install` wrote.
uninstall:
	cmake --build $(BUILD) --target uninstall

# Every test under AddressSanitizer and UBSan, the end-to-end ones too: the
# program runs instrumented (WebKit's own processes are not ours and are not).
# The sanitizers' settings and suppressions: tests/sanitizers. CMAKE_FLAGS adds
# settings, e.g. CMAKE_FLAGS=-DVANTORINE_E2E_SITE_PORT=47900.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DVANTORINE_SANITIZE=address,undefined -DVANTORINE_BENCH=OFF"

# The unit and conformance tests under ThreadSanitizer: the concurrency tests,
# every test of our own threads and the window tests (whose system libraries'
# own synchronisation it cannot see: tests/sanitizers/tsan.supp), and a check
# that it still reports a race of ours. The end-to-end tests don't run here.
tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="$(CMAKE_FLAGS) -DVANTORINE_SANITIZE=thread -DVANTORINE_BENCH=OFF"

# The libFuzzer targets (tests/fuzz), with clang, ASan and UBSan.
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DVANTORINE_FUZZ=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(FUZZ_CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets

# Runs every fuzz target for SECONDS on a copy of its corpus; fails on any
# finding.
SECONDS ?= 60
fuzz-run: fuzz
	tests/fuzz/run-fuzzers build-fuzz $(SECONDS)

bench: build
	$(BUILD)/bench/url_parse

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz

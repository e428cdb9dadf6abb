# Front door of the build: `make test` and `make run`.
BUILD      ?= build
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc)
CTEST_ARGS ?=
# Targets to build (all when empty): a pass that runs only some tests builds only their programs.
BUILD_TARGETS ?=
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test system-test run package bench fuzz format clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS))

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 $(CTEST_ARGS)

# The real-system tests alone, with their output as it comes (see tests/system); a machine that
# cannot boot the container prints why and counts as passed. ARGS="-k lock" picks flows.
system-test: build
	@$(BUILD)/tests/system/system-tests $(ARGS); status=$$?; [ $$status -eq 77 ] || exit $$status

# The Debian package: build/orvane-server_<version>_<arch>.deb
package: build
	@cd $(BUILD) && cpack -G DEB

run: build
	@scripts/run-daemon $(BUILD)

# The libFuzzer harnesses under ASan and UBSan, built with clang in their own tree, each run for
# FUZZ_SECONDS, as many at once as there are CPUs (see fuzz/CMakeLists.txt and scripts/run-fuzzers).
fuzz: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DORV_FUZZ=ON \
		-DORV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every C and C++ file of the repository formatted in place with its .clang-format (CI checks it).
format: deps
	@git ls-files '*.cpp' '*.hpp' '*.c' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)

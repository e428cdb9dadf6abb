# Front door of the build: `make test` and `make run`.
BUILD      ?= build
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps configure build test system-test run package bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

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

clean:
	rm -rf $(BUILD)

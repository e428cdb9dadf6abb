# Front door of the build: `make test` and `make run`.
BUILD      ?= build
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc)

.PHONY: all deps configure build test run package bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The Debian package: build/orvane-server_<version>_<arch>.deb
package: build
	@cd $(BUILD) && cpack -G DEB

run: build
	@scripts/run-daemon $(BUILD)

clean:
	rm -rf $(BUILD)

# The two entry points of the README: `make run` and `make test`.
CACHE ?= $(or $(VELMARIN_CACHE),$(or $(XDG_CACHE_HOME),$(HOME)/.cache)/velmarin)
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?= --help

.PHONY: setup configure build run test bench clean

setup:
	scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_CACHE=$(CACHE) -DVELMARIN_TEST_HOOKS=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/server/velmarin-server $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

clean:
	rm -rf $(BUILD)

# The two entry points of the README: `make run` and `make test`.
CACHE ?= $(or $(VELMARIN_CACHE),$(or $(XDG_CACHE_HOME),$(HOME)/.cache)/velmarin)
BUILD ?= build
JOBS ?= $(shell nproc)
# What a user runs: a practice server on this machine only, over TLS with the certificate its
# deployment issues, over the cache's speech runtime, with its data under the build directory
# (which git ignores).
RUN_DATA ?= $(BUILD)/run-data
ARGS ?= --data-dir $(RUN_DATA) --model-dir $(RUN_DATA)/models --native-dir $(CACHE)/native \
	--bind 127.0.0.1:50443 --admin 127.0.0.1:8444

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

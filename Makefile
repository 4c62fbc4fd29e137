# The two entry points of the README: `make run` and `make test`.
CACHE ?= $(or $(VELMARIN_CACHE),$(or $(XDG_CACHE_HOME),$(HOME)/.cache)/velmarin)
# The tests' build: everything, with the hooks the tests drive.
BUILD ?= build
# What `make run` starts, built as a user runs it: the server alone, without the test hooks, so
# that no VELMARIN_TEST_* variable of the environment reaches it.
RUN_BUILD ?= build-run
JOBS ?= $(shell nproc)
# Tests spend most of their time waiting on servers and sockets, and they hold under load: CTest
# runs four at a time per processor, sixteen at most. At 32 at once on 8 processors a formatting
# test's instruct child failed to start in 2 runs of 6, its own reason unseen then: it had a port
# that anything on the machine could take before it bound it, and its standard error went nowhere.
# It now listens on a Unix socket of its own, and a failed start carries its last lines of standard
# error into the log; the count stays until a run at 32 shows otherwise.
TEST_JOBS ?= $(shell n=$$(( 4 * $(JOBS) )); echo $$(( n < 16 ? n : 16 )))
# What a user runs: a practice server on this machine only, over TLS with the certificate its
# deployment issues, over the cache's speech runtime, with its data in a directory git ignores.
RUN_DATA ?= build/run-data
ARGS ?= --data-dir $(RUN_DATA) --model-dir $(RUN_DATA)/models --native-dir $(CACHE)/native \
	--bind 127.0.0.1:50443 --admin 127.0.0.1:8444

.PHONY: setup configure build run-build run test bench clean sanitize-thread sanitize-address

setup:
	scripts/setup

# Line tables are enough for the backtraces of the tests' build; full debug information made its
# compilers about a fifth slower.
configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_CACHE=$(CACHE) -DVELMARIN_TEST_HOOKS=ON \
		'-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG' '-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG'

# The tests' build makes the benchmarks too, so that one that no longer compiles fails `make test`
# and CI; they are run by hand (bench/README.md).
build: configure
	cmake --build $(BUILD) -j $(JOBS) --target all benchmarks

run-build: setup
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_CACHE=$(CACHE) -DVELMARIN_TEST_HOOKS=OFF
	cmake --build $(RUN_BUILD) -j $(JOBS) --target velmarin-server

run: run-build
	$(RUN_BUILD)/src/server/velmarin-server $(ARGS)

# The test binaries' decodes run at fixed thread counts on processors the suite itself keeps
# busy, where decode threads that sleep at their barriers at once do best: a decode test beside two
# busy loops took 18 s so, 24 s spinning 1,000 times first as the server has its own do (see
# let_compute_threads_sleep), and minutes spinning as long as libgomp's default. Set here, unless
# already set, for the test binaries that bring in OpenMP before the runtime is loaded; the servers
# the tests start inherit it, as an operator's setting.
test: build
	OMP_WAIT_POLICY=$${OMP_WAIT_POLICY:-passive} ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 600

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

clean:
	rm -rf $(BUILD) $(RUN_BUILD)


# Sanitizer runs of the unit and end-to-end tests, each in a build directory of its own; not part of
# `make test`. Only what this project compiles is instrumented: the speech and instruct runtimes,
# SQLCipher, gRPC and the other system libraries are not. Every report lands in
# <build dir>/sanitizer-logs (one file per process, the servers the tests start included), and the
# run fails when a test fails or any report was written. GCC's maybe-uninitialized analysis is
# unreliable on instrumented code (it flags the standard library's regex), so there it warns only.
SANITIZE_CFLAGS = -O1 -g -fno-omit-frame-pointer -Wno-error=maybe-uninitialized
SANITIZE_TIMEOUT ?= 1800
SANITIZE_SUPP = $(CURDIR)/testing/sanitizers
sanitize-thread: BUILD_SAN = build-tsan
sanitize-thread: SAN_FLAGS = -fsanitize=thread
# A program exports its copies of the header code of gRPC, protobuf and the standard library, and
# the uninstrumented libraries would call those (instrumented) copies; under ThreadSanitizer they
# keep their own, so the libraries' work stays as unseen as the rest of it.
sanitize-thread: SAN_EXE_FLAGS = -Wl,--version-script=$(SANITIZE_SUPP)/executable.map
# Every address of a race already reported or suppressed goes on a list that each later race is
# looked up in, one by one; ggml's copies between its threads put thousands there, and a decode then
# crawls. Each race is still reported once by its stacks.
sanitize-thread: SAN_ENV = TSAN_OPTIONS="suppressions=$(SANITIZE_SUPP)/tsan.supp second_deadlock_stack=1 suppress_equal_addresses=0 log_path=$(CURDIR)/build-tsan/sanitizer-logs/tsan"
sanitize-address: BUILD_SAN = build-asan
sanitize-address: SAN_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined
sanitize-address: SAN_ENV = ASAN_OPTIONS="detect_stack_use_after_return=1 check_initialization_order=1 log_path=$(CURDIR)/build-asan/sanitizer-logs/asan" \
	LSAN_OPTIONS="suppressions=$(SANITIZE_SUPP)/lsan.supp print_suppressions=0" \
	UBSAN_OPTIONS="print_stacktrace=1 log_path=$(CURDIR)/build-asan/sanitizer-logs/ubsan"
sanitize-thread sanitize-address: setup
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DVELMARIN_CACHE=$(CACHE) \
		-DVELMARIN_TEST_HOOKS=ON "-DCMAKE_C_FLAGS_SANITIZE=$(SANITIZE_CFLAGS) $(SAN_FLAGS)" \
		"-DCMAKE_CXX_FLAGS_SANITIZE=$(SANITIZE_CFLAGS) $(SAN_FLAGS)" \
		"-DCMAKE_EXE_LINKER_FLAGS_SANITIZE=$(SAN_FLAGS) $(SAN_EXE_FLAGS)" "-DCMAKE_SHARED_LINKER_FLAGS_SANITIZE=$(SAN_FLAGS)"
	cmake --build $(BUILD_SAN) -j $(JOBS)
	rm -rf $(BUILD_SAN)/sanitizer-logs && mkdir -p $(BUILD_SAN)/sanitizer-logs
	status=0; $(SAN_ENV) ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS) \
		--timeout $(SANITIZE_TIMEOUT) $(CTEST_ARGS) || status=$$?; \
	if [ -n "$$(ls -A $(BUILD_SAN)/sanitizer-logs)" ]; then \
		cat $(BUILD_SAN)/sanitizer-logs/*; \
		echo "sanitizer reports: $(BUILD_SAN)/sanitizer-logs" >&2; status=1; fi; \
	exit $$status

# Thin front over cmake and ctest. `make test` works on a fresh machine; when
# tests fail it ends with a short digest of why (scripts/ctest-digest).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# `make run` runs a private network on loopback (three voting authorities,
# four relays and a client, tests/integration/testnet.py --voting) in
# $(BUILD)/run-net until Ctrl-C or SIGTERM;
# `make run-client` runs the daemon alone as a loopback-only client
# (scripts/zubrc.local), ARGS adding arguments.
ARGS ?=
FUZZ_SECONDS ?= 20

.PHONY: all deps configure build test run run-client bench fuzz clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 900 || \
	  { scripts/ctest-digest $(BUILD); exit 1; }

# Only the daemon and the authorities' key tool are built for it, not the
# tests and fuzzers. Each run starts from fresh keys; the helper refuses to
# start beside a live run and empties an earlier run's directory itself.
run: configure
	cmake --build $(BUILD) -j$(JOBS) --target zub zub-gencert
	ZUB_BINARY=$(CURDIR)/$(BUILD)/src/app/main/zub \
	ZUB_GENCERT=$(CURDIR)/$(BUILD)/src/tools/zub-gencert \
	python3 tests/integration/testnet.py --voting $(BUILD)/run-net

run-client: configure
	cmake --build $(BUILD) -j$(JOBS) --target zub
	./$(BUILD)/src/app/main/zub -f scripts/zubrc.local DataDirectory $(CURDIR)/$(BUILD)/run-data $(ARGS)

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZUB_BENCH=ON
	cmake --build build-bench -j$(JOBS)
	scripts/run-benches build-bench

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZUB_FUZZ=ON -DZUB_SANITIZE=ON
	cmake --build build-fuzz -j$(JOBS)
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-* 

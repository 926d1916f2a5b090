# Thin front over cmake and ctest. `make test` works on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# `make run` runs the daemon as a loopback-only client (scripts/zubrc.local)
# until Ctrl-C or SIGTERM; ARGS adds arguments.
ARGS ?=
FUZZ_SECONDS ?= 20

.PHONY: all deps configure build test run bench fuzz clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 900

# Only the daemon is built for it, not the tests and fuzzers.
run: configure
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

# Set-up and the two everyday commands. Both install the Debian packages they need first.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
SHELL := /bin/bash

.PHONY: all deps configure build test demo bench fuzz clean

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANDELLE_SANITIZE=ON -DORVANDELLE_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# After the run, the crash-point figures where a person sees them (ctest shows a passing test's output
# nowhere), then ctest's summary line again so the run still ends with it.
test: build
	@cd $(BUILD) && set -o pipefail && ctest --output-on-failure -j $(JOBS) | tee ctest.log
	@grep -hE '^(crash points|nested crash points|injected errors|short writes|broken variant|power loss|teeth|races:|flow faults:|flow kills:)' \
	  $(BUILD)/Testing/Temporary/LastTest.log || true
	@grep -E '^[0-9]+% tests passed' $(BUILD)/ctest.log

# The demo builds only what it runs: no tests, no benchmarks, no sanitizers.
demo: deps
	@cmake -S . -B $(BUILD)-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANDELLE_TESTS=OFF -DORVANDELLE_BENCHMARKS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)-demo -j $(JOBS)
	@bash scripts/demo.sh $(BUILD)-demo/bin

bench: deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANDELLE_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@bash bench/run.sh $(BUILD)-bench/bin

# Every libFuzzer target for FUZZ_SECONDS (default 60) each; installs clang 16 itself.
fuzz: deps
	@FUZZ_BUILD=$(BUILD)-fuzz bash tests/fuzz/run.bash

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-demo $(BUILD)-fuzz

# Set-up and the everyday commands. Each installs the Debian packages it needs first.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
SHELL := /bin/bash

.PHONY: all deps configure build test prove demo bench fuzz clean

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANDELLE_SANITIZE=ON -DORVANDELLE_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The proofs' figure lines, from the last ctest run's log (ctest shows a passing test's output nowhere).
FIGURES := ^(crash points|nested crash points|injected errors|short writes|broken variant|power loss|teeth|races:|flow faults:|flow kills:)
# When make started: the times printed at the end include the build.
STARTED := $(shell date +%s)

comma := ,
# One ctest run in the build and its report: $(1) which tests (ctest's label options), $(2) the log it
# keeps, $(3) the wall-time line. The proofs' figures and ctest's summary come at the end whether or not
# a test failed; the exit status still says so.
define ctest_run
	@cd $(BUILD) && set -o pipefail; status=0; \
	  ctest --output-on-failure -j $(JOBS) $(1) | tee $(2) || status=$$?; \
	  grep -hE '$(FIGURES)' Testing/Temporary/LastTest.log || true; \
	  grep -E '^[0-9]+% tests passed' $(2); \
	  echo "$(3)"; \
	  exit $$status
endef
# Seconds since make started, as the shell reads it in a recipe.
ELAPSED = $$(( $$(date +%s) - $(STARTED) ))

# make test: every test but the exhaustive proofs (label "prove"): the unit and integration tests under the
# sanitizers, each proof at a fixed, seeded sample, each benchmark once at its smallest size.
test: build
	$(call ctest_run,-LE prove,ctest.log,make test: $(ELAPSED) s wall$(comma) the build included)

# make prove: the exhaustive proofs (every state, every site, every error, every interleaving) against the
# build make test made, then every libFuzzer target for FUZZ_SECONDS (here 10 by default) each.
prove: build
	$(call ctest_run,-L prove,prove.log,the exhaustive proofs: $(ELAPSED) s wall)
	@FUZZ_BUILD=$(BUILD)-fuzz FUZZ_SECONDS=$(or $(FUZZ_SECONDS),10) bash tests/fuzz/run.bash
	@echo "make prove: $(ELAPSED) s wall"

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

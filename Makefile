# The two entry points of the README: `make run` and `make test`. Both install what they need first.
# `make bench` builds the benchmarks (Release, in build-bench) and runs them under a private display.
BUILD ?= build
JOBS ?= $(shell nproc)
# How long `make test` runs each fuzz target.
FUZZ_SECONDS ?= 15
# The program against the bare window: rounds of starts, and seconds at rest shown and hidden in each (the
# script engine's first full collection, about 125 s after start, falls inside 150).
BENCH_PAIRS ?= 8
BENCH_REST_SECONDS ?= 150
# A folder for the pair benchmark's profile of each round (memory by mapping, CPU by thread); none if empty.
BENCH_PROFILE ?=

.PHONY: run test build setup bench

setup:
	bash scripts/setup.sh

build: setup
	bash scripts/build.sh $(BUILD)

run: build
	$(BUILD)/src/host/halvenor

test:
	bash scripts/setup.sh --test
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/test.sh

bench:
	bash scripts/setup.sh --test
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHALVENOR_BENCH=ON -DHALVENOR_TESTS=OFF >/dev/null
	cmake --build build-bench --target halvenor_benchmarks -j$(JOBS)
	bash scripts/with-session.sh bash -c 'for b in build-bench/bench/*_bench; do echo "== $$b"; \
	  case "$$b" in *desktop_pair_bench) set -- --pairs $(BENCH_PAIRS) --rest-seconds $(BENCH_REST_SECONDS) $(if $(BENCH_PROFILE),--profile $(BENCH_PROFILE));; *) set --;; esac; \
	  "$$b" "$$@" || exit 1; done'

# Set-up, build, demo and tests in one place; see README.md.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 600
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build demo check bench fuzz install clean

all: build

deps:
	@sh scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The build lists its tools in $(BUILD_DIR)/tools.txt.
demo: build
	@for bundle in examples/*.bundle; do \
	  for tool in $$(cat $(BUILD_DIR)/tools.txt); do \
	    echo "== $$tool $$bundle"; \
	    $(BUILD_DIR)/bin/$$tool $$bundle || exit 1; \
	  done; \
	done

# Every test, then every test again with the tools and tests built under the
# address and undefined-behaviour sanitizers.
check: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORL_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# Times the tools against SciPy, igraph and networkx on generated bundles, then
# quorl-uniform and quorl against graph-tool at several thread counts on L,
# and writes bench/results.md and its plots; see bench/README.md.
# BENCH_ARGS passes options, such as --sizes S M or --repeat 1. Then the
# throughput of 200 bundles through quorl-batch, into bench/results-batch.md;
# BATCH_BENCH_ARGS passes its options, such as --bundles 50. Then quorl.rank
# from arrays in memory against the SciPy pipeline on M and L, into
# bench/results-python.md; PYTHON_BENCH_ARGS passes its options.
bench: build
	@sh scripts/install-deps.sh bench
	/usr/bin/python3 bench/bench.py --build $(BUILD_DIR) $(BENCH_ARGS)
	/usr/bin/python3 bench/batch_bench.py --build $(BUILD_DIR) $(BATCH_BENCH_ARGS)
	/usr/bin/python3 bench/python_bench.py --build $(BUILD_DIR) $(PYTHON_BENCH_ARGS)

# Fuzzes each target of FUZZ_TARGETS for FUZZ_SECONDS with FUZZ_JOBS processes,
# growing fuzz/corpus/<target>; the logs and the inputs that make a fault are
# written to $(FUZZ_DIR)/fuzz/<target>/ (see fuzz/README.md).
FUZZ_TARGETS ?= reader run
FUZZ_JOBS ?= 1
fuzz: deps
	CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORL_SANITIZE=ON -DQUORL_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix quorl-fuzz-,$(FUZZ_TARGETS))
	sh scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

install: build
	cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR)

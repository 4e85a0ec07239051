# Set-up, build, demo and tests in one place; see README.md.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TOOLS := quorl quorl-uniform-shift quorl-hits-shift quorl-shift quorl-uniform-hits quorl-hits quorl-uniform

.PHONY: all deps build demo check install clean

all: build

deps:
	@sh scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	@for bundle in examples/*.bundle; do \
	  for tool in $(TOOLS); do \
	    echo "== $$tool $$bundle"; \
	    $(BUILD_DIR)/bin/$$tool $$bundle || exit 1; \
	  done; \
	done

check: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD_DIR)

# Front door: `make run` and `make test` install what is missing, configure, build and go.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
export CCACHE_DIR ?= $(HOME)/.cache/wendloper-ccache
# Paths relative to the checkout, so that two clones share cached objects.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: deps run build test test-long bench fuzz clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@scripts/check-exports build/release/bin/wendloper

run: build
	@scripts/run-app build/release/bin/wendloper

test: deps
	@cmake --preset test >/dev/null
	@cmake --build --preset test -j $(JOBS)
	@scripts/check-windows
	@JOBS=$(JOBS) scripts/fuzz-smoke
	@cd build/test && ctest --output-on-failure -j $(JOBS) -LE long

# The cases labelled "long" (whole-lab runs of many minutes under the sanitizers), one at a time.
test-long: deps
	@cmake --preset test >/dev/null
	@cmake --build --preset test -j $(JOBS)
	@cd build/test && ctest --output-on-failure -L long

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@scripts/check-exports build/bench/bin/wendloper
	@status=0; scripts/run-benches build/bench/bench || status=$$?; \
	  scripts/plot-mesh-scale build/bench/bench/mesh_scale.csv; exit $$status

fuzz: deps
	@cmake --preset test >/dev/null
	@cmake --build --preset test --target fuzz_targets -j $(JOBS)
	@echo "fuzz targets are in build/test/fuzz/ (run one with a corpus folder, e.g. build/test/fuzz/<target> -max_total_time=60)"

clean:
	rm -rf build

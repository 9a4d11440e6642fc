# Front door of the project. `make demo` and `make test` set up a fresh
# machine (Debian packages, only where missing), build and run.
PRESET ?= default
BUILD_DIR ?= build
BDL2 := $(BUILD_DIR)/cli/bdl2
EXAMPLE := examples/bindle

.PHONY: all setup configure build demo test bench fuzz fuzz-smoke asan docs package-check abi-check abi-update clean

all: build

setup:
	@scripts/setup.sh

# The presets build the API reference with the rest where Doxygen is found,
# as after the set-up, and put it into the -dev package that the package
# tests check.
configure: setup
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

# The main job: bdl2 on the example bindle; then its overview page as
# headless Chromium shows it.
demo: build
	$(BDL2) --root $(EXAMPLE) list
	$(BDL2) --root $(EXAMPLE) topics 1.1
	$(BDL2) --root $(EXAMPLE) check
	@scripts/screenshot.sh $(EXAMPLE)/index.html $(BUILD_DIR)/demo/overview.png

# Extra ctest options: make test CTEST_ARGS=-j3
test: build
	ctest --preset $(PRESET) $(CTEST_ARGS)

# Table, build/benchmarks/report.json, Node's time and peak memory.
# Extra benchmark options: make bench BENCH_ARGS=--benchmark_filter=Load
bench: build
	@test -x $(BUILD_DIR)/benchmarks/bdl2_bench \
		|| { echo "no benchmarks in $(BUILD_DIR): Google Benchmark (libbenchmark-dev) was not found" >&2; exit 1; }
	benchmarks/run.sh $(BUILD_DIR) $(BENCH_ARGS)

# API reference of the public headers in $(BUILD_DIR)/docs/html; warnings fail.
docs: configure
	cmake --build --preset $(PRESET) --target docs

# Install, host builds, Debian packages (installed and removed again as
# root), API reference: the tests of label package, which make test runs too.
package-check: build
	ctest --preset $(PRESET) -L package $(CTEST_ARGS)

# The library's ABI against cmake/abi/libBdl2CommonCore.abi (libabigail):
# anything but an addition fails. abi-update rewrites the baseline after an
# intended change; commit it with the change.
abi-check: configure
	scripts/abi-check.sh $(BUILD_DIR)

abi-update: configure
	cmake --build --preset $(PRESET) --target abi-update

# libFuzzer targets (clang): five minutes each, or the one-minute CI run.
fuzz: setup
	scripts/fuzz.sh 300

fuzz-smoke: setup
	scripts/fuzz.sh 15

# The whole test suite with AddressSanitizer and UndefinedBehaviorSanitizer.
asan: setup
	scripts/ci-sanitize.sh

clean:
	rm -rf build build-debug build-asan build-fuzz

# Calderix: `make run` starts the studio, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build run test bench check-clang clean

all: build

bootstrap:
	@BUILD_DIR=$(abspath $(BUILD)) scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD) && ./calderix

test: build
	@scripts/run-tests $(BUILD)

# BENCH_FULL=1: the full sizes too (the dense workbook exports beside openpyxl, which take
# most of a full run).
bench: build
	@BENCH_FULL=$(BENCH_FULL) scripts/run-bench $(BUILD)

# Every library, the screens' included, builds with clang too: the Windows build will not be GCC.
check-clang: bootstrap
	@cmake -S . -B $(BUILD)-clang -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)-clang -j $(JOBS) --target core_libraries calderix_ui

clean:
	rm -rf $(BUILD) $(BUILD)-clang

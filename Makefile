# Thin wrapper over CMake: `make example`, `make test`, `make bench`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all example test bench clean

all:
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DDUOPICK_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/release -j $(JOBS)

example: all
	sh examples/run.sh $(BUILD)/release/DUOPICK $(BUILD)/example

test:
	cmake -S . -B $(BUILD)/test -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/test -j $(JOBS)
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS)

bench: all
	sh bench/run.sh $(BUILD)/release/DUOPICK

clean:
	rm -rf $(BUILD)

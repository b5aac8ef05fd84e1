# Thin wrapper over CMake: `make example`, `make test`, `make bench`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps example test bench install clean sanitize fuzz golden

# Installs the missing Debian packages when run as root, else stops with the apt-get line to run.
deps:
	sh scripts/install-deps.sh

all: deps
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DDUOPICK_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/release -j $(JOBS)

example: all
	sh examples/run.sh $(BUILD)/release/DUOPICK $(BUILD)/example

test: deps
	cmake -S . -B $(BUILD)/test -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/test -j $(JOBS)
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS)

# Writes the golden files in tests/golden again from the reference model of tests/fuzz/checks.h
# (never from the tool), after a change to the model or to the example study.
golden: deps
	cmake -S . -B $(BUILD)/test -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/test -j $(JOBS) --target make_golden
	$(BUILD)/test/tests/make_golden examples tests/golden

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer; any report fails the run.
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
sanitize: deps
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 ctest --output-on-failure -j $(JOBS)

# libFuzzer targets (clang) in $(BUILD)/fuzz, each run for FUZZ_SECONDS; FUZZ_JOBS of them at once.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
fuzz: deps
	FUZZ_JOBS=$(FUZZ_JOBS) sh tests/fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

bench: all
	sh bench/run.sh $(BUILD)/release/DUOPICK

# bin/DUOPICK and share/man/man1/DUOPICK.1 under PREFIX (DESTDIR is honoured too).
install: all
	cmake --install $(BUILD)/release --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD)

# Quick start: `make demo`, `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
BUILD_TYPE ?= RelWithDebInfo
CTEST_ARGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps build demo test test-unit test-asan test-tsan bench fuzz format clean

all: build

deps:
	@bash scripts/install-deps

# configure_and_build(dir, extra cmake args)
define configure_and_build
	@cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(2) > $(1).configure.log 2>&1 || (cat $(1).configure.log; exit 1)
	@cmake --build $(1) -j $(JOBS)
endef

build: deps
	$(call configure_and_build,build,)

demo: build
	@cd build && ./qelhost demo

test-unit: build
	@ctest --test-dir build $(CTEST_ARGS)

test-asan: deps
	$(call configure_and_build,build-asan,-DQEL_SANITIZER=address)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir build-asan $(CTEST_ARGS)

test-tsan: deps
	$(call configure_and_build,build-tsan,-DQEL_SANITIZER=thread)
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan $(CTEST_ARGS)

# The whole suite: the ordinary build, then under ASan+UBSan and TSan.
test: test-unit test-asan test-tsan

# Every benchmark, each figure beside its reference; also bench/results.json.
bench: build
	@build/bench/doortavo_bench bench/results.json

# libFuzzer targets, with clang: build-fuzz/fuzz/*_fuzz.
fuzz:
	@bash scripts/install-deps fuzz
	$(call configure_and_build,build-fuzz,-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DQEL_SANITIZER=fuzzer)

format:
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz build*.configure.log

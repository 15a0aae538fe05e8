# Quick start: `make demo`, `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
BUILD_TYPE ?= RelWithDebInfo
CTEST_ARGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps build demo test test-unit test-asan test-tsan bench bench-cards-full fuzz fuzz-run format format-check clean cross test-cross install deb lintian test-system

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

# Every benchmark, each figure beside its reference; also bench/results.json
# (the in-process parts) and bench/results-e2e.jsonl (the end-to-end drivers:
# the bus round with absent doors, a 200-swipe readout, card syncs, one JSON
# object a line).
bench: build
	@build/bench/doortavo_bench bench/results.json
	@rm -f bench/results-e2e.jsonl
	@QEL_BENCH_JSON=$(CURDIR)/bench/results-e2e.jsonl build/bench/bus_round_bench
	@QEL_BENCH_JSON=$(CURDIR)/bench/results-e2e.jsonl build/bench/readout_bench
	@QEL_BENCH_JSON=$(CURDIR)/bench/results-e2e.jsonl build/bench/events_bench
	@QEL_BENCH_JSON=$(CURDIR)/bench/results-e2e.jsonl build/bench/uplink_bench
	@QEL_BENCH_JSON=$(CURDIR)/bench/results-e2e.jsonl build/bench/cards_bench
	@QEL_BENCH_JSON=$(CURDIR)/bench/results-e2e.jsonl build/bench/remote_bench

# The full-size card sync: 2,000 cards for two doors on one line and one door
# on another, about half an hour.
bench-cards-full: build
	@build/bench/cards_bench --full

# libFuzzer targets, with clang: build-fuzz/fuzz/*_fuzz.
fuzz:
	@bash scripts/install-deps fuzz
	$(call configure_and_build,build-fuzz,-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DQEL_SANITIZER=fuzzer)

# Every fuzz target at once for $(SECONDS) seconds, from build-fuzz/, on its
# committed corpus (and the dictionary for the JSON targets). New inputs go to
# build-fuzz/fuzz-run/corpus/<target>/, findings to
# build-fuzz/fuzz-run/found/<target>/, each target's output to
# build-fuzz/fuzz-run/<target>.log; one summary line per target at the end.
# Fails when any target found something or did not end by itself after its
# time (it could not start, or stopped on an input it left no file for).
SECONDS ?= 60
FUZZ_TARGETS = config_fuzz control_line_fuzz device_io_control_fuzz file_cache_fuzz import_fuzz init_setting_fuzz \
	process_fuzz remote_request_fuzz sim_control_fuzz sim_fuzz
FUZZ_JSON_TARGETS = config_fuzz control_line_fuzz device_io_control_fuzz import_fuzz init_setting_fuzz \
	remote_request_fuzz
fuzz-run: fuzz
	@cd build-fuzz && rm -rf fuzz-run/found fuzz-run/*.exit && for t in $(FUZZ_TARGETS); do \
		mkdir -p fuzz-run/corpus/$$t fuzz-run/found/$$t; \
		dict=""; case " $(FUZZ_JSON_TARGETS) " in *" $$t "*) dict=-dict=../fuzz/json.dict;; esac; \
		( ./fuzz/$$t -max_total_time=$(SECONDS) -timeout=10 -print_final_stats=1 $$dict \
			-artifact_prefix=fuzz-run/found/$$t/ fuzz-run/corpus/$$t ../fuzz/corpus/$$t > fuzz-run/$$t.log 2>&1; \
			echo $$? > fuzz-run/$$t.exit ) & \
	done; wait; \
	status=0; for t in $(FUZZ_TARGETS); do \
		code=$$(cat fuzz-run/$$t.exit); \
		execs=$$(sed -n 's/^stat::number_of_executed_units: *//p' fuzz-run/$$t.log); \
		cov=$$(grep -o 'cov: [0-9]* ft: [0-9]*' fuzz-run/$$t.log | tail -n 1); \
		found=$$(ls fuzz-run/found/$$t | paste -sd ' '); \
		if [ -n "$$found" ]; then what="found: $$found"; status=1; \
		elif [ "$$code" != 0 ]; then what="exit status $$code, see build-fuzz/fuzz-run/$$t.log"; status=1; \
		else what="nothing found"; fi; \
		printf '%-24s executions %10s  %s  %s\n' $$t "$${execs:-?}" "$${cov:-cov: ? ft: ?}" "$$what"; \
	done; exit $$status

# Cross builds for the site unit: `make cross ARCH=arm64|armhf` builds into
# build-$(ARCH)/, `make test-cross ARCH=...` runs the suite there under
# qemu-user (for armhf, also that only 64-bit time functions are called).
ARCH ?=
TOOLCHAIN_arm64 := cmake/toolchain-aarch64-linux-gnu.cmake
TOOLCHAIN_armhf := cmake/toolchain-arm-linux-gnueabihf.cmake

cross:
	@[ -n "$(TOOLCHAIN_$(ARCH))" ] || { echo "make cross: ARCH must be arm64 or armhf" >&2; exit 2; }
	@bash scripts/install-deps cross $(ARCH)
	$(call configure_and_build,build-$(ARCH),-DCMAKE_TOOLCHAIN_FILE=$(TOOLCHAIN_$(ARCH)))

test-cross: cross
	@ctest --test-dir build-$(ARCH) $(CTEST_ARGS)
	@if [ "$(ARCH)" = armhf ]; then bash scripts/check-time64 build-armhf; fi

# `make install PREFIX=/usr DESTDIR=/tmp/stage`.
PREFIX ?= /usr/local
DESTDIR ?=
install: build
	@DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# Debian packages (debian/, debhelper) in build/packages/ (or
# build-$(ARCH)/packages/ for ARCH=arm64|armhf, a cross build) with their
# .changes and .buildinfo; each architecture's CMake folder
# (build-deb-ARCH/) is kept between builds. `make lintian` checks them.
DEB_HOST = $(if $(ARCH),$(ARCH),$(shell dpkg --print-architecture))
DEB_OUT = $(CURDIR)/$(if $(ARCH),build-$(ARCH),build)/packages
DEB_VERSION = $(shell awk -F'[()]' 'NR == 1 {print $$2}' debian/changelog)
DEB_CHANGES = $(DEB_OUT)/doortavo_$(DEB_VERSION)_$(DEB_HOST)
deb:
	@[ -z "$(ARCH)" ] || [ -n "$(TOOLCHAIN_$(ARCH))" ] || { echo "make deb: ARCH must be arm64 or armhf" >&2; exit 2; }
	@bash scripts/install-deps deb
	@[ -z "$(ARCH)" ] || bash scripts/install-deps cross $(ARCH)
	@mkdir -p $(DEB_OUT)
	@dh_clean
	@DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" QEL_DEB_DESTDIR=$(DEB_OUT) \
		dpkg-buildpackage -b -us -uc -nc $(if $(ARCH),-a $(ARCH)) \
		--changes-option=-u$(DEB_OUT) --buildinfo-option=-u$(DEB_OUT) \
		--changes-file=$(DEB_CHANGES).changes --buildinfo-file=$(DEB_CHANGES).buildinfo
	@dh_clean
	@ls $(DEB_OUT)

# The native packages under systemd in a Debian bookworm container
# (systemd-nspawn, as root): upgraded from the previous version, restarted by
# hand and by the watchdog, reloaded, refused, removed and purged; beside it
# the source built from its declared Build-Depends alone. The tree (made once
# with debootstrap) and the previous version's packages are kept in
# /var/cache/qelhost-system-test.
test-system:
	@bash scripts/install-deps system
	@$(MAKE) deb ARCH=
	@QEL_SYSTEM_TEST_JOBS=$(JOBS) bash tests/system/system_test.sh build/packages

lintian:
	@lintian --fail-on error,warning --info $(DEB_CHANGES).changes

# Every tracked .h and .cpp in the repository's .clang-format style:
# `make format` rewrites them, `make format-check` (CI) names each that is not.
format:
	@bash scripts/install-deps format
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

format-check:
	@bash scripts/install-deps format
	@git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build build-asan build-tsan build-fuzz build-arm64 build-armhf build-deb-* build*.configure.log
	@dh_clean 2>/dev/null || true

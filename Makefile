# The two commands a user needs are `make run` and `make test`.
BUILD_DIR := build
BENCH_DIR := build-bench
ASAN_DIR := build-asan
TSAN_DIR := build-tsan
FUZZ_DIR := build-fuzz
WINDOWS_DIR := build-windows
JOBS := $(shell nproc)
# The build says what it builds, without a line for each folder it enters.
MAKEFLAGS += --no-print-directory
# Every fuzz target is fuzz/NAME_fuzz.cpp, as the build finds them.
FUZZ_TARGETS := $(sort $(basename $(notdir $(wildcard fuzz/*_fuzz.cpp))))
FUZZ_SECONDS ?= 20
# A sanitizer report fails the run.
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: deps deps-package deps-test deps-bench deps-check check build build-tests run install package test test-plain test-asan \
  test-tsan test-fuzz test-windows windows package-windows fuzz bench bench-windows clean

# What each target needs, and no more: `make run` installs nothing that only
# the tests or the benchmarks use.
deps:
	@scripts/install-deps run
deps-package:
	@scripts/install-deps package
deps-test:
	@scripts/install-deps test
deps-bench:
	@scripts/install-deps bench

deps-check:
	@scripts/install-deps check

# The program alone.
build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DWICKERLANE_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target wickerlane

run: build
	@$(BUILD_DIR)/wickerlane

# Into $(DESTDIR)$(PREFIX): /usr/local by default.
PREFIX ?= /usr/local
install: build
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target wickerlane wickerlane_man_page wickerlane_icons
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR)

# A .deb for Debian 12 (installed under /usr), in build-package/.
PACKAGE_DIR := build-package
package: deps-package
	@cmake -S . -B $(PACKAGE_DIR) -DCMAKE_BUILD_TYPE=Release -DWICKERLANE_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	@cmake --build $(PACKAGE_DIR) -j$(JOBS)
	@cd $(PACKAGE_DIR) && cpack -G DEB >/dev/null && ls $(CURDIR)/$(PACKAGE_DIR)/*.deb

build-tests: deps-test
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DWICKERLANE_BUILD_TESTS=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS)

# The unit tests alone (the test program's, from src/ and tests/*_test.cpp):
# no end-to-end, package, sanitizer, fuzz or wine run.
check: deps-check
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DWICKERLANE_BUILD_TESTS=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target wickerlane_tests
	@cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS) --timeout 300 -L '^(unit|concurrent)$$'

# The suite, then the suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the concurrent tests under ThreadSanitizer, and every fuzz target for a while.
test: test-plain test-asan test-tsan test-fuzz test-windows
	@echo "make test: all passed"

test-plain: build-tests package
	@cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS) --timeout 300

test-asan: deps-test
	@cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DWICKERLANE_SANITIZE=address,undefined >/dev/null
	@cmake --build $(ASAN_DIR) -j$(JOBS)
	@cd $(ASAN_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j$(JOBS) --timeout 600

test-tsan: deps-test
	@cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DWICKERLANE_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_DIR) -j$(JOBS) --target wickerlane_tests
	@cd $(TSAN_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j$(JOBS) --timeout 600 -L concurrent

$(FUZZ_DIR)/.configured: CMakeLists.txt
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DWICKERLANE_BUILD_TESTS=OFF -DWICKERLANE_BUILD_FUZZ=ON >/dev/null
	@touch $@

# Each target from its seed corpus (copied, so the repository is not
# changed), for FUZZ_SECONDS; `make fuzz` runs them longer and keeps what
# they find in build-fuzz/corpus.
test-fuzz: deps-test $(FUZZ_DIR)/.configured
	@cmake --build $(FUZZ_DIR) -j$(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	  rm -rf $(FUZZ_DIR)/run/$$t && mkdir -p $(FUZZ_DIR)/run/$$t && cp fuzz/corpus/$$t/* $(FUZZ_DIR)/run/$$t/ && \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s" && \
	  $(SANITIZER_ENV) $(FUZZ_DIR)/$$t -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/run/$$t 2>$(FUZZ_DIR)/$$t.log; \
	  status=$$?; grep -E '^stat::number_of_executed_units' $(FUZZ_DIR)/$$t.log; \
	  if [ $$status -ne 0 ]; then tail -50 $(FUZZ_DIR)/$$t.log; exit 1; fi; \
	done

# The Windows program, cross-built with mingw-w64 from Debian's sources of
# its libraries (prepared once under build-windows/third_party).
windows: deps-test
	@scripts/windows-third-party $(WINDOWS_DIR)/third_party
	@cmake -S . -B $(WINDOWS_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DWICKERLANE_LINUX_TEST_DRIVER=$(CURDIR)/$(BUILD_DIR)/wickerlane_wine_tests >/dev/null
	@cmake --build $(WINDOWS_DIR) -j$(JOBS)

# Its tests under wine: the Windows test program, and wickerlane.exe end to
# end, driven by a Linux test built in build/.
test-windows: build-tests package-windows
	@cd $(WINDOWS_DIR) && ctest --output-on-failure --timeout 1200

# For Windows users: a zip (the two programs, the licences and a short guide)
# and a per-user installer.
package-windows: windows
	@scripts/package-windows $(WINDOWS_DIR)

fuzz:
	@$(MAKE) --no-print-directory test-fuzz FUZZ_SECONDS=600

bench: deps-bench
	@cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DWICKERLANE_BUILD_TESTS=OFF -DWICKERLANE_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j$(JOBS)
	@$(BENCH_DIR)/wickerlane_bench
	@tests/in-private-network /usr/bin/python3 bench/local_server_bench.py $(BENCH_DIR)
	@tests/in-private-network /usr/bin/python3 bench/resource_bench.py $(BENCH_DIR)
	@tests/in-private-network /usr/bin/python3 bench/forged_flood_bench.py $(BENCH_DIR)
	@GARBLED=1 tests/in-private-network /usr/bin/python3 bench/forged_flood_bench.py $(BENCH_DIR)
	@$(MAKE) --no-print-directory bench-windows

# The Windows program's figures under wine, in a namespace and wineserver of
# their own.
bench-windows: windows
	@tests/wine/make-prefix $(WINDOWS_DIR)/wineprefix
	@tests/wine/run-in-wine $(WINDOWS_DIR)/wineprefix /usr/bin/python3 bench/windows_bench.py $(WINDOWS_DIR)

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(WINDOWS_DIR) $(PACKAGE_DIR)

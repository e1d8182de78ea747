# The commands a user types. See README.md.
JOBS ?= $(shell nproc)

.PHONY: deps build-release build-test build-release-test build-arm64 build-tsan run test test-release test-arm64 \
        test-tsan bench clean

deps:
	@bash scripts/install-deps.sh

build-release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTM_BUILD_TESTS=OFF -DTM_BUILD_BENCH=ON
	cmake --build build/release -j $(JOBS)

build-test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTM_SANITIZE=ON -DTM_BUILD_TESTS=ON
	cmake --build build/test -j $(JOBS)

# The tests optimised: what the optimiser sees (and warns about) differs.
# The benchmarks are built too, so a change that breaks one fails here.
build-release-test: deps
	cmake -S . -B build/release-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DTM_BUILD_TESTS=ON -DTM_BUILD_BENCH=ON
	cmake --build build/release-test -j $(JOBS)

run: build-release
	@if [ -x build/release/tm-server/tm-server ]; then \
	  exec build/release/tm-server/tm-server $(ARGS); \
	else \
	  echo "tm-server was not built (see the build output above)."; exit 1; \
	fi

# The sanitizer suite, then the same suite optimised.
test: build-test
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-release

test-release: build-release-test
	cd build/release-test && ctest --output-on-failure -j $(JOBS)

# The optimised build with the tests, cross-built for arm64 and run under
# qemu-user. It installs the cross compiler, qemu and the arm64 libraries
# (adding dpkg's arm64 architecture), so it is a step of its own.
build-arm64: deps
	@bash scripts/install-arm64-deps.sh
	cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DTM_BUILD_TESTS=ON
	cmake --build build/arm64 -j $(JOBS)

test-arm64: build-arm64
	cd build/arm64 && ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the tests of the concurrent code: the framework's
# transport and pools, the datastore's workers, the client's connection
# pool, the notifier's service and the sync daemon (the programs these
# tests start are built with it too).
TSAN_TESTS = tm-http-tests tm-datastore-tests tm-client-tests tm-notify-tests tm-sync-tests
empty :=
space := $(empty) $(empty)
build-tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTM_TSAN=ON -DTM_BUILD_TESTS=ON
	cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)

# Reports go to files (one per process, the programs the tests start
# included), so that none is lost in a child's output: any file fails the run.
test-tsan: build-tsan
	rm -rf build/tsan/reports && mkdir -p build/tsan/reports
	cd build/tsan && status=0; \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$(CURDIR)/build/tsan/reports/tsan \
	  ctest --output-on-failure -j $(JOBS) -L '^($(subst $(space),|,$(TSAN_TESTS)))$$' || status=1; \
	  if ls reports/tsan.* >/dev/null 2>&1; then cat reports/tsan.*; echo "ThreadSanitizer reported the above"; status=1; fi; \
	  exit $$status

bench: build-release
	@bash scripts/install-bench-deps.sh
	@bash bench/run.sh build/release

clean:
	rm -rf build

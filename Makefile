# The commands a user types. See README.md.
JOBS ?= $(shell nproc)

.PHONY: deps build-release build-test build-release-test build-arm64 run test test-release test-arm64 bench clean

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

bench: build-release
	@bash scripts/install-bench-deps.sh
	@bash bench/run.sh build/release

clean:
	rm -rf build

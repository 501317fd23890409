# Two entry points for people: `make demo` (the tour of every library over its
# simulated medium) and `make test` (every test). Both install what they need.
JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-asan
FUZZ      ?= build-fuzz
TSAN      ?= build-tsan
FUZZ_SECONDS ?= 20
CMAKE_GEN := -G Ninja

.PHONY: setup build demo test asan-test tsan-test fuzz-smoke bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKF_WERROR=ON -DSKF_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@bash scripts/tour.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

asan-test: setup
	@cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSKF_SANITIZE=ON -DSKF_BENCH=OFF -DSKF_WERROR=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# The tests that drive one library from several threads, under ThreadSanitizer.
# Only their executables are built (skf_thread_tests() in the test directories).
TSAN_TESTS := Concurrent|Threads|FromThreads
tsan-test: setup
	@cmake -S . -B $(TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKF_TSAN=ON -DSKF_BENCH=OFF -DSKF_WERROR=ON >/dev/null
	@bash scripts/check-thread-tests.sh $(TSAN) '$(TSAN_TESTS)'
	@cmake --build $(TSAN) -j $(JOBS) --target thread_tests
	@cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 900 -R '$(TSAN_TESTS)'

fuzz-smoke: setup
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKF_FUZZ=ON -DSKF_BENCH=OFF -DSKF_WERROR=ON >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) --target fuzzers
	@bash scripts/fuzz-smoke.sh $(FUZZ) $(FUZZ_SECONDS)

bench: build
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZ)

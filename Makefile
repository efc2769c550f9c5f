# The two commands of the README: `make demo` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_ASAN ?= build-asan
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build build-asan demo test test-plain test-asan bench bench-apply bench-slow package format clean

all: build

deps:
	@bash tools/install-deps.sh

$(BUILD)/Makefile: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

$(BUILD_ASAN)/Makefile: CMakeLists.txt | deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DREPLIDEX_SANITIZE=ON -DREPLIDEX_BUILD_BENCH=OFF

build: deps $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(BUILD_ASAN)/Makefile
	cmake --build $(BUILD_ASAN) -j $(JOBS)

demo: build
	$(BUILD)/apps/replidex/replidex demo

# The suite runs twice: a plain build and one under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test: test-plain test-asan

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan: build-asan
	cd $(BUILD_ASAN) && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# A replication run next to a hand-written client (smaller runs: N=10000 SERVER_N=2000).
bench-apply: build
	$(BUILD)/bench/bench_apply $(if $(N),--n=$(N)) $(if $(SERVER_N),--server-n=$(SERVER_N))

# The same over a slow link: SLOW_N mixed lines (10000) through a proxy that
# delays each direction by DELAY_MS (15, a 30 ms round trip); SLOW_PULL=1
# carries them from the remote database instead of to it.
bench-slow: build
	$(BUILD)/bench/bench_apply --n=0 --server-n=0 --slow-n=$(or $(SLOW_N),10000) --delay-ms=$(or $(DELAY_MS),15) \
	  $(if $(SLOW_PULL),--slow-pull)

# The Debian package (CPack): $(BUILD)/replidex_<version>_<arch>.deb
package: build
	cmake --build $(BUILD) --target package

# Formats the C++ sources in place with .clang-format (clang-format 14).
# README.md quotes examples/embed/main.cpp byte for byte: copy it there again
# when formatting changed it (tests/packaging/readme_test.sh checks).
CLANG_FORMAT ?= clang-format-14
FORMAT_DIRS = src include providers apps tests bench examples tools
format:
	find $(FORMAT_DIRS) \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 $(CLANG_FORMAT) -i --style=file

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)

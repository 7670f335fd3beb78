# Front door: `make` builds, `make check` runs every test.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages each step needs, as "command-or-file:package" pairs.
BUILD_TOOLS = g++:g++ cmake:cmake make:make /usr/include/gtest/gtest.h:libgtest-dev
TEST_TOOLS = /usr/lib/python3/dist-packages/pytest:python3-pytest gzip:gzip \
	bzip2:bzip2 compress:ncompress strip:binutils xz:xz-utils zstd:zstd \
	setpriv:util-linux script:bsdutils strace:strace /usr/sbin/locale-gen:locales \
	groff:groff-base lz4:lz4 lzip:lzip

# The fuzz targets: clang's libFuzzer for the parsers, AFL++ for the whole
# archiver.
FUZZ_TOOLS = clang++:clang afl-fuzz:afl++ afl-clang-fast++:afl++ \
	/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-14-dev \
	unshare:util-linux setpriv:util-linux
# Seconds each fuzz target runs, and how many run at once.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
AFL_BUILD_ENV = AFL_QUIET=1 AFL_USE_ASAN=1 AFL_USE_UBSAN=1 \
	AFL_LLVM_DENYLIST=$(CURDIR)/tests/fuzz/afl/driver.denylist

.PHONY: all build check sanitize fuzz install clean build-tools test-tools fuzz-tools

all: build

build: build-tools
	cmake -S . -B build
	cmake --build build -j $(JOBS)

check: build test-tools
	cd build && ctest --output-on-failure -j $(JOBS)

sanitize: build-tools test-tools
	cmake -S . -B build-sanitize -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure -j $(JOBS)

fuzz: build-tools fuzz-tools
	cmake -S . -B build-fuzz -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS)
	$(AFL_BUILD_ENV) cmake -S . -B build-afl -DCMAKE_CXX_COMPILER=afl-clang-fast++ \
		-DCMAKE_CXX_FLAGS=-Wno-format-security
	$(AFL_BUILD_ENV) cmake --build build-afl -j $(JOBS) --target stowa_driver
	./tests/fuzz/run-fuzzers --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS) build-fuzz build-afl

install: build
	cmake --install build --prefix "$(PREFIX)"

clean:
	rm -rf build build-sanitize build-fuzz build-afl

build-tools:
	@./.ci/ensure-packages $(BUILD_TOOLS)

test-tools:
	@./.ci/ensure-packages $(TEST_TOOLS)

fuzz-tools:
	@./.ci/ensure-packages $(FUZZ_TOOLS)

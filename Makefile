# Front door: `make` builds, `make check` runs every test.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages each step needs, as "command-or-file:package" pairs.
BUILD_TOOLS = g++:g++ cmake:cmake make:make /usr/include/gtest/gtest.h:libgtest-dev
TEST_TOOLS = /usr/lib/python3/dist-packages/pytest:python3-pytest gzip:gzip \
	bzip2:bzip2 compress:ncompress strip:binutils xz:xz-utils zstd:zstd \
	setpriv:util-linux script:bsdutils strace:strace /usr/sbin/locale-gen:locales \
	lz4:lz4 lzip:lzip

.PHONY: all build check sanitize install clean build-tools test-tools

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

install: build
	cmake --install build --prefix "$(PREFIX)"

clean:
	rm -rf build build-sanitize

build-tools:
	@./.ci/ensure-packages $(BUILD_TOOLS)

test-tools:
	@./.ci/ensure-packages $(TEST_TOOLS)

# Front door: `make` builds, `make check` runs every test.
PREFIX ?= /usr/local
# Where the programs look for message catalogues; empty: PREFIX/share/locale.
LOCALEDIR ?=
BUILD_TREE ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages each step needs, as "command-or-file:package" pairs.
BUILD_TOOLS = g++:g++ cmake:cmake make:make /usr/include/gtest/gtest.h:libgtest-dev
TEST_TOOLS = /usr/lib/python3/dist-packages/pytest:python3-pytest gzip:gzip \
	bzip2:bzip2 compress:ncompress strip:binutils xz:xz-utils zstd:zstd \
	setpriv:util-linux script:bsdutils strace:strace /usr/sbin/locale-gen:locales \
	groff:groff-base

.PHONY: all build check sanitize install uninstall clean build-tools test-tools

all: build

build: build-tools
	cmake -S . -B $(BUILD_TREE) -DCMAKE_INSTALL_PREFIX="$(PREFIX)" -DLOCALEDIR="$(LOCALEDIR)"
	cmake --build $(BUILD_TREE) -j $(JOBS)

check: build test-tools
	cd $(BUILD_TREE) && ctest --output-on-failure -j $(JOBS)

sanitize: build-tools test-tools
	cmake -S . -B build-sanitize -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure -j $(JOBS)

# Both honour DESTDIR; uninstall removes exactly what the last install from
# this build tree listed in its install_manifest.txt.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_TREE) --prefix "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" cmake --build $(BUILD_TREE) --target uninstall

clean:
	rm -rf $(BUILD_TREE) build-sanitize

build-tools:
	@./.ci/ensure-packages $(BUILD_TOOLS)

test-tools:
	@./.ci/ensure-packages $(TEST_TOOLS)

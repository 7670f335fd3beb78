# Front door: `make` builds, `make check` runs every test.
PREFIX ?= /usr/local
# Where the programs look for message catalogues; empty: PREFIX/share/locale.
LOCALEDIR ?=
BUILD_TREE ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages each step needs, as "command-or-file:package" pairs.
BUILD_TOOLS = g++:g++ cmake:cmake make:make /usr/include/gtest/gtest.h:libgtest-dev \
	/usr/include/sys/acl.h:libacl1-dev \
	/usr/include/zlib.h:zlib1g-dev /usr/include/zstd.h:libzstd-dev \
	/usr/include/lzma.h:liblzma-dev /usr/include/bzlib.h:libbz2-dev \
	/usr/include/lz4frame.h:liblz4-dev /usr/include/libdeflate.h:libdeflate-dev \
	/usr/include/isa-l/igzip_lib.h:libisal-dev
TEST_TOOLS = /usr/lib/python3/dist-packages/pytest:python3-pytest gzip:gzip \
	bzip2:bzip2 compress:ncompress strip:binutils xz:xz-utils zstd:zstd \
	setpriv:util-linux script:bsdutils strace:strace /usr/sbin/locale-gen:locales \
	groff:groff-base xgettext:gettext msgfmt:gettext lz4:lz4 lzip:lzip \
	lzma:xz-utils lzop:lzop clang-format:clang-format
# Measuring sticks of bench/codec_bench.py only (compressors, not archivers).
BENCH_TOOLS = pigz:pigz libdeflate-gzip:libdeflate-tools taskset:util-linux zstd:zstd lz4:lz4
# What `make pot' needs.
POT_TOOLS = xgettext:gettext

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

.PHONY: all build check check-slow sanitize fuzz bench install uninstall pot clean build-tools test-tools \
	fuzz-tools pot-tools

all: build

build: build-tools
	cmake -S . -B $(BUILD_TREE) -DCMAKE_INSTALL_PREFIX="$(PREFIX)" -DLOCALEDIR="$(LOCALEDIR)"
	cmake --build $(BUILD_TREE) -j $(JOBS)

check: build test-tools
	cd $(BUILD_TREE) && ctest --output-on-failure -j $(JOBS)

# The long runs of trials (random kills and the like), which `make check'
# leaves out: the tests marked slow.
check-slow: build test-tools
	cd tests/cli && BUILD_DIR=$(CURDIR)/$(BUILD_TREE) SOURCE_DIR=$(CURDIR) LC_ALL=C \
		PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider -m slow .

sanitize: build-tools test-tools
	cmake -S . -B build-sanitize -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure -j $(JOBS)

# The codecs' worker threads under the thread sanitizer.
tsan: build-tools test-tools
	cmake -S . -B build-tsan -DTSAN=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS) --target codec_test
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ./tests/unit/codec_test

fuzz: build-tools fuzz-tools
	cmake -S . -B build-fuzz -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS)
	$(AFL_BUILD_ENV) cmake -S . -B build-afl -DCMAKE_CXX_COMPILER=afl-clang-fast++ \
		-DCMAKE_CXX_FLAGS=-Wno-format-security
	$(AFL_BUILD_ENV) cmake --build build-afl -j $(JOBS) --target stowa_driver
	./tests/fuzz/run-fuzzers --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS) build-fuzz build-afl

# The speed goals against floor programs built in the same run (a few minutes).
bench: build
	/usr/bin/python3 bench/goals_bench.py --build build

# Compressed archives through the built-in codecs against their floors.
bench-codecs: build bench-tools
	/usr/bin/python3 bench/codec_bench.py --build $(BUILD_TREE)

# Both honour DESTDIR; uninstall removes exactly what the last install from
# this build tree listed in its install_manifest.txt.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_TREE) --prefix "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" cmake --build $(BUILD_TREE) --target uninstall

# Message catalogue templates for translators: po/stowa.pot for the archiver,
# po/shelvix.pot for the installer and the tester.  Besides _() and N_(),
# these routines take a message to translate, and the action words of the
# failure reports are translated on their own ("%s: Cannot %s").
POT_DIR ?= po
# (A keyword's comment may hold neither commas nor quotes.)
ACTION_NOTE = "the ACTION of NAME: Cannot ACTION (the system call that failed)"
XGETTEXT_FLAGS = --from-code=UTF-8 --language=C++ --add-comments=TRANSLATORS: \
	--msgid-bugs-address=shelvix-bugs@example.org --package-version=1.0 \
	--keyword=_ --keyword=N_ --keyword=translate --keyword=quotation_mark:1 \
	--keyword=report_syntax_error:1 --keyword=report_cannot:2 \
	--keyword=report_read_at:2 --keyword=report_seek_to:2 \
	--keyword='failure_error:1,$(ACTION_NOTE)' --keyword='failure_warning:1,$(ACTION_NOTE)' \
	--keyword='failure_fatal:1,$(ACTION_NOTE)' --keyword='filter_fatal:1,$(ACTION_NOTE)' \
	--keyword='confirm_action:1,"asked as ACTION NAME?"'
SUPPORT_MESSAGES = $(sort $(wildcard support/*.cpp support/*.h))
STOWA_MESSAGES = $(sort $(wildcard archiver/*/*.cpp archiver/*/*.h)) $(SUPPORT_MESSAGES)
SHELVIX_MESSAGES = $(sort $(wildcard installer/*.cpp installer/*.h tester/*.cpp tester/*.h)) \
	$(SUPPORT_MESSAGES)

pot: pot-tools
	mkdir -p $(POT_DIR)
	xgettext $(XGETTEXT_FLAGS) --package-name=stowa -o $(POT_DIR)/stowa.pot $(STOWA_MESSAGES)
	xgettext $(XGETTEXT_FLAGS) --package-name=shelvix -o $(POT_DIR)/shelvix.pot $(SHELVIX_MESSAGES)

clean:
	rm -rf $(BUILD_TREE) build-sanitize build-tsan build-fuzz build-afl

build-tools:
	@./.ci/ensure-packages $(BUILD_TOOLS)

test-tools:
	@./.ci/ensure-packages $(TEST_TOOLS)

pot-tools:
	@./.ci/ensure-packages $(POT_TOOLS)

bench-tools:
	@./.ci/ensure-packages $(BENCH_TOOLS)

fuzz-tools:
	@./.ci/ensure-packages $(FUZZ_TOOLS)

/*
 * Checks the version block, the usage exit, the locale set-up and the code point output by
 * comparing exact text. The version block is captured in a memory stream inside the test process.
 * The other tests run their code through run_child and compare the captured output with the
 * expected text in the parent. Code in a child reports what it finds by printing it, so a wrong
 * result shows up as extra or different output.
 */
#include "support/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/error.h"
#include "tests/unit/child_run.h"

namespace {

std::string version_text(const char *command, const char *package) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  print_version_block(stream, command, package, "1.2", "A. Author");
  // open_memstream brings text and size up to date only on a flush or close, so the stream is
  // closed before they are read. The buffer then belongs to the caller and is freed once copied.
  fclose(stream);
  std::string result(text, size);
  free(text);
  return result;
}

TEST(print_version_block, lays_out_the_lines) {
  const std::string tail = std::string("Written by A. Author.\n\n") +
                           version_copyright_line + "\n" +
                           version_warranty_text;
  EXPECT_EQ(version_text("install", "shelvix"),
            "install (shelvix) 1.2\n" + tail);
  EXPECT_EQ(version_text("test", "VORIX shelvix"),
            "test (VORIX shelvix) 1.2\n" + tail);
  // A null command drops the parentheses too: the package name itself starts the line.
  EXPECT_EQ(version_text(nullptr, "shelvix"), "shelvix 1.2\n" + tail);
  // The warranty paragraph is two lines, the last one ending the text.
  std::string warranty = version_warranty_text;
  ASSERT_FALSE(warranty.empty());
  EXPECT_EQ(warranty.back(), '\n');
  EXPECT_EQ(std::count(warranty.begin(), warranty.end(), '\n'), 2);
}

TEST(print_version_block, prints_a_replaced_copyright_line) {
  // The line is a process-wide pointer, so it is put back before the check and later tests see the
  // old text.
  const char *saved = version_copyright_line;
  version_copyright_line = "Copyright X";
  std::string text = version_text("install", "shelvix");
  version_copyright_line = saved;
  EXPECT_NE(text.find("\n\nCopyright X\n"), std::string::npos) << text;
}

void print_help(FILE *stream) { fputs("Usage: prog [OPTION]...\n", stream); }

// A non-zero status gives only the hint, on stderr; status 0 gives only the help text, on stdout.
// Each row checks both streams, so text sent to the wrong one fails.
TEST(usage_exit, hint_for_errors_help_for_success) {
  struct row {
    int status;
    std::string out, err;
  } rows[] = {
      {2, "", "Try `prog --help' for more information.\n"},
      {1, "", "Try `prog --help' for more information.\n"},
      {0, "Usage: prog [OPTION]...\n", ""},
  };
  for (const row &expected : rows) {
    child_result r = run_child([&] {
      diag_program_name = "prog";
      usage_exit(expected.status, print_help);
    });
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(r.err, expected.err);
  }
}

TEST(set_up_locale, binds_the_domain_and_translates_to_the_key) {
  child_result r = run_child([] {
    setenv("LC_ALL", "C", 1);
    set_up_locale(TEXT_DOMAIN_SHELVIX);
    // A non-zero errno is planted first, so that translate changing it would print 0 in the last
    // field.
    errno = ERANGE;
    const char *key = "memory exhausted";
    const char *text = translate(key);
    // A null second argument only queries the binding. The pointer comparison asks for the key
    // itself back, not an equal copy.
    printf("%s|%s|%d|%d", textdomain(nullptr),
           bindtextdomain(TEXT_DOMAIN_SHELVIX, nullptr), text == key,
           errno == ERANGE);
  });
  // The directory is the one configured for the build (LOCALEDIR).
  EXPECT_EQ(r.out, std::string("shelvix|") + LOCALE_DIRECTORY + "|1|1");
  EXPECT_EQ(LOCALE_DIRECTORY[0], '/');
}

// emit_code_point keeps its converter for the whole process, so every
// case runs in a child of its own.
struct code_point_case {
  const char *locale;
  unsigned int code_point;
  std::string expected;  // bytes handed over, or "FAIL <errno>"
};

// The callbacks return different values, 7 here and 9 on failure, so the test can tell that
// emit_code_point passes on the result of the callback it ran.
int record_bytes(const char *bytes, size_t count, void *) {
  fwrite(bytes, 1, count, stdout);
  return 7;
}

// The number printed is the code point in decimal, so 0xA9 gives "FAIL 169"; errno is checked
// separately in the test.
int record_failure(unsigned int code_point, void *) {
  printf("FAIL %u", code_point);
  return 9;
}

// The UTF-8 rows sit on both sides of each length change, from one byte up to six. For 0xA9, the
// bits above the low six are 2, giving 0xC2, and the low six are 0x29, giving 0xA9.
const code_point_case code_point_cases[] = {
    {"C.UTF-8", 0x41, "A"},
    {"C.UTF-8", 0x7F, "\x7f"},
    {"C.UTF-8", 0x80, "\xc2\x80"},
    {"C.UTF-8", 0xA9, "\xc2\xa9"},
    {"C.UTF-8", 0x7FF, "\xdf\xbf"},
    {"C.UTF-8", 0x800, "\xe0\xa0\x80"},
    {"C.UTF-8", 0xFFFF, "\xef\xbf\xbf"},
    {"C.UTF-8", 0x10000, "\xf0\x90\x80\x80"},
    {"C.UTF-8", 0x1FFFFF, "\xf7\xbf\xbf\xbf"},
    {"C.UTF-8", 0x200000, "\xf8\x88\x80\x80\x80"},
    {"C.UTF-8", 0x3FFFFFF, "\xfb\xbf\xbf\xbf\xbf"},
    {"C.UTF-8", 0x4000000, "\xfc\x84\x80\x80\x80\x80"},
    {"C.UTF-8", 0x7FFFFFFF, "\xfd\xbf\xbf\xbf\xbf\xbf"},
    {"C.UTF-8", 0x80000000, "FAIL 2147483648"},
    // The C locale's set is ASCII: letters convert, the copyright sign
    // does not.
    {"C", 0x41, "A"},
    {"C", 0xA9, "FAIL 169"},
};

TEST(emit_code_point, encodes_or_converts_or_fails) {
  for (const code_point_case &row : code_point_cases) {
    child_result r = run_child([&] {
      if (setlocale(LC_ALL, row.locale) == nullptr) {
        fputs("SKIP", stdout);
        return;
      }
      // Cleared so that an EILSEQ seen afterwards must come from the call.
      errno = 0;
      int result = emit_code_point(row.code_point, record_bytes,
                                   record_failure, nullptr);
      bool failed = std::string(row.expected).rfind("FAIL", 0) == 0;
      // These words join the captured bytes, which makes the comparison in the parent fail.
      if (result != (failed ? 9 : 7)) fputs(" WRONG RESULT", stdout);
      if (failed && errno != EILSEQ) fputs(" WRONG ERRNO", stdout);
    });
    if (r.out == "SKIP") {  // locale missing on this machine
      printf("locale %s missing, case skipped\n", row.locale);
      continue;
    }
    EXPECT_EQ(r.out, row.expected) << row.locale << " " << row.code_point;
  }
}

TEST(emit_code_point, stdout_callbacks_write_sign_or_fallback) {
  struct row {
    const char *locale;
    std::string expected;
  } rows[] = {{"C.UTF-8", "\xc2\xa9"}, {"C", "(C)"}};
  for (const row &expected : rows) {
    child_result r = run_child([&] {
      if (setlocale(LC_ALL, expected.locale) == nullptr) {
        fputs("SKIP", stdout);
        return;
      }
      // Handed through as the callbacks' last argument, a non-const void pointer, hence a writable
      // array and not a string literal.
      char fallback[] = "(C)";
      int result = emit_code_point(0xA9, emit_bytes_to_stdout,
                                   emit_fallback_to_stdout, fallback);
      if (result != 0) fputs(" WRONG RESULT", stdout);
    });
    if (r.out == "SKIP") {
      printf("locale %s missing, case skipped\n", expected.locale);
      continue;
    }
    EXPECT_EQ(r.out, expected.expected) << expected.locale;
  }
}

}  // namespace

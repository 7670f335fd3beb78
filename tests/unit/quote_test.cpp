#include "support/quote.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <fstream>
#include <libintl.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "tests/unit/case_name.h"
#include "tests/unit/child_run.h"
#include "tests/unit/temp_dir.h"

namespace {

constexpr size_t UNKNOWN = QUOTE_LENGTH_UNKNOWN;

struct quote_case {
  std::string input;  // may hold zero bytes; length is std::string's
  quoting_style style;
  const char *colon;  // non-null: add ':' to the always-quoted set
  std::string expected;
};

// The result is built from the reported count, not up to a terminator, so zero bytes in a literal
// row's output take part in the comparison. The count has to stay below 512, because quote_into
// reports the full length even when it stores less.
std::string quoted(const std::string &input, quoting_style style,
                   bool with_colon) {
  quote_options options;
  options.style = style;
  if (with_colon) set_quote_char(&options, ':', 1);
  char buffer[512];
  size_t needed = quote_into(buffer, sizeof buffer, input.data(),
                             input.size(), &options);
  EXPECT_LT(needed, sizeof buffer);
  return std::string(buffer, needed);
}

// Every row is run in the C locale, where no catalogue translates the
// quotation marks.
const quote_case c_locale_cases[] = {
    {"a b", QS_SHELL, nullptr, "'a b'"},
    {"it's", QS_SHELL, nullptr, "'it'\\''s'"},
    {"it's", QS_SHELL_ALWAYS, nullptr, "'it'\\''s'"},
    {"\t", QS_ESCAPE, nullptr, "\\t"},
    {"a:b", QS_ESCAPE, ":", "a\\:b"},
    {"a:b", QS_LITERAL, ":", "a:b"},  // no escapes, so the set is unused
    {"x\"y", QS_C, nullptr, "\"x\\\"y\""},
    {"ab", QS_LOCALE, nullptr, "`ab'"},
    {"ab", QS_CLOCALE, nullptr, "\"ab\""},
    // Empty arguments.
    {"", QS_LITERAL, nullptr, ""},
    {"", QS_SHELL, nullptr, ""},
    {"", QS_ESCAPE, nullptr, ""},
    {"", QS_SHELL_ALWAYS, nullptr, "''"},
    {"", QS_C, nullptr, "\"\""},
    // Shell: safe names unchanged, one special byte quotes the whole.
    {"abc-1.2/x_y+z%,=:{}]", QS_SHELL, nullptr, "abc-1.2/x_y+z%,=:{}]"},
    {"name with", QS_SHELL, nullptr, "'name with'"},
    {"~home", QS_SHELL, nullptr, "'~home'"},
    {"a~b", QS_SHELL, nullptr, "a~b"},
    {"#x", QS_SHELL, nullptr, "'#x'"},
    {"x#", QS_SHELL, nullptr, "x#"},
    {"a$b", QS_SHELL, nullptr, "'a$b'"},
    {"a*", QS_SHELL, nullptr, "'a*'"},
    {"what?", QS_SHELL, nullptr, "'what?'"},
    {"a\\b", QS_SHELL, nullptr, "'a\\b'"},
    {"a\nb", QS_SHELL, nullptr, "'a\nb'"},
    {"a\001b", QS_SHELL, nullptr, "a\001b"},  // no escapes in shell style
    // C style trigraphs: only "??" plus one of !'()-/<=> is broken up.
    {"?\?(", QS_C, nullptr, "\"?\\?(\""},
    {"a?\?", QS_C, nullptr, "\"a?\?\""},
    {"?\?x", QS_C, nullptr, "\"?\?x\""},
    {"?\?=?\?/", QS_C, nullptr, "\"?\\?=?\\?/\""},
    {"?\?(", QS_ESCAPE, nullptr, "?\?("},
    // Escapes.
    {"\001", QS_ESCAPE, nullptr, "\\001"},
    {"\a\b\f\v\n\r\t\\", QS_ESCAPE, nullptr, "\\a\\b\\f\\v\\n\\r\\t\\\\"},
    {"\a\b\f\v", QS_LITERAL, nullptr, "\a\b\f\v"},
    {std::string("a\0b", 3), QS_ESCAPE, nullptr, "a\\000b"},
    {std::string("a\0b", 3), QS_LITERAL, nullptr, std::string("a\0b", 3)},
    {"\177\377", QS_ESCAPE, nullptr, "\\177\\377"},
    {"\377", QS_LITERAL, nullptr, "\377"},
    {"a@b", QS_ESCAPE, nullptr, "a@b"},
    {"a\\b", QS_ESCAPE, nullptr, "a\\\\b"},
    {"a b'\"", QS_ESCAPE, nullptr, "a b'\""},
    // The closing mark inside the name gets a backslash.
    {"it's", QS_LOCALE, nullptr, "`it\\'s'"},
    {"x\"y", QS_CLOCALE, nullptr, "\"x\\\"y\""},
    {"a`b", QS_LOCALE, nullptr, "`a`b'"},
    {"\t", QS_LOCALE, nullptr, "`\\t'"},
    // Bytes in the always-quoted set are escaped, but not escape output.
    {"a:\001", QS_C, ":", "\"a\\:\\001\""},
};

class quote_in_c_locale : public testing::TestWithParam<quote_case> {
 protected:
  // The locale decides which bytes are printable and which marks QS_LOCALE uses, so it is fixed
  // before each row. In the C locale byte \377 is not printable and escape style spells it out in
  // octal.
  void SetUp() override { setlocale(LC_ALL, "C"); }
};

TEST_P(quote_in_c_locale, gives_exact_bytes) {
  const quote_case &row = GetParam();
  // Only whether colon is null is looked at here; the character added to the set is the fixed ':'
  // in quoted().
  EXPECT_EQ(quoted(row.input, row.style, row.colon != nullptr), row.expected);
}

INSTANTIATE_TEST_SUITE_P(table, quote_in_c_locale,
                         testing::ValuesIn(c_locale_cases),
                         [](const testing::TestParamInfo<quote_case> &info) {
                           // Googletest wants unique names made of letters, digits and
                           // underscores, while the inputs hold quotes, control bytes and repeats.
                           // The row's index and a label of style and input therefore go through
                           // case_name.
                           return case_name(info.index,
                                            std::string(quoting_style_names[info.param.style]) +
                                                "_" + info.param.input);
                         });

TEST(quote_into, cuts_at_buffer_size_without_terminator_and_counts_all) {
  setlocale(LC_ALL, "C");
  quote_options options;
  options.style = QS_C;
  // Two bytes more than the size passed below, so that a write past the limit would show as a lost
  // 'Z'.
  char buffer[6];
  memset(buffer, 'Z', sizeof buffer);
  // Full result: "abc\tdef" in double quotes, 10 bytes.
  size_t needed = quote_into(buffer, 4, "abc\tdef", UNKNOWN, &options);
  EXPECT_EQ(needed, 10u);
  // The four bytes allowed are the opening quote and abc. Neither a closing quote nor a terminator
  // is squeezed in, and the return value still counts all ten.
  EXPECT_EQ(std::string(buffer, 6), "\"abcZZ");
  // With size 0 nothing is stored, so a null buffer is allowed and the call just measures.
  EXPECT_EQ(quote_into(nullptr, 0, "abc\tdef", UNKNOWN, &options), 10u);
}

TEST(quote_into, terminates_when_room_and_stops_at_zero_when_unknown) {
  setlocale(LC_ALL, "C");
  quote_options options;
  options.style = QS_SHELL_ALWAYS;
  char buffer[8];
  memset(buffer, 'Z', sizeof buffer);
  // With the length unknown, the zero after "ab" ends the argument and "cd" is never quoted. The
  // four bytes of 'ab' leave room in eight, so a terminator follows and the next check can read a
  // C string.
  EXPECT_EQ(quote_into(buffer, sizeof buffer, "ab\0cd", UNKNOWN, &options), 4u);
  EXPECT_STREQ(buffer, "'ab'");
  // Exactly as long as the buffer: stored, no room for the terminator.
  memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(quote_into(buffer, 4, "ab", UNKNOWN, &options), 4u);
  // The fifth byte is still 'Z': a result that exactly fills the size given gets no terminator, so
  // callers must go by the count.
  EXPECT_EQ(std::string(buffer, 5), "'ab'Z");
}

TEST(quote_into, known_length_ignores_bytes_beyond_it) {
  setlocale(LC_ALL, "C");
  quote_options options;
  options.style = QS_C;
  char buffer[32];
  // The trigraph would be completed by a byte past the argument.
  size_t n = quote_into(buffer, sizeof buffer, "?\?(", 2, &options);
  // With length 2 the '(' is outside the argument, so the two question marks stand alone and are
  // not broken up. With all three bytes the same style inserts a backslash between them.
  EXPECT_EQ(std::string(buffer, n), "\"?\?\"");
  // The closing quote is compared within the argument only.
  options.style = QS_ESCAPE;
  // Length 1 stops before the tab, which would otherwise appear as \t in the result.
  n = quote_into(buffer, sizeof buffer, "a\tb", 1, &options);
  EXPECT_EQ(std::string(buffer, n), "a");
}

struct utf8_case {
  std::string input;
  quoting_style style;
  std::string expected;
};

// A complete printable character is copied whole even by the escaping styles, while bytes that
// form none are escaped one by one. So x\xe2\x82, which lacks its third byte, ends in two octal
// escapes, \342\202.
const utf8_case utf8_cases[] = {
    {"caf\xc3\xa9", QS_ESCAPE, "caf\xc3\xa9"},  // printable two-byte char
    {"caf\xc3\xa9", QS_C, "\"caf\xc3\xa9\""},
    {"caf\xc3\xa9", QS_SHELL, "caf\xc3\xa9"},
    {"\xe2\x82\xac", QS_ESCAPE, "\xe2\x82\xac"},  // three-byte euro sign
    {"a\xff" "b", QS_ESCAPE, "a\\377b"},        // invalid byte
    {"a\xff" "b", QS_LITERAL, "a\xff" "b"},
    {"\xc3", QS_ESCAPE, "\\303"},                // cut at the end
    {"x\xe2\x82", QS_ESCAPE, "x\\342\\202"},     // incomplete to the end
    {"\xc2\x85", QS_ESCAPE, "\\302\\205"},       // a C1 control: unprintable
    {"\xc2\x85", QS_SHELL, "\xc2\x85"},          // multibyte, copied
    {"a\001", QS_ESCAPE, "a\\001"},
};

class quote_in_utf8_locale : public testing::TestWithParam<utf8_case> {
 protected:
  void SetUp() override {
    // A failed setlocale returns null and leaves the locale as it was, so the second name can be
    // tried. Skipping in SetUp keeps the test body from running in the wrong locale.
    if (setlocale(LC_ALL, "C.UTF-8") == nullptr &&
        setlocale(LC_ALL, "en_US.UTF-8") == nullptr)
      GTEST_SKIP() << "no UTF-8 locale on this machine";
  }
  // The locale is process-wide; without this step a UTF-8 locale would carry over into whatever
  // test runs next.
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_P(quote_in_utf8_locale, gives_exact_bytes) {
  const utf8_case &row = GetParam();
  EXPECT_EQ(quoted(row.input, row.style, false), row.expected);
}

INSTANTIATE_TEST_SUITE_P(table, quote_in_utf8_locale,
                         testing::ValuesIn(utf8_cases),
                         [](const testing::TestParamInfo<utf8_case> &info) {
                           return case_name(info.index,
                                            std::string(quoting_style_names[info.param.style]) +
                                                "_" + info.param.input);
                         });

// Each slot number has storage of its own, and the returned pointer refers to it. The first result
// is read only after slots 1 and 3 have been filled, so storage shared between slots would show up
// here.
TEST(quote_slots, two_slots_stay_intact_and_long_names_grow_a_slot) {
  setlocale(LC_ALL, "C");
  std::string long_name(1000, 'n');
  // The tab becomes two characters, so slot 0 has to hold 1002 of them plus a terminator.
  long_name += "\t";
  const char *first = quote_name_style(0, QS_ESCAPE, long_name.c_str());
  const char *second = quote_name_style(1, QS_C, "b\\c");
  const char *third = quote_name_style(3, QS_SHELL, "d e");
  EXPECT_EQ(std::string(first), std::string(1000, 'n') + "\\t");
  EXPECT_STREQ(second, "\"b\\\\c\"");
  EXPECT_STREQ(third, "'d e'");
  // Reusing slot 0 with a short name after a long one.
  EXPECT_STREQ(quote_name_style(0, QS_ESCAPE, "x:"), "x:");
  // Refilling slot 0 must not disturb slot 1. The pointer first is not read again, since its slot
  // now holds another name.
  EXPECT_STREQ(second, "\"b\\\\c\"");
}

TEST(quote_defaults, colon_and_default_style) {
  setlocale(LC_ALL, "C");
  // The later expectations assume a literal default, so the test stops here if something has
  // already changed it.
  ASSERT_EQ(get_quote_style(nullptr), QS_LITERAL);
  EXPECT_STREQ(quote_colon("a:b\\"), "a:b\\");
  EXPECT_STREQ(quote_name("a b"), "a b");
  // A null options pointer addresses the shared defaults, which quote_name and quote_colon then
  // follow without being told a style.
  set_default_quote_style(nullptr, QS_ESCAPE);
  // Two rules meet here: the colon is escaped because quote_colon adds it to the set, and the
  // backslash because escape style doubles it.
  EXPECT_STREQ(quote_colon("a:b\\"), "a\\:b\\\\");
  EXPECT_STREQ(quote_name("a:b"), "a:b");  // colon only for quote_colon
  EXPECT_STREQ(quote_with_char("a=b", '='), "a\\=b");
  // The locale helpers bring their own style: the default is still escape, yet the marks appear.
  EXPECT_STREQ(quote_locale("it's"), "`it\\'s'");
  EXPECT_STREQ(quote_locale_n(2, "x y"), "`x y'");
  // Later tests in this process share the default and would otherwise see escape style.
  set_default_quote_style(nullptr, QS_LITERAL);
}

// set_quote_char returns the previous state of the character, so the first call gives 0 and the
// repeated one 1.
TEST(quote_options, set_char_reports_previous_and_copy_is_independent) {
  quote_options options;
  EXPECT_EQ(set_quote_char(&options, '\xff', 1), 0);
  EXPECT_EQ(set_quote_char(&options, '\xff', 1), 1);
  // The set is a bit array of 32-bit words. Character 255 falls in word 255 / 32 = 7 at bit 255 %
  // 32 = 31, which is 0x80000000. The index must come from the unsigned value, as '\xff' is
  // negative where char is signed.
  EXPECT_EQ(options.quote_these_too[7], 0x80000000u);
  quote_options *copy = copy_quote_options(&options);
  EXPECT_EQ(set_quote_char(&options, '\xff', 0), 1);
  EXPECT_EQ(options.quote_these_too[7], 0u);
  // The copy was taken while the bit was set and keeps it after the original is cleared. It
  // belongs to the caller, who releases it with free.
  EXPECT_EQ(copy->quote_these_too[7], 0x80000000u);
  free(copy);
}

TEST(quote_errno, is_left_as_found) {
  errno = ERANGE;
  // Each \001 becomes four characters, 2400 in all, so the call has real work to do in which errno
  // could change.
  std::string long_name(600, '\001');
  quote_name_style(4, QS_ESCAPE, long_name.c_str());
  quote_colon("a");
  EXPECT_EQ(errno, ERANGE);
}

// Names and values are parallel arrays indexed by the enumerator. A style inserted in the middle
// has to go into both at the same place.
TEST(quote_style_names, match_the_enumerators) {
  const char *expected[] = {"literal", "shell", "shell-always", "c",
                            "escape", "locale", "clocale"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_STREQ(quoting_style_names[i], expected[i]);
    EXPECT_EQ(quoting_style_values[i], static_cast<quoting_style>(i));
  }
  // The null entry after the last name lets a search over the names stop without knowing their
  // number.
  EXPECT_EQ(quoting_style_names[7], nullptr);
}

// A message catalogue in the binary layout the platform reads: magic,
// revision, count, the two tables of (length, offset) pairs, no hash table,
// then the zero-terminated texts. ENTRIES must be sorted by original.
std::string build_catalogue(
    const std::vector<std::pair<std::string, std::string>> &entries) {
  std::string out;
  auto put32 = [&out](uint32_t v) {
    // Writes the low byte first whatever the host's byte order.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  uint32_t n = static_cast<uint32_t>(entries.size());
  // The tables follow the seven 32-bit header words, 28 bytes, and take 8 bytes per entry. Three
  // entries put the originals at 28, the translations at 52 and the texts at 76.
  uint32_t originals = 28, translations = originals + 8 * n;
  uint32_t text_at = translations + 8 * n;
  std::string texts;
  std::vector<std::pair<uint32_t, uint32_t>> original_refs, translation_refs;
  for (const auto &entry : entries) {
    // Lengths leave out the final zero, but the zero is stored, so the next offset has moved on by
    // length plus one. All originals come before the first translation, and the second loop
    // continues from the same running offset.
    original_refs.push_back({entry.first.size(), text_at + texts.size()});
    texts += entry.first + '\0';
  }
  for (const auto &entry : entries) {
    translation_refs.push_back({entry.second.size(), text_at + texts.size()});
    texts += entry.second + '\0';
  }
  put32(0x950412de);
  put32(0);
  put32(n);
  put32(originals);
  put32(translations);
  put32(0);
  put32(text_at);
  for (auto ref : original_refs) put32(ref.first), put32(ref.second);
  for (auto ref : translation_refs) put32(ref.first), put32(ref.second);
  return out + texts;
}

struct translated_case {
  std::string input;
  quoting_style style;
  std::string expected;
};

// With a catalogue that translates the marks to the typographic quotes.
const translated_case translated_cases[] = {
    {"ab", QS_LOCALE, "\xe2\x80\x98" "ab\xe2\x80\x99"},
    {"ab", QS_CLOCALE, "\xe2\x80\x98" "ab\xe2\x80\x99"},
    // The apostrophe no longer closes the quotation: no backslash.
    {"it's", QS_LOCALE, "\xe2\x80\x98" "it's\xe2\x80\x99"},
    // The translated closing mark inside the name gets one.
    {"it\xe2\x80\x99s", QS_LOCALE,
     "\xe2\x80\x98" "it\\\xe2\x80\x99s\xe2\x80\x99"},
    {"a\tb", QS_CLOCALE, "\xe2\x80\x98" "a\\tb\xe2\x80\x99"},
};

class quote_locale_marks : public temp_dir_fixture {};

TEST_F(quote_locale_marks, come_from_the_catalogue) {
  const std::string &root = dir;
  child_result r = run_child([&] {
    unsetenv("LANGUAGE");
    const char *name = setlocale(LC_ALL, "C.UTF-8");
    if (name == nullptr) name = setlocale(LC_ALL, "en_US.UTF-8");
    if (name == nullptr) {
      fputs("SKIP", stdout);
      return;
    }
    std::string catalogue_dir = root + "/" + name;
    mkdir(catalogue_dir.c_str(), 0755);
    catalogue_dir += "/LC_MESSAGES";
    mkdir(catalogue_dir.c_str(), 0755);
    std::ofstream(catalogue_dir + "/qtest.mo", std::ios::binary)
        << build_catalogue({{"", "Content-Type: text/plain; charset=UTF-8\n"},
                            {"'", "\xe2\x80\x99"},
                            {"`", "\xe2\x80\x98"}});
    bindtextdomain("qtest", root.c_str());
    textdomain("qtest");
    for (const translated_case &row : translated_cases) {
      quote_options options;
      options.style = row.style;
      char buffer[64];
      size_t n = quote_into(buffer, sizeof buffer, row.input.c_str(),
                            QUOTE_LENGTH_UNKNOWN, &options);
      std::string got(buffer, n < sizeof buffer ? n : sizeof buffer);
      if (got != row.expected)
        printf("input %s: got %s, expected %s\n", row.input.c_str(),
               got.c_str(), row.expected.c_str());
    }
    printf("done");
  });
  if (r.out == "SKIP") GTEST_SKIP() << "no UTF-8 locale on this machine";
  EXPECT_EQ(r.out, "done");
}

}  // namespace

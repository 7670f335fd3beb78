/*
 * Checks what the error routines, the allocators that end the program on failure and finish_stdout
 * print, and with which status they exit. Each scenario that prints or may exit runs through
 * run_child, and the child's status and captured output are compared with the expected text. The
 * child also keeps changes to globals such as diag_program_name, error_one_per_line and the hooks
 * away from the next case. Where a call must not come back, the child prints "returned" after it,
 * a line that would then spoil the comparison.
 */
#include "support/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "support/quote.h"
#include "tests/unit/child_run.h"

namespace {

// Taken from strerror at run time, so the expected lines do not depend on the wording of the C
// library in use.
std::string system_text(int errnum) { return strerror(errnum); }

void print_custom_prefix() { fputs("[custom] ", stderr); }

// status and errnum are the first two arguments of error. A zero status means that error returns,
// so only those rows expect the "returned" line; a zero errnum means that no system text follows
// the message.
struct error_case {
  const char *what;
  int status;
  int errnum;
  bool custom_prefix;
  int expected_status;
  std::string expected_err;
};

TEST(error, formats_one_line_and_exits_only_with_a_status) {
  const error_case cases[] = {
      {"plain", 0, 0, false, 0, "prog: value 42 of x\nreturned\n"},
      {"system text, exits", 2, ENOENT, false, 2,
       "prog: value 42 of x: " + system_text(ENOENT) + "\n"},
      {"system text, returns", 0, EACCES, false, 0,
       "prog: value 42 of x: " + system_text(EACCES) + "\nreturned\n"},
      {"custom prefix", 1, 0, true, 1, "[custom] value 42 of x\n"},
  };
  for (const error_case &row : cases) {
    child_result r = run_child([&] {
      diag_program_name = "prog";
      // The function replaces the whole prefix, colon and blank included: the line becomes
      // "[custom] value 42 of x" without "prog: ".
      if (row.custom_prefix) error_print_progname = print_custom_prefix;
      error(row.status, row.errnum, "value %d of %s", 42, "x");
      fputs("returned\n", stderr);
    });
    EXPECT_EQ(r.status, row.expected_status) << row.what;
    EXPECT_EQ(r.err, row.expected_err) << row.what;
    EXPECT_EQ(r.out, "") << row.what;
  }
}

TEST(error, flushes_buffered_standard_output_first) {
  // r.out is expected to hold the lines of both streams in the order of the calls. Unless each
  // routine flushes standard output first, the buffered "first line" would land behind the message
  // that follows it.
  child_result r = run_child(
      [] {
        diag_program_name = "prog";
        // Standard output is a file here, so fully buffered.
        fputs("first line\n", stdout);
        error(0, 0, "problem");
        fputs("second line\n", stdout);
        error_at_line(0, 0, "f.txt", 3, "late");
      },
      "", true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "first line\nprog: problem\nsecond line\nprog:f.txt:3: late\n");
}

TEST(error, counts_messages) {
  child_result r = run_child([] {
    diag_program_name = "p";
    // Only the difference is printed, so the starting value does not matter. Both routines add to
    // the same counter, and the system text of the second message does not count as a message of
    // its own.
    unsigned int before = error_message_count;
    error(0, 0, "one");
    error_at_line(0, EIO, "f", 1, "two");
    printf("%u", error_message_count - before);
  });
  EXPECT_EQ(r.out, "2");
  EXPECT_EQ(r.err, "p: one\np:f:1: two: " + system_text(EIO) + "\n");
}

struct at_line_call {
  const char *file;
  unsigned int line;
};

TEST(error_at_line, one_per_line_suppresses_repeats_only) {
  // An array of its own cannot share its address with the literals "a.c", so this call is dropped
  // only if the names are compared by their text.
  static char same_text_other_pointer[] = "a.c";
  // A call is compared with the one before it, not with all earlier ones: {"a.c", 2} is printed
  // again after {"b.c", 2}. Without a file name the line number is left out as well.
  const at_line_call calls[] = {
      {"a.c", 1},
      {"a.c", 1},                     // same pointer and line: dropped
      {same_text_other_pointer, 1},   // same text and line: dropped
      {"a.c", 2},                     // new line
      {"b.c", 2},                     // new file
      {"a.c", 2},                     // differs from the last one
      {nullptr, 2},
      {nullptr, 2},                   // same (null) pointer: dropped
  };
  // With the flag off all 8 calls print; with it on, the 3 repeats are dropped and 5 lines remain.
  for (int flag : {0, 1}) {
    child_result r = run_child([&] {
      diag_program_name = "prog";
      error_one_per_line = flag;
      for (const at_line_call &call : calls)
        error_at_line(0, 0, call.file, call.line, "m");
    });
    std::string expected =
        flag ? "prog:a.c:1: m\nprog:a.c:2: m\nprog:b.c:2: m\nprog:a.c:2: m\n"
               "prog: m\n"
             : "prog:a.c:1: m\nprog:a.c:1: m\nprog:a.c:1: m\nprog:a.c:2: m\n"
               "prog:b.c:2: m\nprog:a.c:2: m\nprog: m\nprog: m\n";
    EXPECT_EQ(r.err, expected) << "error_one_per_line=" << flag;
  }
}

TEST(error_at_line, exits_with_status_and_adds_system_text) {
  child_result r = run_child([] {
    diag_program_name = "prog";
    error_at_line(3, ENOSPC, "in", 7, "bad %s", "x");
    fputs("returned\n", stderr);
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "prog:in:7: bad x: " + system_text(ENOSPC) + "\n");
}

// Allocation routines: failure paths end the program with one line.
struct exhaustion_case {
  const char *what;
  void (*allocate)();
};

// More than an allocator can supply, and times 4 it no longer fits a size_t, which is what the
// calloc_or_die row needs. volatile keeps the compiler from judging the request at compile time.
volatile size_t huge_size = SIZE_MAX / 2;
// Keeps the compiler from dropping a new/delete pair it can see whole.
char *volatile kept_block;

const exhaustion_case exhaustion_cases[] = {
    {"alloc_or_die", [] { alloc_or_die(huge_size); }},
    {"realloc_or_die",
     [] { realloc_or_die(alloc_or_die(16), huge_size); }},
    {"calloc_or_die overflow", [] { calloc_or_die(huge_size, 4); }},
    {"operator new", [] { kept_block = new char[huge_size]; }},
    {"memory_exhausted", [] { memory_exhausted(); }},
};

TEST(memory_exhausted, ends_with_message_and_status_1) {
  for (const exhaustion_case &row : exhaustion_cases) {
    // The row that calls memory_exhausted directly requests no memory, so it can run under a
    // sanitizer too.
    if (running_sanitized() && strcmp(row.what, "memory_exhausted") != 0)
      continue;  // the sanitizer's allocator aborts on huge requests
    child_result r = run_child([&] {
      diag_program_name = "prog";
      row.allocate();
      fputs("returned\n", stderr);
    });
    EXPECT_EQ(r.status, 1) << row.what;
    EXPECT_EQ(r.err, "prog: memory exhausted\n") << row.what;
  }
}

TEST(memory_exhausted, under_an_address_space_limit) {
  if (running_sanitized()) GTEST_SKIP() << "shadow memory needs the space";
  for (bool use_new : {false, true}) {
    child_result r = run_child([&] {
      diag_program_name = "prog";
      // The limit is 256 MiB and is set inside the child, so the test process keeps its own. The
      // loop asks for 4096 blocks of 1 MiB, 4 GiB in all, and must therefore fail before it ends.
      struct rlimit limit = {256u << 20, 256u << 20};
      setrlimit(RLIMIT_AS, &limit);
      std::vector<void *> kept;
      // Room for all pointers is reserved up front, so push_back never allocates and the failure
      // comes from the allocator under test.
      kept.reserve(4096);
      for (int i = 0; i < 4096; ++i) {
        void *block = use_new ? static_cast<void *>(new char[1 << 20])
                              : alloc_or_die(1 << 20);
        memset(block, 1, 1 << 20);
        kept.push_back(block);
      }
      fputs("4 GiB fitted under 256 MiB\n", stderr);
    });
    EXPECT_EQ(r.status, 1) << (use_new ? "new" : "alloc_or_die");
    EXPECT_EQ(r.err, "prog: memory exhausted\n");
  }
}

void announcing_hook() { fputs("hook ran\n", stderr); }

// Prints the same as announcing_hook if the nested call skips the hook and goes straight to the
// message and the exit. If it ran the hook again, "hook ran" would repeat without end.
void exhausting_hook() {
  fputs("hook ran\n", stderr);
  memory_exhausted();  // a hook that runs out itself must not recurse
}

TEST(memory_exhausted, runs_the_hook_once_before_the_message) {
  for (void (*hook)() : {announcing_hook, exhausting_hook}) {
    child_result r = run_child([&] {
      diag_program_name = "prog";
      memory_exhausted_hook = hook;
      memory_exhausted();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hook ran\nprog: memory exhausted\n");
  }
}

TEST(allocation, succeeds_with_usable_blocks) {
  char *copy = strdup_or_die("text");
  EXPECT_STREQ(copy, "text");
  char *part = strndup_or_die("abcdef", 3);
  EXPECT_STREQ(part, "abc");
  // The limit of 10 exceeds the string, so copying has to stop at its NUL.
  char *whole = strndup_or_die("ab", 10);
  EXPECT_STREQ(whole, "ab");
  int *zeros = static_cast<int *>(calloc_or_die(8, sizeof(int)));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(zeros[i], 0);
  // Size 0 keeps a valid block rather than freeing it.
  void *empty = alloc_or_die(0);
  EXPECT_NE(empty, nullptr);
  // copy now belongs to realloc_or_die and must not be used or freed again; the same holds for
  // part below. That is why the calls to free name shrunk and grown instead.
  void *shrunk = realloc_or_die(copy, 0);
  EXPECT_NE(shrunk, nullptr);
  char *grown = static_cast<char *>(realloc_or_die(part, 100));
  EXPECT_STREQ(grown, "abc");
  free(whole);
  free(zeros);
  free(empty);
  free(shrunk);
  free(grown);
}

// finish_stdout runs at exit; each case sets up standard output, writes,
// and lets the child end through exit.
struct finish_case {
  const char *what;
  void (*prepare)();
  // Null leaves the name out of the message; otherwise it appears between the program name and
  // "write error", quoted in the given style.
  const char *file_name;
  quoting_style style;
  int expected_status;
  std::string expected_err;
};

// /dev/full can be opened but refuses every write with ENOSPC. Putting it under descriptor 1
// leaves the stdio stream stdout as it is, so the error shows when its buffer is flushed.
void stdout_on_dev_full() {
  int fd = open("/dev/full", O_WRONLY);
  dup2(fd, 1);
  close(fd);
}

// Short enough to stay in a buffered stream, so on a full device the failure comes with the flush
// at exit.
void write_some() { fputs("some output\n", stdout); }

// A failed flush still has its errno and gives the system text, while an earlier failure leaves
// only the stream's error indicator and gives a bare "write error". Where nothing was written,
// even a closed descriptor must not count as an error.
const finish_case finish_cases[] = {
    {"pending output on a full device",
     [] { stdout_on_dev_full(); write_some(); }, nullptr, QS_LITERAL, 1,
     "prog: write error: " + system_text(ENOSPC) + "\n"},
    {"named output, literal style",
     [] { stdout_on_dev_full(); write_some(); }, "out:put", QS_LITERAL, 1,
     "prog: out:put: write error: " + system_text(ENOSPC) + "\n"},
    {"named output, escape style escapes the colon",
     [] { stdout_on_dev_full(); write_some(); }, "out:put", QS_ESCAPE, 1,
     "prog: out\\:put: write error: " + system_text(ENOSPC) + "\n"},
    {"nothing written to a full device", [] { stdout_on_dev_full(); },
     nullptr, QS_LITERAL, 0, ""},
    {"nothing written, standard output closed", [] { close(1); }, nullptr,
     QS_LITERAL, 0, ""},
    {"earlier failed write, nothing pending",
     [] {
       // Unbuffered writes into a pipe nobody reads: the failure sets the
       // error indicator, and the close then succeeds.
       signal(SIGPIPE, SIG_IGN);
       int ends[2];
       if (pipe(ends) != 0) return;
       close(ends[0]);
       dup2(ends[1], 1);
       close(ends[1]);
       // Unbuffered mode sends the text to the pipe at once, so no flush is left to fail later.
       setvbuf(stdout, nullptr, _IONBF, 0);
       write_some();
     },
     nullptr, QS_LITERAL, 1, "prog: write error\n"},
};

TEST(finish_stdout, reports_write_errors_at_exit) {
  for (const finish_case &row : finish_cases) {
    child_result r = run_child([&] {
      diag_program_name = "prog";
      finish_stdout_file_name = row.file_name;
      set_default_quote_style(nullptr, row.style);
      // Registered before prepare runs; the handler looks at the stream only when the child exits,
      // so it sees everything prepare did.
      atexit(finish_stdout);
      row.prepare();
    });
    EXPECT_EQ(r.status, row.expected_status) << row.what;
    EXPECT_EQ(r.err, row.expected_err) << row.what;
  }
}

TEST(finish_stdout, flushes_good_output_silently) {
  child_result r = run_child([] {
    diag_program_name = "prog";
    atexit(finish_stdout);
    fputs("all of it\n", stdout);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "all of it\n");
  EXPECT_EQ(r.err, "");
}

TEST(finish_stdout, uses_its_status) {
  child_result r = run_child([] {
    diag_program_name = "prog";
    // Takes the place of the status 1 that the rows above expect for a write error.
    finish_stdout_status = 4;
    atexit(finish_stdout);
    stdout_on_dev_full();
    write_some();
  });
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "prog: write error: " + system_text(ENOSPC) + "\n");
}

}  // namespace

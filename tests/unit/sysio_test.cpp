#include "support/sysio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/unit/child_run.h"
#include "tests/unit/temp_dir.h"

namespace {

// A signal whose handler reports on a pipe, so that a helper process can
// tell when a blocked system call of ours has been interrupted.
int signal_notice_fd = -1;

void note_signal(int) {
  char byte = 's';
  if (write(signal_notice_fd, &byte, 1) < 0) return;
}

struct interrupting_signal {
  struct sigaction previous {};
  int notice[2] = {-1, -1};

  interrupting_signal() {
    if (pipe(notice) != 0) ADD_FAILURE() << "pipe";
    signal_notice_fd = notice[1];
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the call itself must see EINTR
    sigaction(SIGUSR1, &action, &previous);
  }
  ~interrupting_signal() {
    sigaction(SIGUSR1, &previous, nullptr);
    close(notice[0]);
    close(notice[1]);
  }
};

// True once process PID sleeps (in our case: blocked in read or write).
void wait_until_sleeping(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    FILE *stat = fopen(path.c_str(), "r");
    char state = '?';
    if (stat != nullptr) {
      if (fscanf(stat, "%*d (%*[^)]) %c", &state) != 1) state = '?';
      fclose(stat);
    }
    if (state == 'S') return;
    usleep(1000);
  }
}

// In a helper process: wait until the parent blocks, interrupt it, wait for
// the handler to have run, wait until it blocks again, then run THEN.
template <typename F>
pid_t interrupt_parent_then(int notice_fd, F then) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    wait_until_sleeping(parent);
    kill(parent, SIGUSR1);
    char byte;
    if (read(notice_fd, &byte, 1) != 1) _exit(3);
    _exit(then(parent));
  }
  return pid;
}

TEST(read_retrying, survives_an_interrupted_read) {
  interrupting_signal sig;
  int data[2];
  ASSERT_EQ(pipe(data), 0);
  pid_t helper = interrupt_parent_then(sig.notice[0], [&](pid_t parent) {
    wait_until_sleeping(parent);
    return write(data[1], "hello", 5) == 5 ? 0 : 4;
  });
  char buffer[100];
  ssize_t got = read_retrying(data[0], buffer, sizeof buffer);
  int status = 0;
  waitpid(helper, &status, 0);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(got, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  close(data[0]);
  close(data[1]);
}

TEST(write_fully, writes_everything_across_interruptions) {
  interrupting_signal sig;
  int data[2];
  ASSERT_EQ(pipe(data), 0);
  // Far more than a pipe holds, so the write blocks part way.
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 7 + i / 4096);
  // Fill the pipe first, so that the first write blocks before it takes a
  // byte and fails with EINTR; later ones come back short.
  std::string filler;
  fcntl(data[1], F_SETFL, O_NONBLOCK);
  while (write(data[1], "f", 1) == 1) filler += 'f';
  fcntl(data[1], F_SETFL, 0);
  pid_t helper = interrupt_parent_then(sig.notice[0], [&](pid_t) {
    std::string got;
    char chunk[65536];
    ssize_t n;
    close(data[1]);
    while ((n = read(data[0], chunk, sizeof chunk)) > 0) got.append(chunk, n);
    return got == filler + payload ? 0 : 5;
  });
  size_t written = write_fully(data[1], payload.data(), payload.size());
  close(data[1]);
  int status = 0;
  waitpid(helper, &status, 0);
  EXPECT_EQ(written, payload.size());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "helper saw different bytes, status " << status;
  close(data[0]);
}

TEST(sysio, zero_sizes_need_no_system_call) {
  char buffer[1];
  // An invalid descriptor would fail if a call were made.
  EXPECT_EQ(read_retrying(-1, buffer, 0), 0);
  EXPECT_EQ(write_fully(-1, buffer, 0), 0u);
}

struct write_failure_case {
  const char *what;
  int (*open_target)();
  int expected_errno;
};

int open_dev_full() { return open("/dev/full", O_WRONLY); }
int bad_descriptor() { return 1000; }
int pipe_without_reader() {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  close(ends[0]);
  return ends[1];
}

const write_failure_case write_failure_cases[] = {
    {"full device", open_dev_full, ENOSPC},
    {"bad descriptor", bad_descriptor, EBADF},
    {"pipe without reader", pipe_without_reader, EPIPE},
};

TEST(write_fully, short_count_and_errno_on_failure) {
  void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
  for (const write_failure_case &row : write_failure_cases) {
    int fd = row.open_target();
    errno = 0;
    EXPECT_EQ(write_fully(fd, "abc", 3), 0u) << row.what;
    EXPECT_EQ(errno, row.expected_errno) << row.what;
    errno = 0;
    EXPECT_EQ(write_retrying(fd, "abc", 3), -1) << row.what;
    EXPECT_EQ(errno, row.expected_errno) << row.what;
    if (fd != 1000) close(fd);
  }
  signal(SIGPIPE, previous);
}

TEST(pread_fully, reads_at_the_offset_up_to_the_end_and_leaves_the_position) {
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  int fd = fileno(file);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  char buffer[16] = {};
  EXPECT_EQ(pread_fully(fd, buffer, 4, 3), 4);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(pread_fully(fd, buffer, sizeof buffer, 7), 3);  // the end of the file
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2);
  fclose(file);
  errno = 0;
  EXPECT_EQ(pread_fully(-1, buffer, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(pwrite_fully, writes_at_the_offset_and_leaves_the_position) {
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  int fd = fileno(file);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  EXPECT_EQ(pwrite_fully(fd, "abc", 3, 4), 3u);
  EXPECT_EQ(pwrite_fully(fd, "xy", 2, 12), 2u);  // past the end: a hole before
  char buffer[16] = {};
  EXPECT_EQ(pread_fully(fd, buffer, sizeof buffer, 0), 14);
  EXPECT_EQ(std::string(buffer, 14), std::string("0123abc789\0\0xy", 14));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2);
  fclose(file);
  errno = 0;
  EXPECT_EQ(pwrite_fully(-1, "a", 1, 0), 0u);
  EXPECT_EQ(errno, EBADF);
}

TEST(write_retrying, lowers_a_size_with_the_top_bit_set) {
  // A large reserved mapping stands for the caller's buffer; the null
  // device never reads it.
  size_t span = 0x7FFFE000;
  void *area = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS |
                    MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_retrying(fd, area, SIZE_MAX), 0x7FFFE000);
  EXPECT_EQ(write_retrying(fd, area, (SIZE_MAX >> 1) + 1), 0x7FFFE000);
  EXPECT_EQ(write_retrying(fd, area, 10), 10);
  close(fd);
  munmap(area, span);
}

class read_link_text_test : public temp_dir_fixture {};

TEST_F(read_link_text_test, returns_whole_targets_of_any_length) {
  // Around the first buffer size and its doublings.
  for (size_t length : {1, 127, 128, 129, 255, 256, 257, 1000, 4095}) {
    std::string target(length, 'x');
    for (size_t i = 0; i < length; i += 10) target[i] = '/';
    std::string link = dir + "/l" + std::to_string(length);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    char *text = read_link_text(link.c_str());
    ASSERT_NE(text, nullptr) << length;
    EXPECT_EQ(std::string(text), target) << length;
    free(text);
  }
}

TEST_F(read_link_text_test, null_and_errno_when_not_a_link) {
  std::string file = dir + "/plain";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  close(fd);
  struct {
    std::string path;
    int expected;
  } rows[] = {{file, EINVAL}, {dir + "/missing", ENOENT}};
  for (const auto &row : rows) {
    errno = 0;
    EXPECT_EQ(read_link_text(row.path.c_str()), nullptr) << row.path;
    EXPECT_EQ(errno, row.expected) << row.path;
  }
}

struct answer_case {
  std::string input;
  bool expected;
  const char *rest;  // what the next read of standard input sees
};

const answer_case answer_cases[] = {
    {"y\n", true, ""},
    {"yes\nnext", true, "next"},
    {"Y\n", true, ""},
    {"   \t y\n", true, ""},        // leading blanks skipped
    {"y", true, ""},                // end of file without newline
    {"n\n", false, ""},
    {"no\nnext", false, "next"},
    {"", false, ""},
    {"\n", false, ""},              // an empty line is not yes
    {"maybe\n", false, ""},
    {"x y\n", false, ""},
    {"y" + std::string(500, 'z') + "\nafter", true, "after"},
};

TEST(read_yes_answer, judges_the_line_and_consumes_it) {
  for (const answer_case &row : answer_cases) {
    child_result r = run_child(
        [] {
          bool yes = read_yes_answer();
          printf("%d|", yes ? 1 : 0);
          int c;
          while ((c = getchar()) != EOF) putchar(c);
        },
        row.input);
    EXPECT_EQ(r.out, std::string(row.expected ? "1|" : "0|") + row.rest)
        << row.input;
  }
}

}  // namespace

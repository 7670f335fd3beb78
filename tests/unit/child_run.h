// Runs a piece of code in a forked child with its standard streams caught,
// for routines that write to the standard streams or end the process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

struct child_result {
  int status = -1;       // exit status, or -1 when killed by a signal
  std::string out;       // bytes written to standard output
  std::string err;       // bytes written to standard error (empty if merged)
};

inline std::string read_whole_fd(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got;
  off_t at = 0;
  while ((got = pread(fd, chunk, sizeof chunk, at)) > 0) {
    text.append(chunk, static_cast<size_t>(got));
    at += got;
  }
  return text;
}

// BODY runs in the child with standard input from INPUT, standard output
// and standard error in memory files (one file when MERGE is set, so their
// interleaving shows); the child then ends through exit(0), so at-exit
// routines run.
inline child_result run_child(const std::function<void()> &body,
                              const std::string &input = "",
                              bool merge = false) {
  child_result result;
  int in = memfd_create("child-in", 0);
  int out = memfd_create("child-out", 0);
  int err = merge ? out : memfd_create("child-err", 0);
  if (in < 0 || out < 0 || err < 0) {
    ADD_FAILURE() << "memfd_create failed";
    return result;
  }
  if (write(in, input.data(), input.size()) !=
      static_cast<ssize_t>(input.size()))
    ADD_FAILURE() << "cannot fill standard input";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    lseek(in, 0, SEEK_SET);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    body();
    exit(0);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = read_whole_fd(out);
  if (!merge) result.err = read_whole_fd(err);
  close(in);
  close(out);
  if (!merge) close(err);
  return result;
}

// The address sanitizer reserves huge shadow mappings and aborts on huge
// requests; the compiler flag tells even when the environment does not.
inline bool running_sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  const char *flag = getenv("SANITIZED");
  return flag != nullptr && std::string(flag) == "1";
#endif
}

#pragma once
// Remote archive access: names of the form host:file or user@host:file, and
// the client side of the remote tape protocol spoken through a remote shell.
//
// A name is remote when it contains ':', the first ':' is not its first
// character, and no '/' comes before that first ':'.  ./host:file, :file and
// dir/host:file are local.
//
// Opening a remote archive starts the remote shell (--rsh-command, or
// /usr/bin/rsh) as "shell host [-l user] /etc/rmt", executed directly with
// an argument vector (no local shell ever sees the name).  Commands go to
// its standard input, replies come from its standard output:
//   O<file>\n<flags text>\n   C\n   R<size>\n   W<size>\n<data>
//   L<offset>\n<whence>\n     I<operation>\n<count>\n
// Each reply is one status line: "A<result>\n" for success, or
// "E<errno>\n<message>\n" (connection kept) / "F<errno>\n<message>\n"
// (connection closed) for failure.  A read's "A<count>" is followed by
// exactly count data bytes.
//
// Up to REMOTE_CONNECTIONS connections are open at once.  Every routine
// takes the connection number (the handle minus the bias given at open) and
// reports failure as -1 with errno set; a protocol failure (short write,
// short or overlong reply, a reply not beginning with A, E or F, data
// shorter than announced) closes the connection and sets EIO.  The remote
// shell processes are never waited for.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr int REMOTE_CONNECTIONS = 4;

// The colon rule alone.
bool name_is_remote(const char *name);

// The colon rule, unless --force-local is in effect.
bool archive_is_remote(const char *name);

// True for a handle returned by remote_open with REMOTE_HANDLE_BIAS.
bool handle_is_remote(int handle);

// Opens `name` (user@host:file or host:file) on the remote side with the
// open(2) `flags` (access mode O_RDONLY, O_WRONLY or O_RDWR).  `rsh_command`
// null means /usr/bin/rsh.  Returns bias + connection number, or -1 with
// errno: EMFILE (all connections busy), ENOENT (newline in the name),
// EINVAL (host or user beginning with '-', or an empty host), the pipe or
// fork error, the remote side's errno, or EIO.
int remote_open(const char *name, int flags, int bias, const char *rsh_command);

// Closes the connection on both sides; returns the remote side's result
// (0), or -1.  The connection is free afterwards in every case.
int remote_close(int connection);

// Drops this process's ends of the connection without a word to the
// remote side: another process (a filter child) has taken it over.
void remote_forget(int connection);

// Reads up to `size` bytes; returns the count (0 at end of file) or -1.
ssize_t remote_read(int connection, void *buffer, std::size_t size);

// Writes `size` bytes; returns the count the remote side reports, or -1.
ssize_t remote_write(int connection, const void *buffer, std::size_t size);

// Positions the remote file; whence is SEEK_SET, SEEK_CUR or SEEK_END
// (anything else aborts).  Returns the new position or -1.
std::int64_t remote_seek(int connection, std::int64_t offset, int whence);

// Tape control.  Only MTIOCTOP is served (`argument` points to a struct
// mtop); any other request fails with EOPNOTSUPP without contacting the
// remote side.  Returns the remote side's result or -1.
int remote_tape_control(int connection, unsigned long request, void *argument);

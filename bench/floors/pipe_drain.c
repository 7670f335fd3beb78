/* Floor: runs a decompressor with its output on a pipe of 1 MiB and drains
   the pipe with reads as large as the pipe, discarding the bytes: what
   reading an archive through a filter costs before any header is looked at.
   Usage: pipe_drain PROGRAM ARG...  */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

enum { PIPE_SIZE = 1 << 20 };

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    int ends[2];
    if (pipe(ends) != 0)
        return 1;
    fcntl(ends[0], F_SETPIPE_SZ, PIPE_SIZE);
    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        dup2(ends[1], 1);
        close(ends[0]);
        close(ends[1]);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    close(ends[1]);
    char *buffer = malloc(PIPE_SIZE);
    if (buffer == NULL)
        return 1;
    while (read(ends[0], buffer, PIPE_SIZE) > 0)
        continue;
    int status;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    return 0;
}

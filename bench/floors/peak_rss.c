/* Runs PROGRAM with its arguments and prints its peak resident size in
   KiB on standard error.  A small starter of its own, because the peak the
   kernel reports includes the image of the process before exec: started
   from a big interpreter, the figure would be the interpreter's.
   Usage: peak_rss PROGRAM ARG...  */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        return 2;
    fprintf(stderr, "%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// The reply parser of the remote tape protocol: the input is what the remote
// side answers (its first byte chooses the commands asked), fed through a
// pipe to a connection set up by hand instead of through a remote shell.
// The protocol module's own source is compiled in here so that its
// connection table can be reached; the linker then takes none of it from
// the library.
#include "archiver/format/remote.cpp"

#include <sys/mtio.h>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Replies beyond a pipe's capacity would block the writer below.
    if (size == 0 || size > 60000)
        return 0;
    int replies[2], commands[2];
    if (pipe(replies) != 0)
        return 0;
    if (pipe(commands) != 0) {
        close(replies[0]);
        close(replies[1]);
        return 0;
    }
    write_fully(replies[1], data + 1, size - 1);
    close(replies[1]);
    // Commands are never read back: a nonblocking pipe that fills up makes
    // the write fail, which is a path worth taking too.
    fcntl(commands[1], F_SETFL, O_NONBLOCK);
    connections[0].from_remote = replies[0];
    connections[0].to_remote = commands[1];

    unsigned choice = data[0];
    char buffer[2048];
    for (int step = 0; step < 4 && connection_is_open(0); ++step, choice >>= 2) {
        switch (choice & 3) {
        case 0:
            remote_read(0, buffer, (choice & 4) ? 10 : sizeof buffer);
            break;
        case 1:
            remote_write(0, "data", 4);
            break;
        case 2:
            remote_seek(0, 512, (choice & 4) ? SEEK_SET : SEEK_CUR);
            break;
        case 3: {
            struct mtop operation = {MTFSF, 1};
            remote_tape_control(0, MTIOCTOP, &operation);
            break;
        }
        }
    }
    if (connection_is_open(0))
        remote_close(0);
    shut_connection(0);
    close(commands[0]);
    return 0;
}

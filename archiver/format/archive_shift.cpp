#include "archiver/format/archive_shift.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archiver/base/failures.h"
#include "archiver/format/archive_replace.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/sysio.h"
#include "support/version.h"

namespace {

// The journal: block 0 holds the point reached, rewritten as the work goes
// on (one block, so that it is written whole or not at all); the plan
// follows from block 1; the piece in transit sits after the plan.
constexpr std::size_t JOURNAL_BLOCK = 512;
constexpr char POINT_MAGIC[16] = "stowa-shift-pt1";
constexpr char PLAN_MAGIC[16] = "stowa-shift-pl1";
// Bytes moved at a time.  A move whose destination lies closer than this
// below its source goes through the journal a piece at a time.
constexpr std::uint64_t PIECE = 16 << 20;

struct shift_point {
    std::uint64_t move = 0;        // index of the move under way
    std::uint64_t offset = 0;      // bytes of it in place for sure
    std::uint64_t in_transit = 0;  // bytes of the next piece held in the journal
    std::uint64_t complete = 0;    // every move is done; only the cut is left
};

struct shift_plan {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t data_end = 0;
    std::uint64_t new_length = 0;
    std::vector<shift_move> moves;
};

struct journal_state {
    int fd = -1;
    int dir_fd = -1;
    std::string name;              // in the archive's directory
    std::string shown;             // the archive's name, for messages
    std::uint64_t transit_at = 0;  // where the piece in transit goes in the journal
};

journal_state journal;

std::uint64_t fnv(const unsigned char *bytes, std::size_t size)
{
    std::uint64_t hash = 1469598103934665603ULL;
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ULL;
    return hash;
}

void put_number(unsigned char *at, std::uint64_t value)
{
    std::memcpy(at, &value, 8);
}
std::uint64_t get_number(const unsigned char *at)
{
    std::uint64_t value;
    std::memcpy(&value, at, 8);
    return value;
}

bool read_at(int fd, void *bytes, std::size_t size, std::uint64_t offset)
{
    ssize_t got = pread_fully(fd, bytes, size, static_cast<off_t>(offset));
    if (got == static_cast<ssize_t>(size))
        return true;
    if (got >= 0)
        errno = EIO;
    return false;
}

// Flushes a file; a file system that has nothing to flush says so.
bool flush(int fd)
{
    return fdatasync(fd) == 0 || errno == EINVAL;
}

// The journal lies beside the file the name leads to, so that a run that
// reaches the archive through a symbolic link finds it too.
std::string journal_name_for(const char *archive, std::string *dir)
{
    std::string path = archive;
    struct stat status;
    if (lstat(archive, &status) == 0 && S_ISLNK(status.st_mode)) {
        if (char *real = realpath(archive, nullptr)) {
            path = real;
            std::free(real);
        }
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (last.size() > NAME_MAX - 16)
        last.resize(NAME_MAX - 16);
    return "." + last + ".shift";
}

bool write_point(const shift_point &point)
{
    unsigned char block[JOURNAL_BLOCK] = {};
    std::memcpy(block, POINT_MAGIC, sizeof POINT_MAGIC);
    put_number(block + 16, point.move);
    put_number(block + 24, point.offset);
    put_number(block + 32, point.in_transit);
    put_number(block + 40, point.complete);
    put_number(block + JOURNAL_BLOCK - 8, fnv(block, JOURNAL_BLOCK - 8));
    return pwrite_whole(journal.fd, block, sizeof block, 0) && flush(journal.fd);
}

bool read_point(shift_point *point)
{
    unsigned char block[JOURNAL_BLOCK];
    if (!read_at(journal.fd, block, sizeof block, 0))
        return false;
    if (std::memcmp(block, POINT_MAGIC, sizeof POINT_MAGIC) != 0 ||
        get_number(block + JOURNAL_BLOCK - 8) != fnv(block, JOURNAL_BLOCK - 8))
        return false;
    point->move = get_number(block + 16);
    point->offset = get_number(block + 24);
    point->in_transit = get_number(block + 32);
    point->complete = get_number(block + 40);
    return true;
}

std::vector<unsigned char> plan_bytes(const shift_plan &plan)
{
    std::size_t size = 64 + plan.moves.size() * 24 + 8;
    std::vector<unsigned char> bytes((size + JOURNAL_BLOCK - 1) / JOURNAL_BLOCK * JOURNAL_BLOCK);
    std::memcpy(bytes.data(), PLAN_MAGIC, sizeof PLAN_MAGIC);
    put_number(&bytes[16], plan.device);
    put_number(&bytes[24], plan.inode);
    put_number(&bytes[32], plan.data_end);
    put_number(&bytes[40], plan.new_length);
    put_number(&bytes[48], plan.moves.size());
    for (std::size_t i = 0; i < plan.moves.size(); ++i) {
        put_number(&bytes[64 + i * 24], plan.moves[i].from);
        put_number(&bytes[72 + i * 24], plan.moves[i].to);
        put_number(&bytes[80 + i * 24], plan.moves[i].length);
    }
    put_number(&bytes[size - 8], fnv(bytes.data(), size - 8));
    return bytes;
}

bool read_plan(shift_plan *plan)
{
    unsigned char head[64];
    if (!read_at(journal.fd, head, sizeof head, JOURNAL_BLOCK) ||
        std::memcmp(head, PLAN_MAGIC, sizeof PLAN_MAGIC) != 0)
        return false;
    std::uint64_t count = get_number(head + 48);
    struct stat status;
    if (fstat(journal.fd, &status) != 0 || count > static_cast<std::uint64_t>(status.st_size) / 24)
        return false;
    std::size_t size = 64 + count * 24 + 8;
    std::vector<unsigned char> bytes(size);
    if (!read_at(journal.fd, bytes.data(), size, JOURNAL_BLOCK) ||
        get_number(&bytes[size - 8]) != fnv(bytes.data(), size - 8))
        return false;
    plan->device = get_number(&bytes[16]);
    plan->inode = get_number(&bytes[24]);
    plan->data_end = get_number(&bytes[32]);
    plan->new_length = get_number(&bytes[40]);
    plan->moves.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        plan->moves[i].from = get_number(&bytes[64 + i * 24]);
        plan->moves[i].to = get_number(&bytes[72 + i * 24]);
        plan->moves[i].length = get_number(&bytes[80 + i * 24]);
    }
    journal.transit_at = JOURNAL_BLOCK + (size + 4095) / 4096 * 4096;
    return true;
}

// Whether the journal open is one a run began and left before its plan
// was whole: still empty, its first block not yet on the medium (zeros),
// or that block holding a point.
bool journal_begun_here()
{
    unsigned char block[JOURNAL_BLOCK];
    ssize_t got = pread_fully(journal.fd, block, sizeof block, 0);
    if (got <= 0)
        return got == 0;
    std::size_t size = static_cast<std::size_t>(got);
    if (size >= sizeof POINT_MAGIC && std::memcmp(block, POINT_MAGIC, sizeof POINT_MAGIC) == 0)
        return true;
    for (std::size_t i = 0; i < size; ++i)
        if (block[i] != 0)
            return false;
    return true;
}

// Makes the point durable: the archive first, so that everything the point
// says is in place is on the medium.
bool record_point(int fd, const shift_point &point)
{
    return flush(fd) && write_point(point);
}

// Moves the plan's bytes from `point` on, then cuts the archive.  False
// with errno on a failure.
bool carry_out(int fd, const shift_plan &plan, shift_point point, char *piece)
{
    if (!point.complete) {
        if (point.move >= plan.moves.size() && !plan.moves.empty()) {
            errno = EINVAL;
            return false;
        }
        // A piece that was on its way is put in place from the journal.
        if (point.in_transit > 0) {
            const shift_move &m = plan.moves[point.move];
            if (point.in_transit > PIECE || point.offset + point.in_transit > m.length ||
                !read_at(journal.fd, piece, point.in_transit, journal.transit_at) ||
                !pwrite_whole(fd, piece, point.in_transit, m.to + point.offset))
                return false;
            point.offset += point.in_transit;
            point.in_transit = 0;
            if (!record_point(fd, point))
                return false;
        }
        // No byte before `safe` in the archive is needed by a restart from
        // the recorded point.
        std::uint64_t safe = point.move < plan.moves.size()
                                 ? plan.moves[point.move].from + point.offset
                                 : 0;
        for (; point.move < plan.moves.size(); ++point.move, point.offset = 0) {
            const shift_move &m = plan.moves[point.move];
            while (point.offset < m.length) {
                std::uint64_t source = m.from + point.offset;
                std::uint64_t target = m.to + point.offset;
                std::uint64_t size = m.length - point.offset < PIECE ? m.length - point.offset
                                                                     : PIECE;
                if (target + size > safe) {
                    if (!record_point(fd, point))
                        return false;
                    safe = source;
                }
                if (!read_at(fd, piece, size, source))
                    return false;
                if (target + size > safe) {
                    // The piece overlaps its own source: through the journal.
                    shift_point transit = point;
                    transit.in_transit = size;
                    if (!pwrite_whole(journal.fd, piece, size, journal.transit_at) ||
                        !flush(journal.fd) || !write_point(transit) ||
                        !pwrite_whole(fd, piece, size, target))
                        return false;
                    point.offset += size;
                    if (!record_point(fd, point))
                        return false;
                    safe = source + size;
                    continue;
                }
                if (!pwrite_whole(fd, piece, size, target))
                    return false;
                point.offset += size;
            }
        }
        point = shift_point{};
        point.complete = 1;
        if (!record_point(fd, point))
            return false;
    }
    // The blocks after the moved ones read as zeros, up to the new length.
    std::memset(piece, 0, PIECE);
    for (std::uint64_t at = plan.data_end; at < plan.new_length;) {
        std::uint64_t size = plan.new_length - at < PIECE ? plan.new_length - at : PIECE;
        if (!pwrite_whole(fd, piece, size, at))
            return false;
        at += size;
    }
    return ftruncate(fd, static_cast<off_t>(plan.new_length)) == 0 && flush(fd);
}

void close_journal()
{
    if (journal.fd >= 0)
        close(journal.fd);
    if (journal.dir_fd >= 0)
        close(journal.dir_fd);
    journal = journal_state{};
}

// The journal is done with: removed, and the removal made durable.
void remove_journal()
{
    keep_at_run_end();
    if (unlinkat(journal.dir_fd, journal.name.c_str(), 0) != 0)
        unlink_error(journal.name.c_str());
    fsync(journal.dir_fd);
    close_journal();
}

bool open_directory_of(const char *archive)
{
    std::string dir;
    journal.name = journal_name_for(archive, &dir);
    journal.shown = archive;
    journal.dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return journal.dir_fd >= 0;
}

char *piece_memory()
{
    char *piece = static_cast<char *>(std::malloc(PIECE));
    if (piece == nullptr)
        memory_exhausted();
    return piece;
}

}  // namespace

bool shift_prepare(const char *name)
{
    close_journal();
    if (!open_directory_of(name)) {
        close_journal();
        return false;
    }
    journal.fd = openat(journal.dir_fd, journal.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                        0600);
    if (journal.fd < 0) {
        close_journal();
        return false;
    }
    // Until its plan is written the journal says nothing: a run that ends
    // before that takes it along.
    remove_at_run_end(journal.dir_fd, journal.name.c_str());
    return true;
}

void shift_discard()
{
    if (journal.fd < 0)
        return;
    keep_at_run_end();
    unlinkat(journal.dir_fd, journal.name.c_str(), 0);
    close_journal();
}

bool shift_archive(int fd, const std::vector<shift_move> &moves, std::uint64_t data_end,
                   std::uint64_t new_length)
{
    const char *name = journal.shown.c_str();
    shift_plan plan;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        stat_error(name);
        shift_discard();
        return false;
    }
    plan.device = status.st_dev;
    plan.inode = status.st_ino;
    plan.data_end = data_end;
    plan.new_length = new_length;
    plan.moves = moves;
    std::vector<unsigned char> bytes = plan_bytes(plan);
    // The starting point, then the plan, reach the medium, and the
    // journal's name with them, before the archive is touched: a journal
    // whose plan is whole has its point.
    if (!write_point(shift_point{}) ||
        !pwrite_whole(journal.fd, bytes.data(), bytes.size(), JOURNAL_BLOCK) ||
        !flush(journal.fd) || fsync(journal.dir_fd) != 0) {
        failure_error("write", journal.name.c_str());
        shift_discard();
        return false;
    }
    keep_at_run_end();
    journal.transit_at = JOURNAL_BLOCK + (bytes.size() + 4095) / 4096 * 4096;
    // A signal that would end the run waits until the move is done: only
    // what no process survives leaves the work to the next run.
    hold_ending_signals();
    char *piece = piece_memory();
    bool done = carry_out(fd, plan, shift_point{}, piece);
    std::free(piece);
    if (done) {
        remove_journal();
    } else {
        failure_error("write", name);
        close_journal();
    }
    release_ending_signals();
    return done;
}

bool shift_journal_exists(const char *name)
{
    std::string dir;
    std::string journal_name = journal_name_for(name, &dir);
    return faccessat(AT_FDCWD, (dir + "/" + journal_name).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

bool shift_finish_interrupted(const char *name)
{
    if (!open_directory_of(name)) {
        close_journal();
        return true;
    }
    journal.fd = openat(journal.dir_fd, journal.name.c_str(), O_RDWR | O_CLOEXEC);
    if (journal.fd < 0) {
        // Gone meanwhile: another run finished the work.  Any other
        // failure leaves the archive half moved.
        bool gone = errno == ENOENT;
        if (!gone) {
            std::string dir;
            std::string last = journal_name_for(name, &dir);
            open_error((dir + "/" + last).c_str());
        }
        close_journal();
        return gone;
    }
    shift_plan plan;
    shift_point point;
    if (!read_plan(&plan)) {
        // Stopped before the plan was whole: the archive was not touched.
        // A file that no run of ours began is someone else's, and stays.
        if (journal_begun_here())
            remove_journal();
        else
            close_journal();
        return true;
    }
    int fd = open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        open_error(name);
        close_journal();
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_dev != plan.device || status.st_ino != plan.inode ||
        !read_point(&point)) {
        close(fd);
        error(0, 0, _("%s: An interrupted run left %s, which does not fit the archive"),
              quote_colon(name), quote_locale_n(1, journal.name.c_str()));
        raise_exit_status(2);
        close_journal();
        return false;
    }
    char *piece = piece_memory();
    bool done = carry_out(fd, plan, point, piece);
    std::free(piece);
    if (!done) {
        failure_error("write", name);
        close(fd);
        close_journal();
        return false;
    }
    close(fd);
    remove_journal();
    error(0, 0, _("%s: Finished the change an interrupted run left part done"), quote_colon(name));
    return true;
}

bool shift_lock_for_writing_in_place(const char *name)
{
    if (!archive_lock_for(open_for_writing))
        return true;
    return !shift_journal_exists(name) || shift_finish_interrupted(name);
}

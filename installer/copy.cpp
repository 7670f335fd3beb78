// One copy, from the checks on an existing destination through creation to
// the attributes, with an undo step that puts a backup back when creating
// the copy failed.
#include "installer/copy.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/datacopy.h"
#include "installer/makepath.h"
#include "support/version.h"
#include "support/error.h"
#include "support/hash.h"
#include "support/quote.h"
#include "support/savedir.h"
#include "support/sysio.h"

namespace {

// A file identity with a name, for the created-targets and sources-seen sets.
struct file_key {
    // Heap string owned by the entry and freed by free_file_key. The probe in set_contains_file
    // borrows the caller's string instead and is never freed.
    char *name;
    uint64_t inode;
    uint64_t device;
};

// One entry of the copied-inode table.
struct copied_inode {
    uint64_t inode;
    uint64_t device;
    // Path of the copy first noted for this inode, used as the link source for its later names.
    // Owned by the entry; null in the probe of drop_copied_inode, as hash and comparison ignore
    // it.
    char *dest;
};

// Chain of the directories being copied, innermost first. Each node lives in the stack frame of
// its copy_entry call, so the chain is valid only while the recursion below that call runs.
struct ancestor_entry {
    const ancestor_entry *parent;
    ino_t inode;
    dev_t device;
};

// One table for the whole process, made on first use. Entries outlive a single copy call, so hard
// links between two operands are found too, until forget_copied_inodes empties it.
hash_table *copied_inodes;
// The operands of the current copy call, borrowed from its caller. They let messages from deep in
// the recursion name what was asked for, not the entry just reached.
const char *top_source_name;
const char *top_dest_name;

constexpr size_t created_targets_buckets = 61;
constexpr size_t copied_inode_buckets = 103;

// A settings record that breaks the engine's rules is a programming error:
// say which rule, as an assertion would, and stop.
[[noreturn]] void options_check_failed(const char *condition, unsigned line)
{
    // abort need not write out buffered output, so it is flushed first.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: copy:%u: valid_options: Assertion `%s' failed.\n",
                 diag_program_name, line, condition);
    std::abort();
}

// A message with two names takes one through q0 and the other through q1, never both through the
// same helper.
const char *q0(const char *name) { return quote_name_style(0, QS_LOCALE, name); }
const char *q1(const char *name) { return quote_name_style(1, QS_LOCALE, name); }

// Equal keys may spell their directories differently (d/x, ./d//x), so
// only the last component of the name goes into the hash.
size_t hash_created_key(const void *entry, size_t buckets)
{
    auto key = static_cast<const file_key *>(entry);
    const char *last = final_component(key->name);
    std::string base(last, component_length(last));
    // The OR can exceed the bucket count, hence the second modulo: a text hash of 5 and inode 64
    // give 69, and 69 % 61 is bucket 8. The device is left to file_keys_equal.
    uint64_t h = static_cast<uint64_t>(hash_text_folding(base.c_str(), buckets)) | key->inode;
    return static_cast<size_t>(h % buckets);
}

// Names play no part here, so all hard links of one file share a bucket and file_keys_equal tells
// them apart.
size_t hash_seen_key(const void *entry, size_t buckets)
{
    return static_cast<size_t>(static_cast<const file_key *>(entry)->inode % buckets);
}

// The numbers are compared first because same_entry_name is costly: it calls stat on both parent
// directories. It runs only for two names of the same inode.
bool file_keys_equal(const void *a, const void *b)
{
    auto x = static_cast<const file_key *>(a);
    auto y = static_cast<const file_key *>(b);
    return x->inode == y->inode && x->device == y->device && same_entry_name(x->name, y->name);
}

// The string comes from strdup_or_die and goes to free; the record comes from new and goes to
// delete. The two must not be mixed.
void free_file_key(void *entry)
{
    auto key = static_cast<file_key *>(entry);
    std::free(key->name);
    delete key;
}

size_t hash_copied_inode(const void *entry, size_t buckets)
{
    return static_cast<size_t>(static_cast<const copied_inode *>(entry)->inode % buckets);
}

// The path is left out of the comparison, so an inode has one entry however many names lead to it.
bool copied_inodes_equal(const void *a, const void *b)
{
    auto x = static_cast<const copied_inode *>(a);
    auto y = static_cast<const copied_inode *>(b);
    return x->inode == y->inode && x->device == y->device;
}

void free_copied_inode(void *entry)
{
    auto node = static_cast<copied_inode *>(entry);
    std::free(node->dest);
    delete node;
}

// Spares the callers a null check: without a table the program ends through memory_exhausted.
hash_table *create_or_die(size_t size, hash_hasher hasher, hash_comparator comparator,
                          hash_data_freer freer)
{
    hash_table *table = hash_create(size, nullptr, hasher, comparator, freer);
    if (!table)
        memory_exhausted();
    return table;
}

// Walks from the innermost directory outwards. A match means the source is a directory we are
// already inside, as when a followed link points back to a parent. The empty chain of an operand
// gives false.
bool is_ancestor_dir(const struct stat &status, const ancestor_entry *ancestors)
{
    for (; ancestors; ancestors = ancestors->parent)
        if (ancestors->inode == status.st_ino && ancestors->device == status.st_dev)
            return true;
    return false;
}

// Inode numbers are unique only within one device, so both numbers must agree.
bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Recognised by comparing function pointers: the settings must hold stat itself, since a wrapper
// around it would count as not following links.
bool follows_links(const copy_settings &x)
{
    return x.source_stat_fn == static_cast<status_fn>(stat);
}

// Whether dest, an existing file, may be replaced by a copy of source.
bool same_file_allowed(const char *source, const struct stat &src_sb, const char *dest,
                       const struct stat &dst_sb, const copy_settings &x, bool *return_now)
{
    // These start at the caller's records and switch to lstat records when links are followed, so
    // that the later tests see the links and not their targets.
    const struct stat *s = &src_sb;
    const struct stat *d = &dst_sb;
    struct stat src_link, dst_link;
    bool same = same_inode(*s, *d);
    *return_now = false;
    // Both names already lead to one inode, so there is no link left to make. return_now makes
    // examine_destination answer 2, a skip that counts as success.
    if (same && x.make_hard_links) {
        *return_now = true;
        return true;
    }
    bool same_link;
    if (follows_links(x)) {
        // With links followed, different inodes mean different files, and nothing can be lost by
        // replacing one. Past this point both names lead to the same file, and the lstat records
        // tell how.
        if (!same)
            return true;
        if (lstat(dest, &dst_link) < 0 || lstat(source, &src_link) < 0)
            return true;
        s = &src_link;
        d = &dst_link;
        same_link = same_inode(*s, *d);
        if (S_ISLNK(s->st_mode) && S_ISLNK(d->st_mode) && x.remove_before_copy)
            return true;
    } else {
        same_link = same;
        // Two links conflict only if they are the same directory entry; a link under another name
        // may be replaced.
        if (S_ISLNK(s->st_mode) && S_ISLNK(d->st_mode))
            return !same_entry_name(source, dest);
    }

    // With a backup the old destination is renamed, not overwritten. Another name of the same
    // inode therefore keeps its data, and only the very same directory entry is refused.
    if (x.backup_kind != backup_type::none) {
        if (same_link)
            return !same_entry_name(source, dest);
        // A link copied onto a non-link is refused while links are followed: if it leads to dest,
        // renaming dest to its backup name would leave the link without a target to read. A move
        // is exempt because it renames the link itself.
        return !(S_ISLNK(s->st_mode) && !S_ISLNK(d->st_mode) && !x.move_by_rename
                 && x.link_following != FOLLOW_NONE);
    }
    // Here the destination's name is removed or replaced and its data is not written through. A
    // link can go without harm to its target, and a second name of the same inode leaves the
    // source intact.
    if (x.move_by_rename || x.remove_before_copy) {
        if (S_ISLNK(d->st_mode))
            return true;
        if (same_link && !same_entry_name(source, dest))
            return true;
    }
    if (!S_ISLNK(s->st_mode) && !S_ISLNK(d->st_mode)) {
        if (!same_inode(*s, *d))
            return true;
        if (x.make_hard_links) {
            *return_now = true;
            return true;
        }
    }
    // When links are followed, only names of one and the same file get this far, so the copy would
    // overwrite its own source.
    if (follows_links(x))
        return false;

    // Links were not followed so far, so both ends are resolved now. A link that leads nowhere
    // cannot lead to the other file, and the copy is allowed.
    struct stat s2 = *s, d2 = *d;
    if (S_ISLNK(s->st_mode) && stat(source, &s2) < 0)
        return true;
    if (S_ISLNK(d->st_mode) && stat(dest, &d2) < 0)
        return true;
    if (!same_inode(s2, d2))
        return true;
    if (x.make_hard_links) {
        *return_now = true;
        return true;
    }
    return false;
}

// Checks with the effective ids, which are the ones an open would be judged by; plain access would
// use the real ids.
bool writable_by_us(const char *name)
{
    return euidaccess(name, W_OK) == 0;
}

bool ask_overwrite(const char *dest, const struct stat &dst_sb)
{
    // Brings out earlier output, such as verbose lines, before the question appears on standard
    // error.
    std::fflush(stdout);
    if (!writable_by_us(dest))
        std::fprintf(stderr, _("%s: overwrite %s, overriding mode %04lo? "), diag_program_name,
                     q0(dest), static_cast<unsigned long>(dst_sb.st_mode & 07777));
    else
        std::fprintf(stderr, _("%s: overwrite %s? "), diag_program_name, q0(dest));
    std::fflush(stderr);
    return read_yes_answer();
}

// Strictly later: equal times give false, so only_if_newer skips a source of the same age.
// Nanoseconds decide only when the seconds tie: 10.9 is later than 10.2 but not than 11.0.
bool later_than(const struct stat &a, const struct stat &b)
{
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec)
        return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// Carries whole seconds only: a time of 100.75 is set as 100.0. With a descriptor the file is
// reached whatever its name is at the moment; with fd -1 the path is used, and a link at dest is
// followed.
int set_times(const char *dest, const struct stat &src_sb, int fd)
{
    struct timespec times[2];
    times[0].tv_sec = src_sb.st_atim.tv_sec;
    times[0].tv_nsec = 0;
    times[1].tv_sec = src_sb.st_mtim.tv_sec;
    times[1].tv_nsec = 0;
    return fd >= 0 ? futimens(fd, times) : utimensat(AT_FDCWD, dest, times, 0);
}

// Giving a file to another owner normally needs privilege, so for an ordinary user these two
// errors are expected and pass without a message. With effective uid 0 no error is excused.
bool refused_quietly(const copy_settings &x, int err)
{
    return x.effective_uid != 0 && (err == EPERM || err == EINVAL);
}

// A name for a private file in dir that nobody else has.
int create_private_file(const char *dir, char **name_out)
{
    static const char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const char *sep = dir[0] && dir[std::strlen(dir) - 1] == '/' ? "" : "/";
    // Beyond dir the name takes at most 1 + 9 + 8 + 1 = 19 bytes: the slash, ".install.", the
    // random tail and the terminator. 32 covers that.
    size_t size = std::strlen(dir) + 32;
    char *name = static_cast<char *>(alloc_or_die(size));
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8];
        // When getrandom does not deliver all eight bytes, rand fills them instead. A clash is
        // still caught by O_EXCL below.
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            for (unsigned char &byte : random)
                byte = static_cast<unsigned char>(std::rand());
        }
        char tail[sizeof random + 1];
        // The terminator of letters is left out, giving 62 choices: a byte of 200 becomes index
        // 200 % 62 = 14, the letter o.
        for (size_t i = 0; i < sizeof random; ++i)
            tail[i] = letters[random[i] % (sizeof letters - 1)];
        tail[sizeof random] = '\0';
        std::snprintf(name, size, "%s%s.install.%s", dir, sep, tail);
        // O_EXCL makes the open fail if the name exists in any form, even as a link, so success
        // means the file is new. Mode 0600 keeps others from reading it until stage_regular_copy
        // sets the final mode.
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *name_out = name;
            return fd;
        }
        // Only a name already taken is worth another draw. Other errors, such as a directory
        // without write permission, would come back on each attempt.
        if (errno != EEXIST)
            break;
    }
    // The caller reports errno, so it is kept across the free. name_out stays untouched on
    // failure, which is how stage_regular_copy knows that there is no file to adopt.
    int saved = errno;
    std::free(name);
    errno = saved;
    return -1;
}

// The private file being written, so that a signal that ends the program
// does not leave it behind.
const char *volatile registered_private_file = nullptr;

// Runs as a signal handler and so keeps to calls allowed there: unlink, signal and raise. With the
// default action restored, the raised signal ends the program once the handler returns, and the
// parent sees the true cause of death.
void remove_private_file_and_die(int sig)
{
    const char *name = registered_private_file;
    if (name)
        unlink(name);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Installs the handlers once per process, at the first staged copy; later calls return at once.
void catch_ending_signals()
{
    static bool caught = false;
    if (caught)
        return;
    caught = true;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ}) {
        struct sigaction old;
        // A signal the starter set to be ignored stays ignored, so a run under nohup survives a
        // hangup.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action{};
        action.sa_handler = remove_private_file_and_die;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

// Owns the descriptor and the private file of one staged copy. Any early return of
// stage_regular_copy closes and deletes them through the destructor; release gives up the name
// once the rename has succeeded. There is one registered name, so only one staging may be active
// at a time.
struct staging {
    staged_copy copy;
    char *temp_name = nullptr;

    // Takes ownership of name and makes it known to the signal handler, which reads the same
    // string. It must not be freed while registered.
    void adopt(char *name)
    {
        temp_name = name;
        registered_private_file = name;
    }
    // After the rename: the name is the destination's now.
    void release()
    {
        // Unregistered before the free, so that a signal arriving in between does not make the
        // handler read freed memory.
        registered_private_file = nullptr;
        std::free(temp_name);
        temp_name = nullptr;
    }
    // Can run more than once: fd -1 and a null name mark what has already been given up.
    void discard()
    {
        if (copy.fd >= 0)
            close(copy.fd);
        copy.fd = -1;
        if (temp_name) {
            registered_private_file = nullptr;
            unlink(temp_name);
            std::free(temp_name);
            temp_name = nullptr;
        }
    }
    ~staging() { discard(); }
};

// The regular copy of a staged run: written privately, finished, then put
// in place.  backup_name (may be null) is where the old destination goes.
// When no private file can be made next to an existing destination, the
// directory refuses changes: say so as moving or removing the old file
// would have.
void report_no_private_file(const char *dest, bool dest_exists, const char *backup_name,
                            const copy_settings &x)
{
    if (dest_exists && backup_name)
        error(0, errno, _("cannot backup %s"), quote_locale(dest));
    else if (dest_exists && x.remove_before_copy)
        error(0, errno, _("cannot remove %s"), quote_locale(dest));
    else
        error(0, errno, _("cannot create regular file %s"), quote_locale(dest));
}

// Finishes the private file completely before dest changes: data, times, owner, mode, the caller's
// hook, close, then the renames. Until then a failure leaves the old destination as it was.
// backup_made is set as soon as the old file has moved, so that undo can bring it back if the last
// rename fails.
int stage_regular_copy(const char *source, const char *dest, bool dest_exists,
                       const struct stat &src_sb, const copy_settings &x,
                       const char *backup_name, bool *backup_made)
{
    catch_ending_signals();
    staging st;
    char *dir = directory_part(dest);
    char *temp_name = nullptr;
    st.copy.fd = create_private_file(dir, &temp_name);
    std::free(dir);
    if (temp_name)
        st.adopt(temp_name);
    if (st.copy.fd < 0) {
        report_no_private_file(dest, dest_exists, backup_name, x);
        return 1;
    }
    st.copy.temp_name = st.temp_name;
    st.copy.source = source;
    st.copy.dest = dest;
    st.copy.source_status = &src_sb;

    if (copy_file_data_into(source, st.copy.fd, dest, x, src_sb) != 0)
        return 1;
    // Comes after the data, because each write would set the modification time to now.
    if (x.keep_times && set_times(dest, src_sb, st.copy.fd) < 0) {
        error(0, errno, _("preserving times for %s"), quote_locale(dest));
        if (x.keep_failure_fatal)
            return 1;
    }
    bool chown_made = false;
    if (x.keep_ownership) {
        if (fchown(st.copy.fd, src_sb.st_uid, src_sb.st_gid) == 0) {
            chown_made = true;
        } else if (!refused_quietly(x, errno)) {
            error(0, errno, _("failed to preserve ownership for %s"), quote_locale(dest));
            if (x.keep_failure_fatal)
                return 1;
        }
    }
    mode_t mode = creation_mode(x, src_sb.st_mode);
    // Must follow fchown, which can clear the set-user-ID and set-group-ID bits. The file was
    // created with 0600, so the call is left out when that is the wanted mode and the owner did
    // not change.
    if ((mode != 0600 || chown_made) && fchmod(st.copy.fd, mode) < 0) {
        error(0, errno, _("setting permissions for %s"), quote_locale(dest));
        if (x.force_mode || x.keep_failure_fatal)
            return 1;
    }
    // The hook sees the finished file, still open and under its private name. A non-zero answer
    // drops the file and leaves dest alone.
    if (x.finish_staged && x.finish_staged(st.copy, x.finish_context) != 0)
        return 1;
    int fd = st.copy.fd;
    // Forgotten before the close, so that the destructor does not close the same number again when
    // close reports an error.
    st.copy.fd = -1;
    // Some file systems report a failed write only here, so it is checked while the old
    // destination is still in place.
    if (close(fd) < 0) {
        error(0, errno, _("closing %s"), quote_locale(dest));
        return 1;
    }

    if (backup_name) {
        // From here to the next rename dest does not exist. ENOENT means the old file has gone
        // meanwhile, which leaves nothing to back up and is no error.
        if (rename(dest, backup_name) == 0) {
            *backup_made = true;
        } else if (errno != ENOENT) {
            error(0, errno, _("cannot backup %s"), quote_locale(dest));
            return 1;
        }
    }
    // The private file was made in dest's own directory, so the rename stays on one file system
    // and puts the new file in place in a single step.
    if (rename(st.temp_name, dest) < 0) {
        error(0, errno, _("cannot create regular file %s"), quote_locale(dest));
        return 1;
    }
    st.release();
    return 0;
}

// Declared ahead because copy_entry and copy_directory_entries call each other.
int copy_entry(const char *source, const char *dest, bool dest_known_absent, dev_t parent_device,
               const ancestor_entry *ancestors, const copy_settings &x, bool operand,
               bool *copy_into_self, bool *rename_done);

// Copies the entries one by one and ORs their results, so one failure does not stop the others but
// still makes the whole return 1. copy_into_self is only ever raised here, never cleared.
int copy_directory_entries(const char *source, const char *dest, bool dest_known_absent,
                           const struct stat &src_sb, const ancestor_entry *ancestors,
                           const copy_settings &x, bool *copy_into_self)
{
    // Works on a copy of the settings because the change holds only below this directory. With
    // FOLLOW_ARGS_ONLY, links met inside the tree are looked at with lstat and so copied as links.
    copy_settings inner = x;
    if (x.link_following == FOLLOW_ARGS_ONLY)
        inner.source_stat_fn = lstat;
    char *names = list_directory_names(source);
    if (!names) {
        error(0, errno, _("cannot access %s"), quote_locale(source));
        return 1;
    }
    int result = 0;
    // The names lie one after another, each with its terminator, and an empty one ends the list:
    // "a", "bc", "" gives two rounds. An empty directory gives none.
    for (const char *name = names; *name; name += std::strlen(name) + 1) {
        char *src_name = join_path_or_die(source, name);
        char *dst_name = join_path_or_die(dest, name);
        bool into_self = false;
        // Entries are not operands, so the sources-seen and created-targets sets are left out. For
        // a directory just made, dest_known_absent also saves examining each destination.
        result |= copy_entry(src_name, dst_name, dest_known_absent, src_sb.st_dev, ancestors,
                             inner, false, &into_self, nullptr);
        *copy_into_self |= into_self;
        std::free(src_name);
        std::free(dst_name);
    }
    std::free(names);
    return result;
}

// Frees the backup name on every way out of copy_entry. A copied object would free the same string
// twice, so entry_state is passed by reference.
struct owned_name {
    char *text = nullptr;
    ~owned_name() { std::free(text); }
};

// The state of one copy_entry call that the undo step needs.
struct entry_state {
    const char *source;
    const char *dest;
    const struct stat *src_sb;
    owned_name backup;
    bool backup_made = false;
    // Borrowed from the inode table. Non-null means that an earlier copy made the entry, and undo
    // must then leave it there.
    const char *earlier = nullptr;
    bool verbose = false;
};

// Always returns 1, so that a caller can undo and fail in one statement. An inode noted by this
// call is dropped, or later names would be linked to a copy that was never finished.
int undo(entry_state &e)
{
    if (!e.earlier)
        drop_copied_inode(e.src_sb->st_ino, e.src_sb->st_dev);
    if (e.backup_made) {
        if (rename(e.backup.text, e.dest) < 0) {
            error(0, errno, _("cannot un-backup %s"), quote_locale(e.dest));
        } else if (e.verbose) {
            std::printf("%s -> %s (unbackup)\n", q0(e.backup.text), q1(e.dest));
        }
    }
    return 1;
}

// With read_special_as_regular, fifos, devices and sockets are read for their contents like plain
// files. Directories and links never are.
bool copies_as_regular(const copy_settings &x, const struct stat &src_sb)
{
    if (S_ISREG(src_sb.st_mode))
        return true;
    return x.read_special_as_regular && !S_ISDIR(src_sb.st_mode) && !S_ISLNK(src_sb.st_mode);
}

// Staging gives dest a newly written inode, so it is ruled out where the result is to be a rename
// or a link, or where hard links are to be kept.
bool stages(const copy_settings &x, const struct stat &src_sb)
{
    return x.stage_regular_copies && !x.move_by_rename && !x.make_symlinks && !x.make_hard_links
           && !x.keep_hard_links && copies_as_regular(x, src_sb);
}

// Checks on an existing destination (step 3): 0 go on, 1 failed, 2 skip.
int examine_destination(const char *source, const char *dest, const struct stat &src_sb,
                        struct stat &dst_sb, bool &dest_absent, const copy_settings &x,
                        bool operand, bool staged, entry_state &e, bool *rename_done)
{
    // dest is examined the same way as sources are. Under stat a link to a directory counts as a
    // directory, and a link that leads nowhere gives ENOENT and counts as absent.
    if (x.source_stat_fn(dest, &dst_sb) < 0) {
        if (errno != ENOENT) {
            error(0, errno, _("cannot stat %s"), quote_locale(dest));
            return 1;
        }
        dest_absent = true;
        return 0;
    }
    bool return_now;
    if (!same_file_allowed(source, src_sb, dest, dst_sb, x, &return_now)) {
        error(0, 0, _("%s and %s are the same file"), q0(source), q1(dest));
        return 1;
    }
    if (return_now)
        return 2;
    bool src_dir = S_ISDIR(src_sb.st_mode);
    bool dst_dir = S_ISDIR(dst_sb.st_mode);
    if (!dst_dir) {
        if (src_dir) {
            error(0, 0, _("cannot overwrite non-directory %s with directory %s"), q0(dest),
                  q1(source));
            return 1;
        }
        // Catches two operands that end at one name, such as a/f and b/f copied into d: the second
        // would wipe out the first copy. Numbered backups are exempt, since they give the first
        // copy a name of its own.
        if (operand && x.backup_kind != backup_type::numbered
            && set_contains_file(x.created_targets, dest, &dst_sb)) {
            error(0, 0, _("will not overwrite just-created %s with %s"), q0(dest), q1(source));
            return 1;
        }
    }
    if (!src_dir) {
        if (dst_dir) {
            error(0, 0, _("cannot overwrite directory %s with non-directory"), q0(dest));
            return 1;
        }
        // A source that is not newer is skipped, which copy_entry reports as success. rename_done
        // is set although nothing was renamed.
        if (x.only_if_newer && !later_than(src_sb, dst_sb)) {
            if (rename_done)
                *rename_done = true;
            return 2;
        }
        if (!x.move_by_rename) {
            if (x.overwrite_query == QUERY_SKIP)
                return 2;
            if (x.overwrite_query == QUERY_ASK && !ask_overwrite(dest, dst_sb))
                return 2;
        } else {
            // A rename needs no write permission on the file it replaces, so a protected
            // destination is looked for here. Links are left out because the access check would
            // follow them.
            bool protected_dest = !S_ISLNK(dst_sb.st_mode) && !writable_by_us(dest);
            bool ask = x.overwrite_query == QUERY_ASK
                       || (x.overwrite_query == QUERY_NONE && x.stdin_is_terminal
                           && protected_dest);
            // In a move, QUERY_SKIP passes over protected destinations only; a writable one is
            // replaced without a question.
            if ((x.overwrite_query == QUERY_SKIP && protected_dest)
                || (ask && !ask_overwrite(dest, dst_sb))) {
                if (rename_done)
                    *rename_done = true;
                return 2;
            }
        }
    }
    if (x.move_by_rename) {
        // Both are directories here, since a mixed pair was refused above.
        if (dst_dir) {
            error(0, 0, _("cannot overwrite directory %s"), q0(dest));
            return 1;
        }
        if (src_dir) {
            error(0, 0, _("cannot move directory onto non-directory: %s -> %s"), q0(source),
                  q1(dest));
            return 1;
        }
    }
    if (x.backup_kind != backup_type::none && !dst_dir) {
        e.backup.text = make_backup_name(dest, x.backup_kind);
        if (!e.backup.text)
            memory_exhausted();
        // If the source is itself the file bearing the backup name, renaming dest over it would
        // destroy what is about to be copied.
        if (std::strcmp(e.backup.text, source) == 0) {
            error(0, 0,
                  x.move_by_rename ? _("backing up %s would destroy source;  %s not moved")
                                   : _("backing up %s would destroy source;  %s not copied"),
                  q0(dest), q1(source));
            return 1;
        }
        // A staged copy moves the old file aside only once its replacement
        // is ready.
        if (staged)
            return 0;
        if (rename(dest, e.backup.text) == 0) {
            e.backup_made = true;
        } else if (errno != ENOENT) {
            error(0, errno, _("cannot backup %s"), quote_locale(dest));
            return 1;
        } else {
            // dest vanished after it was examined. Clearing the name keeps report_copy from
            // announcing a backup that was not made.
            std::free(e.backup.text);
            e.backup.text = nullptr;
        }
        dest_absent = true;
        return 0;
    }
    // symlink, mkfifo and mknod fail on an existing name, so dest must go first for sources that
    // are not regular files. Regular ones need this only on request, and a staged copy replaces
    // dest by its rename.
    if (!dst_dir && !staged
        && (x.remove_before_copy || (!follows_links(x) && !S_ISREG(src_sb.st_mode)))) {
        if (unlink(dest) < 0 && errno != ENOENT) {
            error(0, errno, _("cannot remove %s"), quote_locale(dest));
            return 1;
        }
        dest_absent = true;
    }
    return 0;
}

// Called before the copy is attempted, so a line may be printed for a copy that then fails.
void report_copy(const char *source, const char *dest, const char *backup_name)
{
    std::printf("%s -> %s", q0(source), q1(dest));
    if (backup_name)
        std::printf(_(" (backup: %s)"), q0(backup_name));
    std::putchar('\n');
}

int make_symlink_copy(const char *source, const char *dest)
{
    // A relative target is resolved from the link's own directory: a link d/l with the text f
    // would mean d/f, not f. It is accepted only when dest's directory is the current one, by name
    // or by inode. If either stat fails, symlink decides.
    if (source[0] != '/') {
        char *dir = directory_part(dest);
        struct stat dot, here;
        bool ok = std::strcmp(dir, ".") == 0 || stat(".", &dot) < 0 || stat(dir, &here) < 0
                  || same_inode(dot, here);
        std::free(dir);
        if (!ok) {
            error(0, 0, _("%s: can make relative symbolic links only in current directory"),
                  q0(dest));
            return 1;
        }
    }
    if (symlink(source, dest) < 0) {
        error(0, errno, _("cannot create symbolic link %s to %s"), q0(dest), q1(source));
        return 1;
    }
    return 0;
}

int copy_symlink(const char *source, const char *dest, bool dest_existed,
                 const struct stat &dst_sb, const struct stat &src_sb, const copy_settings &x)
{
    char *target = read_link_text(source);
    if (!target) {
        error(0, errno, _("cannot read symbolic link %s"), quote_locale(source));
        return 1;
    }
    int result = 0;
    if (symlink(target, dest) < 0) {
        // Kept because reading the existing link may change errno before the message is written.
        int kept = errno;
        bool forgiven = false;
        // symlink does not replace an existing name. With only_if_newer, a link already there with
        // the same text is just what was wanted and counts as success.
        if (x.only_if_newer && dest_existed && S_ISLNK(dst_sb.st_mode)) {
            char *existing = read_link_text(dest);
            forgiven = existing && std::strcmp(existing, target) == 0;
            std::free(existing);
        }
        if (!forgiven) {
            error(0, kept, _("cannot create symbolic link %s"), quote_locale(dest));
            result = 1;
        }
    }
    std::free(target);
    // lchown changes the link itself, where chown would change the file it points to.
    if (result == 0 && x.keep_ownership && lchown(dest, src_sb.st_uid, src_sb.st_gid) < 0
        && !refused_quietly(x, errno)) {
        error(0, errno, _("failed to preserve ownership for %s"), quote_locale(dest));
        result = 1;
    }
    return result;
}

// Carries times, ownership and mode over (step 9).  Returns 1 when a
// failure counts.
int apply_attributes(const char *dest, const struct stat &src_sb, bool dest_absent,
                     bool copied_regular, const copy_settings &x)
{
    if (x.keep_times && set_times(dest, src_sb, -1) < 0) {
        error(0, errno, _("preserving times for %s"), quote_locale(dest));
        if (x.keep_failure_fatal)
            return 1;
    }
    bool chown_made = false;
    if (x.keep_ownership) {
        struct stat now;
        // An existing destination that already has the right owner and group is left alone. That
        // also keeps its set-ID bits, which a chown could clear.
        bool already = !dest_absent && stat(dest, &now) == 0 && now.st_uid == src_sb.st_uid
                       && now.st_gid == src_sb.st_gid;
        if (!already) {
            if (chown(dest, src_sb.st_uid, src_sb.st_gid) == 0) {
                chown_made = true;
            } else if (!refused_quietly(x, errno)) {
                error(0, errno, _("failed to preserve ownership for %s"), quote_locale(dest));
                if (x.keep_failure_fatal)
                    return 1;
            }
        }
    }
    bool set_mode;
    // A new regular file was created with its mode handed to copy_file_data, so it needs chmod
    // only after a chown. An existing destination keeps its own mode unless keep_mode is set.
    // Other new entries get it set, above all directories, which were made with extra owner bits.
    if (dest_absent && copied_regular)
        set_mode = chown_made;
    else if (!x.keep_mode && !dest_absent)
        set_mode = false;
    else
        set_mode = x.read_special_as_regular || S_ISREG(src_sb.st_mode)
                   || S_ISDIR(src_sb.st_mode);
    if (set_mode && chmod(dest, creation_mode(x, src_sb.st_mode)) < 0) {
        error(0, errno, _("setting permissions for %s"), quote_locale(dest));
        if (x.force_mode || x.keep_failure_fatal)
            return 1;
    }
    return 0;
}

// Goes from the source's status through the destination checks and the inode table to a rename or
// a creation by type, then the attributes. Creations that fail leave through undo. Returns 0 for
// success and for a skip, 1 for failure.
int copy_entry(const char *source, const char *dest, bool dest_known_absent, dev_t parent_device,
               const ancestor_entry *ancestors, const copy_settings &x, bool operand,
               bool *copy_into_self, bool *rename_done)
{
    if (x.move_by_rename && rename_done)
        *rename_done = false;
    *copy_into_self = false;
    struct stat src_sb;
    if (x.source_stat_fn(source, &src_sb) < 0) {
        error(0, errno, _("cannot stat %s"), quote_locale(source));
        return 1;
    }
    bool src_dir = S_ISDIR(src_sb.st_mode);
    if (src_dir && !x.recurse) {
        error(0, 0, _("omitting directory %s"), quote_locale(source));
        return 1;
    }
    if (operand) {
        // A file named twice without backups would only be copied over itself again, so the second
        // gets a warning and counts as success. Directories are not checked here.
        if (!src_dir && x.backup_kind == backup_type::none
            && set_contains_file(x.sources_seen, source, &src_sb)) {
            error(0, 0, _("warning: source file %s specified more than once"),
                  quote_locale(source));
            return 0;
        }
        set_add_file(x.sources_seen, source, &src_sb);
    }

    entry_state e;
    e.source = source;
    e.dest = dest;
    e.src_sb = &src_sb;
    e.verbose = x.verbose_output;
    bool staged = stages(x, src_sb);
    bool dest_absent = dest_known_absent;
    struct stat dst_sb{};
    if (!dest_absent) {
        int rc = examine_destination(source, dest, src_sb, dst_sb, dest_absent, x, operand, staged,
                                     e, rename_done);
        if (rc != 0)
            return rc == 1 ? 1 : 0;
    }
    // True only if dest was there and still is: examine_destination sets dest_absent once it has
    // backed up or removed the old file.
    bool dest_existed = !dest_known_absent && !dest_absent;

    if (x.verbose_output && !src_dir)
        report_copy(source, dest, e.backup.text);

    // Notes an inode whenever it may turn up again. A link count above 1 shows that; with links
    // followed, several links may lead to a file whose count is 1. Directories are noted in
    // recursive copies to catch one that is reached twice.
    bool note = (x.keep_hard_links
                 && (src_sb.st_nlink > 1 || (operand && x.link_following == FOLLOW_ARGS_ONLY)
                     || x.link_following == FOLLOW_ALL))
                || (x.recurse && src_dir);
    if (note) {
        e.earlier = note_copied_inode(dest, src_sb.st_ino, src_sb.st_dev);
        if (e.earlier) {
            if (src_dir) {
                // The earlier path equals the source when the walk has come upon a directory that
                // this copy made, noted below after mkdir. Otherwise one directory was reached by
                // two names, and directories cannot be hard linked.
                if (same_entry_name(source, e.earlier)) {
                    error(0, 0, _("cannot copy a directory, %s, into itself, %s"),
                          q0(top_source_name), q1(top_dest_name));
                    *copy_into_self = true;
                } else {
                    error(0, 0, _("will not create hard link %s to directory %s"), q0(dest),
                          q1(e.earlier));
                }
                return undo(e);
            }
            if (link(e.earlier, dest) == 0)
                return 0;
            // link does not replace an existing name, so dest is removed and the link tried once
            // more.
            if (errno == EEXIST) {
                if (unlink(dest) < 0) {
                    error(0, errno, _("cannot remove %s"), quote_locale(dest));
                    return undo(e);
                }
                if (link(e.earlier, dest) == 0)
                    return 0;
            }
            error(0, errno, _("cannot create hard link %s to %s"), q0(dest), q1(e.earlier));
            return undo(e);
        }
    }

    if (x.move_by_rename) {
        if (rename(source, dest) == 0) {
            if (x.verbose_output && src_dir)
                std::printf("%s -> %s\n", q0(source), q1(dest));
            if (rename_done)
                *rename_done = true;
            if (operand)
                set_add_file(x.created_targets, dest, &src_sb);
            return 0;
        }
        int err = errno;
        // EINVAL is how rename refuses to move a directory below itself. The result is 0, so the
        // caller has to look at copy_into_self to learn that nothing moved.
        if (err == EINVAL || err == EIO || err == ENOTEMPTY) {
            error(0, 0, _("cannot move %s to a subdirectory of itself, %s"), q0(top_source_name),
                  q1(top_dest_name));
            *copy_into_self = true;
            return 0;
        }
        // Only a move to another file system goes on as a copy. rename_done stays false then,
        // which tells the caller that the source still exists.
        if (err != EXDEV) {
            error(0, err, _("cannot move %s to %s"), q0(source), q1(dest));
            drop_copied_inode(src_sb.st_ino, src_sb.st_dev);
            return 1;
        }
        if (unlink(dest) < 0 && errno != ENOENT) {
            error(0, errno, _("inter-device move failed: %s to %s; unable to remove target"),
                  q0(source), q1(dest));
            drop_copied_inode(src_sb.st_ino, src_sb.st_dev);
            return 1;
        }
        dest_absent = true;
    }

    bool attributes = true;
    bool copied_regular = false;
    int delayed_failure = 0;
    ancestor_entry self{ancestors, src_sb.st_ino, src_sb.st_dev};
    if (src_dir) {
        // Going on would descend without end, since the source contains itself through a link.
        if (is_ancestor_dir(src_sb, ancestors)) {
            error(0, 0, _("cannot copy cyclic symbolic link %s"), quote_locale(source));
            return undo(e);
        }
        if (!(dest_existed && S_ISDIR(dst_sb.st_mode))) {
            // The owner bits let us fill the directory even if the source lacks them: 0555 | 0700
            // is 0755. apply_attributes sets the intended mode once the entries are in.
            if (mkdir(dest, (src_sb.st_mode & x.mode_keep_mask) | 0700) < 0) {
                error(0, errno, _("cannot create directory %s"), quote_locale(dest));
                return undo(e);
            }
            struct stat made;
            if (stat(dest, &made) < 0) {
                error(0, errno, "%s", quote_locale(dest));
                return undo(e);
            }
            // If dest lies inside the source, the walk will come to this directory later. Its
            // inode in the table is what stops the copy from descending into its own output.
            note_copied_inode(dest, made.st_ino, made.st_dev);
            if (x.verbose_output)
                std::printf("%s -> %s\n", q0(source), q1(dest));
        }
        // Device 0 stands for an operand, which has no parent to differ from. Deeper down, a
        // directory on another device is made at dest but not filled.
        if (x.stay_on_device && parent_device != 0 && src_sb.st_dev != parent_device)
            return 0;
        // A failed entry does not keep the directory from getting its attributes. They come after
        // the entries because creating those would change its modification time again.
        if (copy_directory_entries(source, dest, dest_absent, src_sb, &self, x, copy_into_self))
            delayed_failure = 1;
    } else if (x.make_symlinks) {
        attributes = false;
        if (make_symlink_copy(source, dest) != 0)
            return undo(e);
    } else if (x.make_hard_links) {
        attributes = false;
        if (link(source, dest) < 0) {
            error(0, errno, _("cannot create link %s"), quote_locale(dest));
            return undo(e);
        }
    } else if (staged) {
        // stage_regular_copy sets times, owner and mode itself, before the file gets its final
        // name.
        attributes = false;
        if (stage_regular_copy(source, dest, !dest_absent, src_sb, x, e.backup.text,
                               &e.backup_made) != 0)
            return undo(e);
    } else if (copies_as_regular(x, src_sb)) {
        if (copy_file_data(source, dest, x, creation_mode(x, src_sb.st_mode), &dest_absent,
                           src_sb) != 0)
            return undo(e);
        copied_regular = true;
    } else if (S_ISFIFO(src_sb.st_mode)) {
        if (mkfifo(dest, creation_mode(x, src_sb.st_mode)) < 0) {
            error(0, errno, _("cannot create fifo %s"), quote_locale(dest));
            return undo(e);
        }
    } else if (S_ISBLK(src_sb.st_mode) || S_ISCHR(src_sb.st_mode) || S_ISSOCK(src_sb.st_mode)) {
        mode_t type = src_sb.st_mode & S_IFMT;
        if (mknod(dest, type | creation_mode(x, src_sb.st_mode), src_sb.st_rdev) < 0) {
            error(0, errno, _("cannot create special file %s"), quote_locale(dest));
            return undo(e);
        }
    } else if (S_ISLNK(src_sb.st_mode)) {
        attributes = false;
        if (copy_symlink(source, dest, dest_existed, dst_sb, src_sb, x) != 0)
            return undo(e);
    } else {
        error(0, 0, _("%s has unknown file type"), quote_locale(source));
        return undo(e);
    }

    // A null status makes set_add_file look up the new file's own inode. After a rename the
    // source's status served, as the inode had stayed the same.
    if (operand)
        set_add_file(x.created_targets, dest, nullptr);
    if (!attributes)
        return 0;
    if (apply_attributes(dest, src_sb, dest_absent, copied_regular, x) != 0)
        return 1;
    return delayed_failure;
}

}  // namespace

// A forced mode wins over everything, and moves and keep_mode carry all twelve bits. Otherwise the
// mask applies and the set-ID bits are dropped: 04775 with a mask of 0755 gives 0755.
mode_t creation_mode(const copy_settings &settings, mode_t source_mode)
{
    if (settings.force_mode)
        return settings.forced_mode;
    if (settings.move_by_rename || settings.keep_mode)
        return source_mode & 07777;
    return source_mode & settings.mode_keep_mask & ~static_cast<mode_t>(06000);
}

int copy(const char *source, const char *dest, bool dest_known_absent,
         const copy_settings *settings, bool *copy_into_self_out, bool *rename_done_out)
{
    const copy_settings *co = settings;
    if (!(co != ((void *)0)))
        options_check_failed("co != ((void *)0)", __LINE__);
    // A bad record ends the program here, before any file is touched.
    if (!((co->backup_kind) == backup_type::none || (co->backup_kind) == backup_type::simple
          || (co->backup_kind) == backup_type::numbered_existing
          || (co->backup_kind) == backup_type::numbered))
        options_check_failed("((co->backup_type) == none || (co->backup_type) == simple || "
                      "(co->backup_type) == numbered_existing || (co->backup_type) == numbered)",
                      __LINE__);
    if (!((co->sparse_mode) == SPARSE_NEVER || (co->sparse_mode) == SPARSE_AUTO
          || (co->sparse_mode) == SPARSE_ALWAYS))
        options_check_failed("((co->sparse_mode) == SPARSE_NEVER || (co->sparse_mode) == SPARSE_AUTO || "
                      "(co->sparse_mode) == SPARSE_ALWAYS)",
                      __LINE__);
    top_source_name = source;
    top_dest_name = dest;
    // Device 0 and the empty ancestor chain mark the top of the recursion.
    return copy_entry(source, dest, dest_known_absent, 0, nullptr, *settings, true,
                      copy_into_self_out, rename_done_out);
}

void create_copied_inode_table()
{
    if (!copied_inodes)
        copied_inodes = create_or_die(copied_inode_buckets, hash_copied_inode,
                                      copied_inodes_equal, free_copied_inode);
}

// The table itself is kept for the next use.
void forget_copied_inodes()
{
    if (copied_inodes)
        hash_empty(copied_inodes);
}

// Returns null if this call noted the inode, else the path of the earlier copy. That string
// belongs to the table and must not be used after its entry is dropped or the table emptied.
const char *note_copied_inode(const char *dest, ino_t inode, dev_t device)
{
    create_copied_inode_table();
    auto node = new copied_inode{inode, device, strdup_or_die(dest)};
    auto stored = static_cast<copied_inode *>(hash_insert(copied_inodes, node));
    if (!stored)
        memory_exhausted();
    // hash_insert handed back an equal entry that was there before, so the new node is surplus and
    // the first path stays.
    if (stored != node) {
        free_copied_inode(node);
        return stored->dest;
    }
    return nullptr;
}

// Does nothing for an inode that was not noted, so undo can call it without checking.
void drop_copied_inode(ino_t inode, dev_t device)
{
    if (!copied_inodes)
        return;
    copied_inode probe{inode, device, nullptr};
    auto stored = static_cast<copied_inode *>(hash_remove(copied_inodes, &probe));
    if (stored)
        free_copied_inode(stored);
}

hash_table *create_created_targets_set()
{
    return create_or_die(created_targets_buckets, hash_created_key, file_keys_equal,
                         free_file_key);
}

// Differs from the created-targets set only in its hash; comparison and freeing are the same.
hash_table *create_sources_seen_set()
{
    return create_or_die(created_targets_buckets, hash_seen_key, file_keys_equal, free_file_key);
}

// A null set means no tracking. Without a status the name is looked up with lstat, and if that
// fails the file is left out without a message.
void set_add_file(hash_table *set, const char *name, const struct stat *status)
{
    if (!set)
        return;
    struct stat own;
    if (!status) {
        if (lstat(name, &own) < 0)
            return;
        status = &own;
    }
    auto key = new file_key{strdup_or_die(name), status->st_ino, status->st_dev};
    void *stored = hash_insert(set, key);
    if (!stored)
        memory_exhausted();
    // An equal key was there already; the new one was not stored and is freed here.
    if (stored != key)
        free_file_key(key);
}

bool set_contains_file(hash_table *set, const char *name, const struct stat *status)
{
    if (!set)
        return false;
    struct stat own;
    if (!status) {
        if (lstat(name, &own) < 0)
            return false;
        status = &own;
    }
    // The cast only fits the field's type: the probe stays on the stack and its name is compared,
    // not changed or freed.
    file_key probe{const_cast<char *>(name), status->st_ino, status->st_dev};
    return hash_lookup(set, &probe) != nullptr;
}

// Tells whether two paths are the same directory entry, not merely the same file. d/x and ./d//x
// are equal, while two hard links a and b in one directory are not.
bool same_entry_name(const char *a, const char *b)
{
    const char *fa = final_component(a);
    const char *fb = final_component(b);
    size_t la = component_length(fa);
    size_t lb = component_length(fb);
    // The cheap comparison goes first and settles most unequal names without a stat. Equal lengths
    // also keep memcmp within both names.
    if (la != lb || std::memcmp(fa, fb, la) != 0)
        return false;
    char *da = directory_part(a);
    struct stat sa, sb;
    // Without the parent's identity there is no answer to give, so the error is raised with exit
    // status 1 instead of being returned.
    if (stat(da, &sa) < 0)
        error(1, errno, "%s", da);
    char *db = directory_part(b);
    if (stat(db, &sb) < 0)
        error(1, errno, "%s", db);
    std::free(da);
    std::free(db);
    return same_inode(sa, sb);
}

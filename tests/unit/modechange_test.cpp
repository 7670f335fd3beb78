#include "support/modechange.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Sets the process umask for one test and puts the old one back.
struct umask_scope {
    mode_t saved;
    explicit umask_scope(mode_t mask) : saved(umask(mask)) {}
    ~umask_scope() { umask(saved); }
};

const mode_t regular = S_IFREG;
const mode_t directory = S_IFDIR;

struct apply_case {
    const char *text;
    int masked_ops;
    mode_t mask;   // process umask while compiling
    mode_t old_mode;
    mode_t expected;
};

const apply_case apply_cases[] = {
    // Octal: the whole mode, whatever was there, umask ignored.
    {"644", MODE_MASK_ALL, 022, regular | 07777, 0644},
    {"0", MODE_MASK_ALL, 022, regular | 0755, 0},
    {"7777", 0, 0, regular, 07777},
    {"4755", 0, 077, directory | 0700, 04755},
    // Without a class the masked operators honour the umask.
    {"=rw", MODE_MASK_ALL, 022, regular | 0777, 0644},
    {"=rw", 0, 022, regular | 0777, 0666},
    {"+w", MODE_MASK_ALL, 022, regular | 0444, 0644},
    {"+w", 0, 022, regular | 0444, 0666},
    {"-w", MODE_MASK_ALL, 022, regular | 0666, 0466},  // the umask keeps -w off g and o
    {"-w", MODE_MASK_PLUS, 022, regular | 0666, 0444}, // '-' not masked here
    {"=", MODE_MASK_ALL, 022, regular | 04777, 0},
    // An explicit class ignores the umask.
    {"a=rw", MODE_MASK_ALL, 077, regular | 0, 0666},
    {"a=r", MODE_MASK_ALL, 0, regular | 0777, 0444},
    {"u+x,go-w", MODE_MASK_ALL, 022, regular | 0666, 0744},
    {"ug=rwx,o=", 0, 0, regular | 0777, 0770},
    {"u=rw,g=r,o=", 0, 0, regular | 07777, 0640},  // each class owns its special bit
    // X: execute only for directories or when some execute bit is set.
    {"a+X", 0, 0, regular | 0644, 0644},
    {"a+X", 0, 0, directory | 0644, 0755},
    {"a+X", 0, 0, regular | 0744, 0755},
    {"u+x,a+X", 0, 0, regular | 0644, 0755},       // sees the bit set by the earlier clause
    {"+X", MODE_MASK_ALL, 027, directory | 0600, 0710},
    // Special bits.
    {"u+s", 0, 0, regular | 0755, 04755},
    {"g+s", 0, 0, directory | 0755, 02755},
    {"o+s", 0, 0, regular | 0755, 0755},           // s means nothing for others
    {"+t", 0, 0, directory | 0777, 01777},
    {"a-st", 0, 0, regular | 07777, 0777},
    // Copying one class's existing bits.
    {"g=u", 0, 0, regular | 0640, 0660},
    {"o=u", 0, 0, regular | 0600, 0606},
    {"u=g", 0, 0, regular | 0060, 0660},
    {"go=u", 0, 0, regular | 0751, 0777},
    {"o+g", 0, 0, regular | 0750, 0755},
    {"g-o", 0, 0, regular | 0775, 0725},
    {"u=gx", 0, 0, regular | 0040, 0440},         // the copy letter's class is the source
    // Several operations in one clause, and empty clauses.
    {"u+r-w=x", 0, 0, regular | 0600, 0100},
    {"a=r+w-r", 0, 0, regular | 0, 0222},
    {"u+x,", 0, 0, regular | 0644, 0744},
    {"u,+x", 0, 0, regular | 0644, 0755},
    {"g+w,,o+w", 0, 0, regular | 0644, 0666},
};

TEST(mode_changes, compile_and_apply)
{
    for (const auto &c : apply_cases) {
        mode_change *changes = nullptr;
        {
            umask_scope scope(c.mask);
            ASSERT_EQ(mode_compile_changes(c.text, c.masked_ops, &changes), MODE_COMPILED)
                << c.text;
            EXPECT_EQ(umask(c.mask), c.mask) << "umask not restored by " << c.text;
        }
        ASSERT_NE(changes, nullptr) << c.text;
        EXPECT_EQ(mode_apply_changes(c.old_mode, changes), c.expected)
            << c.text << " on 0" << std::oct << c.old_mode;
        mode_free_changes(changes);
    }
}

TEST(mode_changes, octal_is_one_assignment_of_all_bits)
{
    mode_change *changes = nullptr;
    ASSERT_EQ(mode_compile_changes("644", MODE_MASK_ALL, &changes), MODE_COMPILED);
    ASSERT_NE(changes, nullptr);
    EXPECT_EQ(changes->op, '=');
    EXPECT_EQ(changes->affected, 07777u);
    EXPECT_EQ(changes->value, 0644u);
    EXPECT_EQ(changes->next, nullptr);
    mode_free_changes(changes);
}

TEST(mode_changes, invalid_texts)
{
    const char *cases[] = {
        "",
        "10000",     // octal beyond 07777
        "77777777777",  // octal beyond 32 bits
        "0644x",     // not a number, and not symbolic either
        "-644",
        "u",         // classes without an operator: no change at all
        "ugo",
        ",",
        "u+ug",      // a second copy letter after a value
        "u+ru",      // a copy letter after permission bits
        "u+x!",      // trailing junk
        "u+x y",
        "z+x",
        "+x,v",
        "u*x",
    };
    for (const char *text : cases) {
        mode_change *changes = reinterpret_cast<mode_change *>(1);
        EXPECT_EQ(mode_compile_changes(text, MODE_MASK_ALL, &changes), MODE_INVALID)
            << '"' << text << '"';
        EXPECT_EQ(changes, nullptr) << text;
    }
}

}  // namespace

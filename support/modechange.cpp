#include "support/modechange.h"

#include <sys/stat.h>

#include <cstdlib>

#include "support/xstrtol.h"

static const mode_t all_mode_bits = 07777;

// Builds the list in order; on any failure everything built is freed.
struct change_list {
    mode_change *head = nullptr;
    // The link to fill next: head at first, then the last node's next. It starts out pointing into
    // the struct itself, so a copied change_list would still append through the original.
    mode_change **tail = &head;
};

// Uses malloc to match the free in mode_free_changes. On failure the list is untouched, so its
// earlier nodes can still be released through head.
static mode_change *append_change(change_list *list, char op, mode_t affected)
{
    mode_change *change = static_cast<mode_change *>(std::malloc(sizeof(mode_change)));
    if (!change)
        return nullptr;
    change->op = op;
    change->flags = 0;
    change->affected = affected;
    change->value = 0;
    change->next = nullptr;
    *list->tail = change;
    list->tail = &change->next;
    return change;
}

static mode_compile_result fail(change_list *list, mode_compile_result result,
                                mode_change **changes)
{
    mode_free_changes(list->head);
    *changes = nullptr;
    return result;
}

static int operator_mask(char op)
{
    switch (op) {
    case '=': return MODE_MASK_EQUALS;
    case '+': return MODE_MASK_PLUS;
    default: return MODE_MASK_MINUS;
    }
}

// Each class carries its special bit beside its rwx bits, so u+s yields 06000 & 04700 = 04000.
// Zero means the letter names no class and ends the caller's scan.
static mode_t class_bits(char letter)
{
    switch (letter) {
    case 'u': return S_ISUID | S_IRWXU;
    case 'g': return S_ISGID | S_IRWXG;
    case 'o': return S_ISVTX | S_IRWXO;
    case 'a': return all_mode_bits;
    default: return 0;
    }
}

// Reads the permission letters after an operator into change; false when
// they cannot form a valid operation (a copy letter after other bits).
static bool read_permissions(const char **text, mode_change *change)
{
    const char *p = *text;
    for (;; p++) {
        mode_t copy = 0;
        switch (*p) {
        case 'r': change->value |= 0444 & change->affected; continue;
        case 'w': change->value |= 0222 & change->affected; continue;
        case 'X': change->flags |= MODE_X_IF_ANY_X; [[fallthrough]];
        case 'x': change->value |= 0111 & change->affected; continue;
        case 's': change->value |= (S_ISUID | S_ISGID) & change->affected; continue;
        case 't': change->value |= S_ISVTX & change->affected; continue;
        case 'u': copy = S_IRWXU; break;
        case 'g': copy = S_IRWXG; break;
        case 'o': copy = S_IRWXO; break;
        default: *text = p; return true;
        }
        if (change->value != 0)
            return false;
        change->value = copy;
        change->flags |= MODE_COPY_EXISTING;
    }
}

static mode_compile_result compile_symbolic(const char *text, int masked_ops, mode_change **changes)
{
    mode_t umask_bits = umask(0);
    umask(umask_bits);

    change_list list;
    const char *p = text;
    for (;;) {
        mode_t classes = 0;
        for (mode_t bits; (bits = class_bits(*p)) != 0; p++)
            classes |= bits;
        bool no_class = classes == 0;
        if (no_class)
            classes = all_mode_bits;

        while (*p == '=' || *p == '+' || *p == '-') {
            char op = *p++;
            bool masked = no_class && (masked_ops & operator_mask(op));
            // "=rw" without a class clears everything first, so that the
            // bits the umask keeps out end up cleared rather than kept.
            if (masked && op == '=' && !append_change(&list, '=', all_mode_bits))
                return fail(&list, MODE_MEMORY_EXHAUSTED, changes);
            mode_t affected = masked ? all_mode_bits & ~umask_bits : classes;
            mode_change *change = append_change(&list, op, affected);
            if (!change)
                return fail(&list, MODE_MEMORY_EXHAUSTED, changes);
            if (!read_permissions(&p, change))
                return fail(&list, MODE_INVALID, changes);
        }

        if (*p == ',') {
            p++;
            continue;
        }
        if (*p != '\0')
            return fail(&list, MODE_INVALID, changes);
        break;
    }
    if (!list.head)
        return fail(&list, MODE_INVALID, changes);
    *changes = list.head;
    return MODE_COMPILED;
}

mode_compile_result mode_compile_changes(const char *text, int masked_ops, mode_change **changes)
{
    uint32_t octal;
    if (xstrtoul(text, nullptr, 8, &octal, "") == CONV_OK) {
        change_list list;
        if (octal & ~all_mode_bits)
            return fail(&list, MODE_INVALID, changes);
        mode_change *change = append_change(&list, '=', all_mode_bits);
        if (!change)
            return fail(&list, MODE_MEMORY_EXHAUSTED, changes);
        change->value = static_cast<mode_t>(octal);
        *changes = change;
        return MODE_COMPILED;
    }
    return compile_symbolic(text, masked_ops, changes);
}

// The bits a copy operation (g=u and the like) takes from current: the
// named class's bits, spread to the other two classes, within affected.
// The copy letter set all three bits of its class, so a full class in the
// value tells which one it was even when permission letters followed.
static mode_t copied_bits(mode_t current, const mode_change *change)
{
    mode_t v = current & change->value;
    if ((change->value & S_IRWXU) == S_IRWXU) {
        v |= ((v & S_IRUSR) ? S_IRGRP | S_IROTH : 0) | ((v & S_IWUSR) ? S_IWGRP | S_IWOTH : 0) |
             ((v & S_IXUSR) ? S_IXGRP | S_IXOTH : 0);
    } else if ((change->value & S_IRWXG) == S_IRWXG) {
        v |= ((v & S_IRGRP) ? S_IRUSR | S_IROTH : 0) | ((v & S_IWGRP) ? S_IWUSR | S_IWOTH : 0) |
             ((v & S_IXGRP) ? S_IXUSR | S_IXOTH : 0);
    } else {
        v |= ((v & S_IROTH) ? S_IRUSR | S_IRGRP : 0) | ((v & S_IWOTH) ? S_IWUSR | S_IWGRP : 0) |
             ((v & S_IXOTH) ? S_IXUSR | S_IXGRP : 0);
    }
    return v & change->affected;
}

mode_t mode_apply_changes(mode_t old_mode, const mode_change *changes)
{
    mode_t current = old_mode & all_mode_bits;
    for (const mode_change *change = changes; change; change = change->next) {
        mode_t v;
        if (change->flags & MODE_COPY_EXISTING) {
            v = copied_bits(current, change);
        } else {
            v = change->value;
            if ((change->flags & MODE_X_IF_ANY_X) && !S_ISDIR(old_mode) &&
                !(current & (S_IXUSR | S_IXGRP | S_IXOTH)))
                v &= ~static_cast<mode_t>(S_IXUSR | S_IXGRP | S_IXOTH);
        }
        switch (change->op) {
        case '=': current = (current & ~change->affected) | v; break;
        case '+': current |= v; break;
        default: current &= ~v; break;
        }
    }
    return current;
}

void mode_free_changes(mode_change *changes)
{
    while (changes) {
        mode_change *next = changes->next;
        std::free(changes);
        changes = next;
    }
}

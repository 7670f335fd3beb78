/* Floor: walks the headers of an archive of 512-byte blocks with pread,
   never reading member data, to the first zero block.
   Usage: header_walk [-l|-v|-V] ARCHIVE
   -l prints each member name, -v a long line (mode, owner/group, size,
   time, name) as the archiver's verbose listing does; -V the same lines
   built by hand in a buffer written out 64 KiB at a time, with no
   formatting call at all.  */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Stops at the first byte that is not an octal digit, so a space or NUL ends the number and a
   field that starts with one gives 0. "0000644" gives 6*64 + 4*8 + 4 = 420. */
static unsigned long long octal(const char *field, int width)
{
    unsigned long long value = 0;
    for (int i = 0; i < width && field[i] >= '0' && field[i] <= '7'; ++i)
        value = value * 8 + (unsigned)(field[i] - '0');
    return value;
}

/* The ten letters of the type and mode of header h, and its local time. */
static void mode_and_time(const unsigned char *h, char *mode, struct tm *parts)
{
    static const char letters[] = "rwxrwxrwx";
    unsigned long long bits = octal((const char *)h + 100, 8);
    mode[0] = h[156] == '5' ? 'd' : '-';
    /* Takes the bits from 8 down to 0, so 0644 gives "rw-r--r--". Only mode[0] to mode[9] are set;
       the caller fills mode[10]. */
    for (int i = 0; i < 9; ++i)
        mode[i + 1] = bits & (1u << (8 - i)) ? letters[i] : '-';
    time_t mtime = (time_t)octal((const char *)h + 136, 12);
    localtime_r(&mtime, parts);
}

static void long_line(const unsigned char *h, const char *name, unsigned long long size)
{
    char mode[11];
    struct tm parts;
    mode_and_time(h, mode, &parts);
    mode[10] = 0;
    /* The owner/group/size column widens as the archiver's does. */
    static int column = 18;
    char owner[33], group[33], digits[24];
    /* The precision keeps the read inside the 32-byte field, which may lack a terminating NUL. */
    snprintf(owner, sizeof owner, "%.32s", (const char *)h + 265);
    snprintf(group, sizeof group, "%.32s", (const char *)h + 297);
    snprintf(digits, sizeof digits, "%llu", size);
    int width = (int)(strlen(owner) + strlen(group) + strlen(digits) + 1);
    /* The column is static and only grows, so later lines keep the widest layout so far and the
       padding is never negative. With root/root and size 1024 the width is 4 + 4 + 4 + 1 = 13,
       which leaves 5 spaces of padding. */
    if (width > column)
        column = width;
    printf("%s %s/%s %*s%s %04d-%02d-%02d %02d:%02d:%02d %s\n", mode, owner, group,
           column - width, "", digits, parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
           parts.tm_hour, parts.tm_min, parts.tm_sec, name);
}

static char out[1 << 16];
static size_t used;

static void flush_out(void)
{
    /* A short write counts as a failure and ends the program. */
    if (used > 0 && write(1, out, used) != (ssize_t)used)
        exit(1);
    used = 0;
}

static void put(const char *text, size_t length)
{
    /* Flushing first keeps each piece whole in the buffer. The room is not checked again, so
       length must not exceed sizeof out. */
    if (used + length > sizeof out)
        flush_out();
    memcpy(out + used, text, length);
    used += length;
}

static void put_number(unsigned long long value, int width, char fill)
{
    char digits[24];
    int at = sizeof digits;
    /* Digits come out lowest first, so they are stored from the end backwards; the body runs once
       even for 0, which prints as "0". */
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while ((int)sizeof digits - at < width)
        digits[--at] = fill;
    put(digits + at, sizeof digits - (size_t)at);
}

static void long_line_by_hand(const unsigned char *h, const char *name, unsigned long long size)
{
    char mode[11];
    struct tm parts;
    mode_and_time(h, mode, &parts);
    /* A space instead of a terminator lets one put of 11 bytes write the mode and its separator. */
    mode[10] = ' ';
    static int column = 18;
    size_t owner = strnlen((const char *)h + 265, 32), group = strnlen((const char *)h + 297, 32);
    int digits = 1;
    for (unsigned long long rest = size; rest >= 10; rest /= 10)
        ++digits;
    int width = (int)(owner + group) + digits + 1;
    if (width > column)
        column = width;
    put(mode, 11);
    put((const char *)h + 265, owner);
    put("/", 1);
    put((const char *)h + 297, group);
    put(" ", 1);
    put_number(size, column - width + digits, ' ');
    put(" ", 1);
    /* tm_year counts from 1900 and tm_mon from 0, hence the additions. */
    put_number((unsigned long long)(parts.tm_year + 1900), 4, '0');
    put("-", 1);
    put_number((unsigned long long)parts.tm_mon + 1, 2, '0');
    put("-", 1);
    put_number((unsigned long long)parts.tm_mday, 2, '0');
    put(" ", 1);
    put_number((unsigned long long)parts.tm_hour, 2, '0');
    put(":", 1);
    put_number((unsigned long long)parts.tm_min, 2, '0');
    put(":", 1);
    put_number((unsigned long long)parts.tm_sec, 2, '0');
    put(" ", 1);
    put(name, strlen(name));
    put("\n", 1);
}

int main(int argc, char **argv)
{
    int print = 0;
    if (argc == 3 && strcmp(argv[1], "-l") == 0)
        print = 1;
    if (argc == 3 && strcmp(argv[1], "-v") == 0)
        print = 2;
    if (argc == 3 && strcmp(argv[1], "-V") == 0)
        print = 3;
    int fd = open(argv[argc - 1], O_RDONLY);
    if (fd < 0)
        return 1;
    unsigned char h[512];
    off_t at = 0;
    unsigned long long members = 0;
    /* A short read at the end of the file stops the walk too, and only the first byte of a block
       is tested for zero. */
    while (pread(fd, h, 512, at) == 512 && h[0] != 0) {
        unsigned long long size = octal((const char *)h + 124, 12);
        if (print) {
            char name[257];
            /* A non-empty prefix field goes before the name with a slash; 155 + 1 + 100 characters
               and the NUL just fill the 257 bytes. */
            if (h[345] != 0)
                snprintf(name, sizeof name, "%.155s/%.100s", h + 345, h);
            else
                snprintf(name, sizeof name, "%.100s", h);
            if (print == 1)
                printf("%s\n", name);
            else if (print == 2)
                long_line(h, name, size);
            else
                long_line_by_hand(h, name, size);
        }
        /* Data is rounded up to whole blocks: size 513 advances by 512 + 1024, size 0 by the
           header alone. */
        at += 512 + (off_t)((size + 511) / 512 * 512);
        ++members;
    }
    /* Writes the last partial buffer of -V; in the other modes used is 0 and nothing happens. */
    flush_out();
    return members == 0;
}

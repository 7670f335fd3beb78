/* Writes an archive of COUNT members of SIZE bytes each in the ustar
   layout (512-byte headers, data padded to blocks, two zero blocks, the
   whole padded to 20-block records), so that benchmarks need not create
   and archive a million files first.  Member names are PREFIX followed by
   a number; with DIRS > 0 they are spread over DIRS directories.
   Usage: make_archive OUT COUNT SIZE PREFIX DIRS [NAMES_OUT]  */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void octal(char *field, int width, unsigned long long value)
{
    snprintf(field, (size_t)width, "%0*llo", width - 1, value);
}

int main(int argc, char **argv)
{
    if (argc < 6)
        return 2;
    FILE *out = fopen(argv[1], "wb");
    long count = atol(argv[2]);
    unsigned long long size = strtoull(argv[3], NULL, 10);
    const char *prefix = argv[4];
    long dirs = atol(argv[5]);
    FILE *names = argc > 6 ? fopen(argv[6], "w") : NULL;
    if (!out)
        return 1;
    static char pad[512];
    unsigned long long data_blocks = (size + 511) / 512, blocks = 0;
    char *data = malloc(data_blocks * 512 + 1);
    for (unsigned long long i = 0; i < data_blocks * 512; ++i)
        data[i] = i < size ? (char)('a' + i % 26) : 0;
    for (long d = 0; d < dirs; ++d) {
        unsigned char h[512] = {0};
        snprintf((char *)h, 100, "%s%04ld/", prefix, d);
        octal((char *)h + 100, 8, 0755);
        octal((char *)h + 108, 8, 0);
        octal((char *)h + 116, 8, 0);
        octal((char *)h + 124, 12, 0);
        octal((char *)h + 136, 12, 1000000000);
        h[156] = '5';
        memcpy(h + 257, "ustar\0" "00", 8);
        strcpy((char *)h + 265, "root");
        strcpy((char *)h + 297, "root");
        memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (int k = 0; k < 512; ++k)
            sum += h[k];
        snprintf((char *)h + 148, 8, "%06o", sum);
        fwrite(h, 1, 512, out);
        ++blocks;
    }
    for (long i = 0; i < count; ++i) {
        unsigned char h[512] = {0};
        if (dirs > 0)
            snprintf((char *)h, 100, "%s%04ld/f%07ld", prefix, i % dirs, i);
        else
            snprintf((char *)h, 100, "%sf%07ld", prefix, i);
        if (names)
            fprintf(names, "%s\n", (char *)h);
        octal((char *)h + 100, 8, 0644);
        octal((char *)h + 108, 8, 0);
        octal((char *)h + 116, 8, 0);
        octal((char *)h + 124, 12, size);
        octal((char *)h + 136, 12, 1000000000);
        h[156] = '0';
        memcpy(h + 257, "ustar\0" "00", 8);
        strcpy((char *)h + 265, "root");
        strcpy((char *)h + 297, "root");
        memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (int k = 0; k < 512; ++k)
            sum += h[k];
        snprintf((char *)h + 148, 8, "%06o", sum);
        fwrite(h, 1, 512, out);
        fwrite(data, 1, data_blocks * 512, out);
        blocks += 1 + data_blocks;
    }
    fwrite(pad, 1, 512, out);
    fwrite(pad, 1, 512, out);
    blocks += 2;
    while (blocks % 20 != 0) {
        fwrite(pad, 1, 512, out);
        ++blocks;
    }
    if (names && fclose(names) != 0)
        return 1;
    return fclose(out) != 0;
}

// Placeholder entry until the command line lands: refuses every request.
#include <cstdio>
int main(int, char **argv)
{
    std::fprintf(stderr, "%s: not built yet\n", argv[0]);
    return 2;
}

// A whole file's bytes read and written in one call, and a directory's
// entries, for tests that look at what a routine left on disk.
#pragma once

#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The names in `dir`, "." and ".." left out.
inline std::set<std::string> directory_entries(const std::string &dir)
{
    std::set<std::string> names;
    DIR *stream = opendir(dir.c_str());
    if (stream == nullptr)
        return names;
    while (dirent *entry = readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    closedir(stream);
    return names;
}

// Whole-file reads for the texture folder's tests of files on disk. Header
// only; any thread.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace tex_files {

// Every byte of the file at path; empty when it cannot be opened.
inline std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> v;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return v;
    uint8_t b[65536];
    size_t r;
    while ((r = fread(b, 1, sizeof b, f)) > 0)
        v.insert(v.end(), b, b + r);
    fclose(f);
    return v;
}

}  // namespace tex_files

// Files of the astcenc tool: a TGA picture for it to encode, running it, and
// the blocks of the .astc file it writes (the reference tests and the
// decoder's benchmark).
#pragma once

#include <spawn.h>
#include <stdint.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace astc_test {

// An uncompressed 32-bit TGA of w x h RGBA texels, top row first.
inline bool write_tga(const std::string& path, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h)
{
    uint8_t hdr[18] = {};
    hdr[2] = 2;  // uncompressed true colour
    hdr[12] = (uint8_t)w, hdr[13] = (uint8_t)(w >> 8), hdr[14] = (uint8_t)h, hdr[15] = (uint8_t)(h >> 8);
    hdr[16] = 32;
    hdr[17] = 0x28;  // 8 alpha bits, top-left origin
    std::vector<uint8_t> bgra(rgba.size());
    for (size_t i = 0; i < rgba.size(); i += 4)
        bgra[i] = rgba[i + 2], bgra[i + 1] = rgba[i + 1], bgra[i + 2] = rgba[i], bgra[i + 3] = rgba[i + 3];
    std::ofstream f(path, std::ios::binary);
    f.write((const char*)hdr, sizeof hdr);
    f.write((const char*)bgra.data(), (std::streamsize)bgra.size());
    return (bool)f;
}

// Runs args[0] with the arguments; its exit code, -1 when it did not run or
// was killed.
inline int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The blocks of an .astc file (16-byte header: magic, footprint, size).
inline bool read_astc(const std::string& path, int bw, int bh, uint32_t w, uint32_t h, std::vector<uint8_t>* blocks)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (d.size() < 16 || d[0] != 0x13 || d[1] != 0xAB || d[2] != 0xA1 || d[3] != 0x5C || d[4] != bw || d[5] != bh)
        return false;
    uint32_t fw = d[7] | d[8] << 8 | d[9] << 16, fh = d[10] | d[11] << 8 | d[12] << 16;
    size_t n = (size_t)((w + bw - 1) / bw) * ((h + bh - 1) / bh) * 16;
    if (fw != w || fh != h || d.size() != 16 + n)
        return false;
    blocks->assign(d.begin() + 16, d.end());
    return true;
}

}  // namespace astc_test

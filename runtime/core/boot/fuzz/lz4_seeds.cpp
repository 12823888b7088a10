// Writes the LZ4 fuzz target's seed corpus: blocks made by liblz4 from a few
// kinds of data, each prefixed with its decoded size (two bytes).
#include <lz4.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    // The corpus folder and its parents.
    std::string dir = argv[1];
    for (size_t i = 1; i <= dir.size(); i++)
        if (i == dir.size() || dir[i] == '/')
            mkdir(dir.substr(0, i).c_str(), 0755);
    const char* text = "the quick brown fox jumps over the lazy dog; the quick brown fox again";
    unsigned char in[4][4096];
    int sizes[4] = {64, 1000, 4096, 300};
    for (int i = 0; i < 4096; i++) {
        in[0][i] = (unsigned char)(i * 7);
        in[1][i] = (unsigned char)text[i % strlen(text)];
        in[2][i] = 0;
        in[3][i] = (unsigned char)(rand() & 0xFF);
    }
    for (int k = 0; k < 4; k++) {
        char out[8192];
        int n = LZ4_compress_default((const char*)in[k], out + 2, sizes[k], (int)sizeof out - 2);
        if (n <= 0)
            return 1;
        out[0] = (char)(sizes[k] & 0xFF);
        out[1] = (char)(sizes[k] >> 8);
        char path[4096];
        snprintf(path, sizeof path, "%s/seed%d", argv[1], k);
        FILE* f = fopen(path, "wb");
        if (!f || fwrite(out, 1, (size_t)n + 2, f) != (size_t)n + 2)
            return 1;
        fclose(f);
    }
    return 0;
}

// Linked into every benchmark: the files the runtime saves during a run (the
// pipeline cache, otherwise beside the executable, in the game folder) go
// into a folder of this run under the temporary directory, removed when the
// process ends. A place the caller named (QELT_PIPELINE_CACHE) is kept.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

char g_dir[4096];

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Registered before the runtime's exit work (this runs before main), so it
// runs after the last save.
void remove_dir() { nftw(g_dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

__attribute__((constructor)) void bench_files_in_temp()
{
    if (getenv("QELT_PIPELINE_CACHE"))
        return;
    const char* tmp = getenv("TMPDIR");
    int n = snprintf(g_dir, sizeof g_dir, "%s/qelt-bench-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (n < 0 || (size_t)n >= sizeof g_dir || !mkdtemp(g_dir)) {
        fprintf(stderr, "bench: no temporary folder for the pipeline cache\n");
        exit(1);
    }
    char path[4200];
    snprintf(path, sizeof path, "%s/pipeline-cache.bin", g_dir);
    setenv("QELT_PIPELINE_CACHE", path, 1);
    atexit(remove_dir);
}

}  // namespace

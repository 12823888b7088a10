// "--unpack" of a package of large zstd entries against "zstd -d" of the same
// entries, both run as programs writing into fresh folders of one file system.
// The figure to watch: zstd's time over ours (target 0.8 or more).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "sdk/fs/tests/nup_writer.h"
#include "qelt_test_paths.h"

// Compares the wall time of two child programs that decompress the same data. The first call of
// fixture() builds a temporary folder holding one package and the same entries as separate zstd
// files. Each benchmark then hands its command line to timed(), which empties the output folder
// off the clock and starts the program through Fixture::run. The fixture is shared by both
// benchmarks and removed when the process exits.
extern char** environ;

namespace {

constexpr int kEntries = 8;
// 32 MiB, so one iteration decodes 8 x 32 = 256 MiB.
constexpr size_t kEntrySize = 32u << 20;

struct Fixture {
    std::string dir, package;
    std::vector<std::string> frames;   // the same zstd streams as separate .zst files
    Fixture()
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array.
        char t[] = "/tmp/qelt-fs-bench-XXXXXX";
        dir = mkdtemp(t);
        // Game-like data: runs of words from a small vocabulary with random bytes
        // between them (compresses about 3 to 1).
        std::mt19937_64 rng(7);
        // The fixed seed gives the same entries on each run, which keeps results comparable.
        std::vector<NupFile> files;
        for (int i = 0; i < kEntries; i++) {
            std::string d;
            d.reserve(kEntrySize);
            while (d.size() < kEntrySize) {
                uint64_t r = rng();
                // The lowest bit picks words or eight random bytes. The length runs from 6
                // ("vertex") to 35, inside the 41 characters of the literal.
                if (r & 1)
                    d.append("vertex normal texcoord bone weight index ", 6 + (r >> 8) % 30);
                else
                    for (int k = 0; k < 8; k++)
                        d.push_back((char)(r >> (8 * k)));
            }
            // The last append can overshoot by up to 34 bytes; both sides rely on entries of
            // exactly kEntrySize.
            d.resize(kEntrySize);
            files.push_back({"romfs/data/chunk" + std::to_string(i) + ".bin", d, true});
        }
        std::string img = nup_build(files);
        package = dir + "/t.nup";
        write(package, img);
        for (int i = 0; i < kEntries; i++) {
            std::string z(ZSTD_compressBound(kEntrySize), '\0');
            // The buffer starts at zstd's worst-case size and is then cut to the length the
            // compressor returned.
            z.resize(ZSTD_compress(&z[0], z.size(), files[i].data.data(), kEntrySize, 3));
            frames.push_back(dir + "/chunk" + std::to_string(i) + ".bin.zst");
            write(frames.back(), z);
        }
    }
    ~Fixture() { run({"rm", "-rf", dir}); }
    static void write(const std::string& path, const std::string& data)
    {
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    // Returns the raw wait status: 0 only when the program ran and exited with 0, and -1 when it
    // could not be started.
    static int run(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back((char*)a.c_str());
        // The spawn call finds the end of the arguments by this null. The pointers borrow from
        // args, which outlives the call.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        int st = -1;
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0)
            waitpid(pid, &st, 0);
        posix_spawn_file_actions_destroy(&fa);
        return st;
    }
};

Fixture& fixture()
{
    // Built on first use and kept, because the library may call a benchmark function several times
    // with different iteration counts.
    static Fixture f;
    return f;
}

void timed(benchmark::State& state, const std::vector<std::string>& cmd, const std::string& out)
{
    for (auto _ : state) {
        // Clearing the folder stays off the clock, and each iteration writes into an empty folder.
        state.PauseTiming();
        Fixture::run({"rm", "-rf", out});
        Fixture::run({"mkdir", "-p", out});
        state.ResumeTiming();
        if (Fixture::run(cmd) != 0)
            state.SkipWithError("the command failed");
    }
    // Counts decoded bytes for both programs, so their throughput figures compare directly.
    state.SetBytesProcessed((int64_t)state.iterations() * kEntries * (int64_t)kEntrySize);
}

void BM_QeltUnpack(benchmark::State& state)
{
    Fixture& f = fixture();
    std::string out = f.dir + "/out-qelt";
    timed(state, {QELT_BINARY_DIR "/qelt", "--unpack", f.package, out}, out);
}

void BM_ZstdDecompress(benchmark::State& state)
{
    Fixture& f = fixture();
    std::string out = f.dir + "/out-zstd";
    std::vector<std::string> cmd{"zstd", "-d", "-q", "-f", "--output-dir-flat", out};
    cmd.insert(cmd.end(), f.frames.begin(), f.frames.end());
    timed(state, cmd, out);
}

} // namespace

// Real time is needed because the work happens in a child process; this process's own CPU time
// would show almost none of it.
BENCHMARK(BM_ZstdDecompress)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QeltUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();

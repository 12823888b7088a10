// Small-file reads from a zstd archive with the adapter's options (cache off,
// verification on) against reads of the same files from a folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "../tests/nx_test_util.h"

namespace {

constexpr int files = 256;
constexpr size_t file_size = 4096;

struct Fixture {
    nxw::Model model;
    std::unique_ptr<nxt::MemSource> src;
    nx::Archive archive;
    std::vector<nx::FileId> ids;
    std::string folder;
    Fixture() {
        for (int i = 0; i < files; i++)
            model.manifest.put(0, "romfs/f" + std::to_string(i), nxw::pattern(file_size, i), true);
        src = std::make_unique<nxt::MemSource>(nxw::build(model).bytes);
        archive = std::move(*nx::Archive::open(*src, nxt::zstd_options()).value);
        archive.mount();
        for (int i = 0; i < files; i++) ids.push_back(archive.resolve_file(0, "romfs/f" + std::to_string(i)).value->id);
        folder = std::filesystem::temp_directory_path() / ("qelt_nx_bench." + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        for (int i = 0; i < files; i++) {
            FILE* f = fopen((folder + "/f" + std::to_string(i)).c_str(), "wb");
            fwrite(model.manifest.files[i].data.data(), 1, file_size, f);
            fclose(f);
        }
    }
    ~Fixture() { std::filesystem::remove_all(folder); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ArchiveSmallFiles(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<uint8_t> buf(file_size);
    int i = 0;
    for (auto _ : state) {
        auto r = f.archive.read_file(f.ids[i++ % files], 0, file_size, buf.data(), buf.size());
        benchmark::DoNotOptimize(r.bytes);
    }
    state.SetBytesProcessed(state.iterations() * file_size);
}
BENCHMARK(BM_ArchiveSmallFiles);

void BM_FolderSmallFiles(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<uint8_t> buf(file_size);
    int i = 0;
    for (auto _ : state) {
        int fd = open((f.folder + "/f" + std::to_string(i++ % files)).c_str(), O_RDONLY);
        ssize_t n = pread(fd, buf.data(), file_size, 0);
        close(fd);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * file_size);
}
BENCHMARK(BM_FolderSmallFiles);

}  // namespace

BENCHMARK_MAIN();

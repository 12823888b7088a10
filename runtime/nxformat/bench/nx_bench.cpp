// Small-file reads from a zstd archive with the adapter's options (cache off,
// verification on) against reads of the same files from a folder, both from
// files on disk: the archive through one open file read with pread (as the
// package adapter reads it), each loose file opened, read and closed (as the
// game's open, read and close of a file in a folder install). BM_Archive-
// AgainstFolder runs both in one run and prints their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "../tests/nx_test_util.h"
#include "bench_ratio.h"

namespace {

// The archive's bytes from an open host file, as the package adapter's source.
class FileSource final : public nx::RandomAccessSource {
public:
    FileSource(int fd, uint64_t n) : fd_(fd), n_(n) {}
    uint64_t size() const override { return n_; }
    bool read_at(uint64_t offset, void* out, size_t count) const override {
        uint8_t* dst = (uint8_t*)out;
        while (count) {
            ssize_t r = pread(fd_, dst, count, (off_t)offset);
            if (r <= 0) return false;
            dst += r, offset += (uint64_t)r, count -= (size_t)r;
        }
        return true;
    }
private:
    int fd_;
    uint64_t n_;
};

constexpr int files = 256;
constexpr size_t file_size = 4096;

struct Fixture {
    nxw::Model model;
    std::unique_ptr<FileSource> src;
    nx::Archive archive;
    std::vector<nx::FileId> ids;
    std::string folder;
    int archive_fd = -1;
    Fixture() {
        folder = std::filesystem::temp_directory_path() / ("qelt_nx_bench." + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        for (int i = 0; i < files; i++)
            model.manifest.put(0, "romfs/f" + std::to_string(i), nxw::pattern(file_size, i), true);
        write_file(folder + "/game.nx", nxw::build(model).bytes);
        archive_fd = open((folder + "/game.nx").c_str(), O_RDONLY);
        if (archive_fd < 0) {
            fprintf(stderr, "nx_bench: cannot open %s/game.nx\n", folder.c_str());
            exit(1);
        }
        src = std::make_unique<FileSource>(archive_fd, (uint64_t)lseek(archive_fd, 0, SEEK_END));
        archive = std::move(*nx::Archive::open(*src, nxt::zstd_options()).value);
        archive.mount();
        for (int i = 0; i < files; i++) ids.push_back(archive.resolve_file(0, "romfs/f" + std::to_string(i)).value->id);
        std::filesystem::create_directories(folder + "/romfs");
        for (int i = 0; i < files; i++) write_file(folder + "/romfs/f" + std::to_string(i), model.manifest.files[i].data);
    }
    ~Fixture() {
        close(archive_fd);
        std::filesystem::remove_all(folder);
    }
    static void write_file(const std::string& path, const nxw::Bytes& b) {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
            fprintf(stderr, "nx_bench: cannot write %s\n", path.c_str());
            exit(1);
        }
    }
    void read_archive(int i, uint8_t* buf) {
        auto r = archive.read_file(ids[i % files], 0, file_size, buf, file_size);
        benchmark::DoNotOptimize(r.bytes);
    }
    void read_folder(int i, uint8_t* buf) {
        int fd = open((folder + "/romfs/f" + std::to_string(i % files)).c_str(), O_RDONLY);
        ssize_t n = pread(fd, buf, file_size, 0);
        close(fd);
        benchmark::DoNotOptimize(n);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ArchiveSmallFiles(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<uint8_t> buf(file_size);
    int i = 0;
    for (auto _ : state) f.read_archive(i++, buf.data());
    state.SetBytesProcessed(state.iterations() * file_size);
}
BENCHMARK(BM_ArchiveSmallFiles);

void BM_FolderSmallFiles(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<uint8_t> buf(file_size);
    int i = 0;
    for (auto _ : state) f.read_folder(i++, buf.data());
    state.SetBytesProcessed(state.iterations() * file_size);
}
BENCHMARK(BM_FolderSmallFiles);

void BM_ArchiveAgainstFolder(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<uint8_t> buf(file_size);
    int i = 0;
    bench_against(
        state, [&] { f.read_archive(i, buf.data()); },
        [&] { f.read_folder(i++, buf.data()); });
}
BENCHMARK(BM_ArchiveAgainstFolder);

}  // namespace

BENCHMARK_MAIN();

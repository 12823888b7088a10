// The capture stream against the zstd tool: what the writer makes is read back
// by "zstd -dc" and walked record by record by this file's own walker, and the
// reader takes streams that the tool wrote (several frames, cut files) with the
// records this file laid out by hand.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gfx/cap/cap.h"
#include "run.h"

namespace {

struct Rec {
    uint32_t type;
    std::string payload;
};

std::string frame(uint32_t type, uint64_t size)
{
    CapHdr h = {type, 0, size};
    return std::string((const char*)&h, sizeof h);
}

std::string bytes_of(const std::vector<Rec>& recs)
{
    std::string s;
    for (const Rec& r : recs)
        s += frame(r.type, r.payload.size()) + r.payload;
    return s;
}

// The records of a decompressed stream; false when a frame or payload runs past
// the end or a frame's pad is not zero.
bool walk(const std::string& raw, std::vector<Rec>* out)
{
    size_t at = 0;
    while (at < raw.size()) {
        if (raw.size() - at < sizeof(CapHdr))
            return false;
        CapHdr h;
        memcpy(&h, raw.data() + at, sizeof h);
        at += sizeof h;
        if (h.pad != 0 || h.size > raw.size() - at)
            return false;
        out->push_back({h.type, raw.substr(at, h.size)});
        at += h.size;
    }
    return true;
}

std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        s[i] = (char)(i % 7 == 0 ? x : i);  // partly compressible
    }
    return s;
}

std::string zstd_cli() { return QELT_ZSTD_CLI; }

// "zstd -dc" of the file.
std::string decompress(const std::string& path)
{
    RunResult r = run_program({zstd_cli(), "-q", "-dc", path});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

// The raw bytes as a file compressed by the tool, one frame per piece.
void compress_pieces(const std::string& path, const std::vector<std::string>& pieces)
{
    unlink(path.c_str());
    for (size_t i = 0; i < pieces.size(); i++) {
        std::string raw = path + ".raw";
        ASSERT_TRUE(write_text(raw, pieces[i]));
        RunResult r = run_program({"/bin/sh", "-c", zstd_cli() + " -q -1 -c '" + raw + "' >> '" + path + "'"});
        ASSERT_EQ(r.code, 0) << r.err;
        unlink(raw.c_str());
    }
}

// What a reader hands out: every record, payloads read in pieces of `piece`
// bytes (0: whole), only the first `take` bytes of each when take is set.
std::vector<Rec> read_all(const std::string& path, size_t piece = 0, size_t take = SIZE_MAX)
{
    std::vector<Rec> out;
    CapIn* in = cap_in_open(path.c_str());
    EXPECT_TRUE(in);
    if (!in)
        return out;
    CapHdr h;
    while (cap_in_next(in, &h)) {
        Rec r{h.type, std::string()};
        uint64_t want = h.size < take ? h.size : take;
        r.payload.resize(want);
        for (uint64_t at = 0; at < want;) {
            uint64_t k = piece && want - at > piece ? piece : want - at;
            cap_in_read(in, &r.payload[at], k);
            at += k;
        }
        EXPECT_EQ(cap_in_left(in), h.size - want);
        out.push_back(std::move(r));
    }
    cap_in_close(in);
    return out;
}

void expect_same(const std::vector<Rec>& got, const std::vector<Rec>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].type, want[i].type) << "record " << i;
        EXPECT_TRUE(got[i].payload == want[i].payload) << "record " << i << " of " << want[i].payload.size()
                                                         << " bytes differs";
    }
}

CapMeta meta()
{
    CapMeta m{};
    memcpy(m.magic, "QELBCAP1", 8);
    m.version = 1;
    m.first_frame = 3;
    m.frames = 2;
    return m;
}

std::string meta_bytes()
{
    CapMeta m = meta();
    return std::string((const char*)&m, sizeof m);
}

constexpr uint64_t k64M = 0x4000000;

// ---- The writer, read by the tool ------------------------------------------------------

// Records in two parts, frames with pieces after them, an empty record, and one
// larger than the compression's buffers: the decompressed file is exactly the
// frames and payloads, then "end".
TEST(CapStream, WriterOutputIsTheRecordsThenEnd)
{
    TempDir d;
    std::string path = d.file("capture.zst");
    std::string big = pattern(3 << 20, 7), a = pattern(100, 1), b = pattern(37, 2);
    CapOut* o = cap_out_open(path.c_str());
    CapMeta m = meta();
    cap_out(o, CAP_META, &m, sizeof m, nullptr, 0);
    cap_out(o, CAP_MEM, a.data(), a.size(), b.data(), b.size());
    cap_out(o, CAP_FINISH, nullptr, 0, nullptr, 0);
    cap_out_frame(o, CAP_SUBMIT, 8 + big.size());
    uint64_t n = 1;
    cap_out_raw(o, &n, 8);
    cap_out_raw(o, big.data(), big.size());
    cap_out_raw(o, nullptr, 0);
    EXPECT_EQ(access(path.c_str(), F_OK), -1) << "a capture under way sits under its name";
    uint64_t pushed = cap_out_bytes(o);
    cap_out_close(o);

    std::vector<Rec> want = {{CAP_META, meta_bytes()},
                             {CAP_MEM, a + b},
                             {CAP_FINISH, ""},
                             {CAP_SUBMIT, std::string((const char*)&n, 8) + big},
                             {CAP_END, ""}};
    std::string raw = decompress(path);
    EXPECT_EQ(pushed + sizeof(CapHdr), raw.size()) << "the byte count misses what was pushed";
    std::vector<Rec> got;
    ASSERT_TRUE(walk(raw, &got));
    expect_same(got, want);
    RunResult ls = run_program({"/bin/ls", "-A", d.path});
    EXPECT_EQ(ls.out, "capture.zst\n") << "a temporary was left beside the capture";
}

// ---- The reader, over what the tool wrote ------------------------------------------

struct ReadCase {
    const char* name;
    std::vector<std::vector<Rec>> frames;  // the records, split into zstd frames
    size_t piece;                          // read payloads in pieces of this size (0: whole)
    size_t take;                           // read only this much of each payload
    bool resplit;                          // cut the bytes into frames inside a record instead
};

// Records of 0 bytes, of exactly 64 MiB (buffered) and one byte more
// (streamed), records spread over several zstd frames and split inside a
// record, partial reads that leave the rest to be skipped by the next record:
// the records come out as laid out, and the stream ends at "end" even with
// bytes after it.
TEST(CapStream, ReaderTakesTheToolsStreams)
{
    std::string at64 = pattern(k64M, 3), past64 = pattern(k64M + 1, 4);
    std::vector<Rec> small = {{CAP_META, meta_bytes()}, {CAP_FINISH, ""}, {CAP_FRAME, std::string(8, '\x05')}};
    ReadCase cases[] = {
        {"meta and end", {{{CAP_META, meta_bytes()}, {CAP_END, ""}}}, 0, SIZE_MAX, false},
        {"empty records", {{small[0], small[1], small[1], small[2], {CAP_END, ""}}}, 0, SIZE_MAX, false},
        {"frames in records", {{small[0], small[1], small[2], {CAP_END, ""}}}, 3, SIZE_MAX, true},
        {"64 MiB and one more, whole", {{{CAP_MEM, at64}, {CAP_MEM, past64}, small[2], {CAP_END, ""}}}, 0, SIZE_MAX,
         false},
        {"64 MiB and one more, in pieces", {{{CAP_MEM, at64}}, {{CAP_MEM, past64}, {CAP_END, ""}}}, 1 << 20, SIZE_MAX,
         false},
        {"partial reads skip the rest", {{{CAP_MEM, at64}, {CAP_MEM, past64}, small[2], {CAP_END, ""}}}, 0, 100,
         false},
        {"no end record", {{small[0], small[2]}}, 0, SIZE_MAX, false},
        {"bytes after end", {{small[0], {CAP_END, ""}, small[2]}}, 0, SIZE_MAX, false},
    };
    TempDir d;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> pieces;
        std::vector<Rec> want;
        bool ended = false;
        for (const auto& f : c.frames) {
            pieces.push_back(bytes_of(f));
            for (const Rec& r : f) {
                ended = ended || r.type == CAP_END;
                if (!ended)
                    want.push_back({r.type, r.payload.substr(0, c.take)});
            }
        }
        if (c.resplit) {
            // a frame split between two zstd frames, then a payload
            std::string all = pieces[0];
            pieces = {all.substr(0, 21), all.substr(21, 70), all.substr(91)};
        }
        std::string path = d.file("c.zst");
        compress_pieces(path, pieces);
        expect_same(read_all(path, c.piece, c.take), want);
    }
}

// A file cut inside a buffered record ends the records with one line, without
// a fatal error; cut inside a streamed record (beyond 64 MiB) the reader is
// fatal, whether it reads the payload or skips it.
TEST(CapStream, CutFiles)
{
    TempDir d;
    std::string path = d.file("cut.zst");
    std::string mib = pattern(1 << 20, 5);
    std::string whole = bytes_of({{CAP_META, meta_bytes()}, {CAP_MEM, mib}});
    compress_pieces(path, {whole.substr(0, whole.size() - 300)});
    std::string err;
    std::vector<Rec> got;
    err = capture_stderr([&] { got = read_all(path); });
    expect_same(got, {{CAP_META, meta_bytes()}});
    EXPECT_NE(err.find("cap: the capture ends inside its last record (type 2): the replay stops there"),
              std::string::npos)
        << err;

    std::string big = bytes_of({{CAP_MEM, std::string(k64M + 4096, '\x11')}});
    compress_pieces(path, {big.substr(0, big.size() - 100)});
    EXPECT_EXIT(read_all(path), ::testing::ExitedWithCode(70), "cap: short record \\(67112960 bytes wanted\\)");
    EXPECT_EXIT(read_all(path, 0, 8), ::testing::ExitedWithCode(70), "cap: capture ends inside a record");
}

TEST(CapStream, ReadingPastThePayloadIsFatal)
{
    TempDir d;
    std::string path = d.file("c.zst");
    compress_pieces(path, {bytes_of({{CAP_FRAME, std::string(8, '\x01')}, {CAP_FINISH, ""}})});
    EXPECT_EXIT(
        {
            CapIn* in = cap_in_open(path.c_str());
            CapHdr h;
            cap_in_next(in, &h);
            uint64_t v[2];
            cap_in_read(in, v, 4);
            cap_in_read(in, v, 5);
        },
        ::testing::ExitedWithCode(70), "cap: short record \\(5 bytes wanted\\)");
    EXPECT_EQ(cap_in_open(d.file("none.zst").c_str()), nullptr);
}

// What may stand where a capture is written: nothing, an empty file or a
// capture; never another file, a FIFO or a folder.
TEST(CapStream, OnlyACaptureIsReplaced)
{
    TempDir d;
    std::string cap = d.file("capture.zst");
    CapOut* o = cap_out_open(cap.c_str());
    CapMeta m = meta();
    cap_out(o, CAP_META, &m, sizeof m, nullptr, 0);
    cap_out_close(o);
    std::string other = d.file("other.zst");
    compress_pieces(other, {bytes_of({{CAP_FRAME, meta_bytes()}})});
    std::string text = d.file("text"), empty = d.file("empty"), fifo = d.file("fifo"), dir = d.file("dir");
    write_text(text, "x");
    write_text(empty, "");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct {
        std::string path;
        int may;
    } cases[] = {{d.file("missing"), 1}, {empty, 1}, {cap, 1},  {text, 0},
                 {other, 0},             {fifo, 0},  {dir, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(cap_out_may_replace(c.path.c_str()), c.may) << c.path;
}

}  // namespace

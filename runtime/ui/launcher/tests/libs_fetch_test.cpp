// The library downloads with the real curl and wget against a loopback HTTPS
// server (its certificate made by openssl, trusted through CURL_CA_BUNDLE and
// a .wgetrc of the test's home folder); sha256sum is the digests' oracle. The
// table of downloads is the test's, through the test seam.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "launcher_fixture.h"
#include "qelt_test_paths.h"
#include "ui/launcher/launcher_internal.h"

extern char** environ;

namespace {

// The game folder is fixed on the first settings read: the downloads' target
// is set before any test runs.
struct GameDir {
    lt::TempDir t;
    GameDir() { setenv("QELT_GAME_DIR", t.path.c_str(), 1); }
};
GameDir& game_dir()
{
    static GameDir g;
    return g;
}
const GameDir& g_early = game_dir();

std::string sha256sum(const std::string& path) { return lt::run_out("sha256sum '" + path + "'").substr(0, 64); }

struct Server {
    lt::TempDir t;
    int pid = -1;
    int port = 0;
    std::string root;
    Server()
    {
        root = t / "root";
        lt::mkdirs(root);
        std::string cert = t / "cert.pem", key = t / "key.pem";
        lt::run_out("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
            "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null");
        std::string script = std::string(QELT_SOURCE_DIR) + "/runtime/ui/launcher/tests/https_server.py";
        std::string portf = t / "port";
        const char* argv[] = {"/usr/bin/python3", script.c_str(), cert.c_str(), key.c_str(), root.c_str(),
                              portf.c_str(), nullptr};
        pid_t p;
        if (posix_spawn(&p, argv[0], nullptr, nullptr, (char* const*)argv, environ) == 0)
            pid = p;
        lt::wait_for([&] { return lt::exists(portf); }, 10000);
        port = atoi(lt::get(portf).c_str());
        lt::put(t / "home/.wgetrc", "ca_certificate = " + cert + "\n");
        lt::setenv_all("CURL_CA_BUNDLE", cert.c_str());
    }
    ~Server()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        lt::setenv_all("CURL_CA_BUNDLE", nullptr);
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + path; }
    std::vector<std::string> hits() const
    {
        std::vector<std::string> out;
        std::string s = lt::get(t / "hits");
        for (size_t i = 0, j; (j = s.find('\n', i)) != std::string::npos; i = j + 1)
            out.push_back(s.substr(i, j - i));
        return out;
    }
    void clear_hits() const { unlink((t / "hits").c_str()); }
};

std::string random_bytes(size_t n, unsigned seed)
{
    std::string s(n, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = (char)x;
    }
    return s;
}

// One table row with its text kept alive.
struct Row {
    std::string feature, file, sha, url;
    int64_t size;
};

class LibsFetch : public ::testing::Test {
protected:
    static Server* srv;
    std::vector<Row> rows;
    std::vector<LibSpec> specs;
    std::string dest;

    static void SetUpTestSuite() { srv = new Server; }
    static void TearDownTestSuite()
    {
        delete srv;
        srv = nullptr;
    }
    void SetUp() override
    {
        dest = cfg_game_dir();
        ASSERT_EQ(dest, game_dir().t.path);
        ASSERT_GT(srv->port, 0);
        srv->clear_hits();
        // dlss 300 KB and dlssg 200 KB, each served as its own file.
        add("dlss", "libnvidia-ngx-dlss.so.310.9.16", "dlss.bin", random_bytes(300000, 1));
        add("dlssg", "libnvidia-ngx-dlssg.so.310.9.16", "dlssg.bin", random_bytes(200000, 2));
        install();
    }
    void TearDown() override
    {
        EXPECT_TRUE(lt::wait_for([] { return !libs_state().running; }, 30000));
        libs_test_table(nullptr, 0);
        for (const Row& r : rows)
            unlink((dest + "/" + r.file).c_str());
    }
    void add(const std::string& feature, const std::string& file, const std::string& served,
             const std::string& data)
    {
        lt::put(srv->root + "/" + served, data);
        rows.push_back({feature, file, sha256sum(srv->root + "/" + served), srv->url(served), (int64_t)data.size()});
    }
    void install()
    {
        specs.clear();
        for (const Row& r : rows)
            specs.push_back({r.feature.c_str(), r.file.c_str(), r.size, r.sha.c_str(), r.url.c_str()});
        libs_test_table(specs.data(), (int)specs.size());
    }
    LibsState fetch(const char* features)
    {
        libs_fetch_start(features);
        EXPECT_TRUE(lt::wait_for([] { return !libs_state().running; }, 30000));
        return libs_state();
    }
    std::string target(int i) const { return dest + "/" + rows[(size_t)i].file; }
};
Server* LibsFetch::srv;

TEST_F(LibsFetch, WhichFeaturesFetchWhat)
{
    struct Case {
        const char* list;
        std::vector<std::string> hits;
        int fetched;
    } cases[] = {
        {"DLSS", {}, 0},
        {"dlss1", {}, 0},
        {"", {}, 0},
        {"dlssg", {"https /dlssg.bin"}, 1},
        {"dlss,dlssg", {"https /dlss.bin", "https /dlssg.bin"}, 2},   // last: both stay installed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        srv->clear_hits();
        for (int i = 0; i < 2; i++)
            unlink(target(i).c_str());
        LibsState st = fetch(c.list);
        EXPECT_EQ(st.finished, 1) << st.error;
        EXPECT_EQ(st.fetched, c.fetched);
        EXPECT_EQ(srv->hits(), c.hits);
        EXPECT_STREQ(st.features, c.list);
    }
    // Both installed, each file's digest the row's (sha256sum reads them).
    EXPECT_EQ(sha256sum(target(0)), rows[0].sha);
    EXPECT_EQ(sha256sum(target(1)), rows[1].sha);
    EXPECT_FALSE(lt::exists(target(0) + ".part"));
    // Both in place: nothing to fetch.
    srv->clear_hits();
    LibsState st = fetch("dlss,dlssg");
    EXPECT_EQ(st.finished, 1);
    EXPECT_EQ(st.total, 0);
    EXPECT_EQ(srv->hits().size(), 0u);
}

// A leftover of the row's name that is not the row's file is fetched again.
TEST_F(LibsFetch, ATruncatedFileIsFetchedAgain)
{
    lt::put(target(0), lt::get(srv->root + "/dlss.bin").substr(0, 1000));
    LibsState st = fetch("dlss");
    EXPECT_EQ(st.finished, 1) << st.error;
    EXPECT_EQ(st.fetched, 1);
    EXPECT_EQ(sha256sum(target(0)), rows[0].sha);
    // The same size with other bytes: fetched again too.
    std::string bad = lt::get(target(0));
    bad[5] ^= 1;
    lt::put(target(0), bad);
    EXPECT_EQ(fetch("dlss").fetched, 1);
    EXPECT_EQ(sha256sum(target(0)), rows[0].sha);
}

TEST_F(LibsFetch, OneByteTooManyLeavesNoFile)
{
    rows[0].size -= 1;   // the server sends one byte more than the row expects
    install();
    LibsState st = fetch("dlss");
    EXPECT_EQ(st.finished, -1);
    EXPECT_FALSE(lt::exists(target(0)));
    EXPECT_FALSE(lt::exists(target(0) + ".part"));
}

TEST_F(LibsFetch, ANotFoundIsTriedThreeTimes)
{
    rows[1].url = srv->url("nothing-here");
    install();
    libs_fetch_start("dlss,dlssg");
    // The progress falls back to the first library's bytes between tries.
    bool fell_back = lt::wait_for([&] {
        LibsState s = libs_state();
        return s.fetched == 1 && s.done == rows[0].size;
    }, 20000);
    EXPECT_TRUE(fell_back);
    ASSERT_TRUE(lt::wait_for([] { return !libs_state().running; }, 30000));
    LibsState st = libs_state();
    EXPECT_EQ(st.finished, -1);
    EXPECT_STREQ(st.error, "download failed (exit 22)");
    EXPECT_EQ(st.fetched, 1);
    EXPECT_EQ(st.done, rows[0].size);
    std::vector<std::string> h = srv->hits();
    EXPECT_EQ(h, (std::vector<std::string>{"https /dlss.bin", "https /nothing-here", "https /nothing-here",
                                            "https /nothing-here"}));
    EXPECT_TRUE(lt::exists(target(0)));   // the one installed before the failure stays
    EXPECT_FALSE(lt::exists(target(1) + ".part"));
}

TEST_F(LibsFetch, ARedirectToPlainHttpIsRefused)
{
    rows[0].url = srv->url("to-http/dlss.bin");
    install();
    LibsState st = fetch("dlss");
    EXPECT_EQ(st.finished, -1);
    EXPECT_FALSE(lt::exists(target(0)));
    for (const std::string& h : srv->hits())
        EXPECT_EQ(h.rfind("https ", 0), 0u) << h;
}

TEST_F(LibsFetch, ASecondRequestWaitsAndAThirdReplacesIt)
{
    rows[0].url = srv->url("slow/dlss.bin");
    install();
    libs_fetch_start("dlss");
    libs_fetch_start("dlssg");
    libs_fetch_start("dlss,dlssg");
    ASSERT_TRUE(lt::wait_for([] { LibsState s = libs_state(); return !s.running && s.finished != 0; }, 30000));
    // The first job (dlss, slow) ended, then the third request ran: dlss is
    // there already, so it fetched dlssg alone; the second never ran.
    ASSERT_TRUE(lt::wait_for([] {
        LibsState s = libs_state();
        return !s.running && strcmp(s.features, "dlss,dlssg") == 0;
    }, 30000));
    LibsState st = libs_state();
    EXPECT_EQ(st.finished, 1) << st.error;
    EXPECT_EQ(st.fetched, 1);
    EXPECT_EQ(srv->hits(), (std::vector<std::string>{"https /slow/dlss.bin", "https /dlssg.bin"}));
}

// wget stands in when curl cannot be started; it too refuses plain http.
TEST_F(LibsFetch, WgetWhenThereIsNoCurl)
{
    lt::TempDir bin;
    symlink("/usr/bin/wget", (bin / "wget").c_str());
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    lt::setenv_all("PATH", bin.path.c_str());
    lt::setenv_all("HOME", (srv->t / "home").c_str());
    LibsState st = fetch("dlssg");
    rows[0].url = srv->url("to-http/dlss.bin");
    install();
    LibsState redirected = fetch("dlss");
    lt::setenv_all("PATH", path.c_str());
    lt::setenv_all("HOME", home.c_str());
    EXPECT_EQ(st.finished, 1) << st.error;
    EXPECT_EQ(sha256sum(target(1)), rows[1].sha);
    EXPECT_EQ(redirected.finished, -1);
    EXPECT_FALSE(lt::exists(target(0)));
}

TEST(LibsFetchTable, ARowWithoutItsDigestIsNeverFetched)
{
    // The built-in rows: this build knows no verified download.
    libs_test_table(nullptr, 0);
    LibsState st{};
    libs_fetch_start("dlss");
    ASSERT_TRUE(lt::wait_for([] { return !libs_state().running; }, 10000));
    st = libs_state();
    EXPECT_EQ(st.finished, -1);
    EXPECT_STREQ(st.error, "no verified download for libnvidia-ngx-dlss.so.310.9.16 in this build");
    // A file of that name present is not taken as installed either.
    const char* cases[][3] = {
        {"dlss", nullptr, "https://127.0.0.1:1/x"},
        {"dlss", "0000000000000000000000000000000000000000000000000000000000000000", nullptr},
        {"dlss", "0000000000000000000000000000000000000000000000000000000000000000", "http://127.0.0.1:1/x"},
    };
    for (auto& c : cases) {
        LibSpec row{c[0], "libx.so", 10, c[1], c[2]};
        libs_test_table(&row, 1);
        libs_fetch_start("dlss");
        ASSERT_TRUE(lt::wait_for([] { return !libs_state().running; }, 10000));
        EXPECT_STREQ(libs_state().error, "no verified download for libx.so in this build");
    }
    libs_test_table(nullptr, 0);
}

TEST(LibsFetchTable, AWorkerThatCannotStart)
{
    launcher_test_fail_threads(1);
    libs_fetch_start("dlss");
    launcher_test_fail_threads(0);
    LibsState st = libs_state();
    EXPECT_EQ(st.running, 0);
    EXPECT_EQ(st.finished, -1);
    EXPECT_STREQ(st.error, "no thread for libs-fetch (test)");
}

}  // namespace

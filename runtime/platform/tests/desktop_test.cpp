// Desktop entries: the texts, the refusals that keep a chosen value from adding
// lines, the launcher's folders and the URL handler written once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <string>

#include "platform/plat_internal.h"
#include "platform/platform.h"
#include "plat_test_util.h"

using plat_test::get;
using plat_test::put;
using plat_test::TempDir;

namespace {

// Each row goes through desktop_entry_text once. A row with a text expects 1 and exactly that
// text, while a null row expects 0 and leaves the buffer unchecked. The refused rows cover the
// characters that stay special inside the quoted Exec value ($, double quote, backslash, backtick)
// and control characters in each of the three inputs.
TEST(DesktopEntry, TextAndRefusals) {
    struct Case {
        const char* name;
        const char* exe;
        const char* dir;
        const char* want;  // null: refused
    } cases[] = {
        {"Qelt", "/opt/q/qelt", "/opt/q",
         "[Desktop Entry]\nType=Application\nName=Qelt\nExec=\"/opt/q/qelt\"\nPath=/opt/q\n"
         "Icon=applications-games\nTerminal=false\nCategories=Game;\n"},
        // Exec expands %-codes: a literal one is doubled; Name and Path keep it.
        {"50% Qelt", "/g/100%f/qelt", "/g/100%f",
         "[Desktop Entry]\nType=Application\nName=50% Qelt\nExec=\"/g/100%%f/qelt\"\nPath=/g/100%f\n"
         "Icon=applications-games\nTerminal=false\nCategories=Game;\n"},
        {"Q", "/a/$x/qelt", "/a", nullptr},
        {"Q", "/a/\"/qelt", "/a", nullptr},
        {"Q", "/a/\\/qelt", "/a", nullptr},
        {"Q", "/a/`id`/qelt", "/a", nullptr},
        {"Q\nExec=/bin/evil", "/a/qelt", "/a", nullptr},
        {"Q", "/a/qelt", "/a\nExec=/bin/evil", nullptr},
        {"Q", "/a/q\relt", "/a", nullptr},
        {"Q\t", "/a/qelt", "/a", nullptr},
    };
    for (const Case& c : cases) {
        char out[2048];
        int ok = desktop_entry_text(out, sizeof out, c.name, c.exe, c.dir);
        EXPECT_EQ(ok, c.want ? 1 : 0) << c.name << " | " << c.exe << " | " << c.dir;
        if (ok && c.want) EXPECT_STREQ(out, c.want);
    }
}

// The second write reuses the path of the first, so it shows that a refusal also removes the entry
// already there instead of leaving the old one in place.
TEST(DesktopEntry, WrittenExecutableOrRemoved) {
    TempDir d;
    std::string p = d / "q.desktop";
    ASSERT_EQ(write_desktop_entry(p.c_str(), "Q", "/a/qelt", "/a"), 1);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_NE(get(p).find("Exec=\"/a/qelt\"\n"), std::string::npos);
    EXPECT_EQ(write_desktop_entry(p.c_str(), "Q", "/a/qelt", "/evil\n[Desktop Action x]"), 0);
    EXPECT_EQ(plat_fs_kind(p.c_str()), -1);
}

// HOME and XDG_CONFIG_HOME point into a private folder for the child.
TEST(DesktopShortcut, UsesTheUserDesktopFolderAndTheApplicationsFolder) {
    TempDir d;
    mkdir((d / "conf").c_str(), 0755);
    // The Bureau folder is only named here and never created by the test, so the shortcut call has
    // to create it and expand $HOME itself.
    put(d / "conf/user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    // The environment changes stay in the child. Its exit code tells which step failed: 2 the
    // refusal, 3 the write, 4 the reported path.
    int r = plat_test::in_child([&] {
        setenv("HOME", d.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (d / "conf").c_str(), 1);
        setenv("PATH", "/nonexistent", 1);  // no gio: nothing leaves the folder
        char out[4096];
        if (plat_desktop_shortcut("Qelt", "/a/$HOME", "/a", out, sizeof out) != 0) return 2;
        if (plat_desktop_shortcut("Qelt", "/a/qelt", "/a", out, sizeof out) != 1) return 3;
        return std::string(out) == d / "Bureau/Qelt.desktop" ? 0 : 4;
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(plat_file_exists((d / "Bureau/Qelt.desktop").c_str()), 1);
    EXPECT_EQ(get(d / "Bureau/Qelt.desktop"), get(d / ".local/share/applications/Qelt.desktop"));
    // The desktop's own checker accepts the entry (desktop-file-utils).
    std::string cmd = "desktop-file-validate '" + d / "Bureau/Qelt.desktop" + "' 2>&1";
    // This runs in the parent, whose PATH is untouched, so the checker can be found. Its error
    // output is merged into the pipe, and both a non-zero status and any printed text fail the
    // test.
    FILE* v = popen(cmd.c_str(), "r");
    ASSERT_NE(v, nullptr);
    char said[1024] = "";
    size_t n = fread(said, 1, sizeof said - 1, v);
    said[n] = 0;
    EXPECT_EQ(pclose(v), 0) << said;
    EXPECT_STREQ(said, "");
}

TEST(UrlScheme, WrittenOnceAndRefusesLineBreaks) {
    TempDir d;
    int r = plat_test::in_child([&] {
        setenv("HOME", d.path.c_str(), 1);
        setenv("PATH", "/nonexistent", 1);
        if (plat_url_scheme("qelt", "Qelt link", "/a/qelt", "--open") != 1) return 2;
        struct stat a, b;
        std::string p = d / ".local/share/applications/qelt-url.desktop";
        if (stat(p.c_str(), &a) != 0) return 3;
        if (plat_url_scheme("qelt", "Qelt link", "/a/qelt", "--open") != 1) return 4;
        // A file replaced by a new one would normally show another inode number, so equal inodes
        // mean the second identical call kept the first file.
        if (stat(p.c_str(), &b) != 0 || a.st_ino != b.st_ino) return 5;  // not rewritten
        // Both refused calls come after the good one. The text compared after the child ends
        // therefore also shows that a refusal leaves the existing handler as it was.
        if (plat_url_scheme("qelt", "Qelt\nExec=x", "/a/qelt", "--open") != 0) return 6;
        if (plat_url_scheme("qelt", "Qelt", "/a/$x", "--open") != 0) return 7;
        return 0;
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(get(d / ".local/share/applications/qelt-url.desktop"),
              "[Desktop Entry]\nType=Application\nName=Qelt link\nExec=\"/a/qelt\" --open %u\nNoDisplay=true\n"
              "Terminal=false\nMimeType=x-scheme-handler/qelt;\n");
}

TEST(DesktopOpen, OnlyFoldersAndWebLinks) {
    TempDir d;
    put(d / "f", "x");
    // The path exists but is a regular file, so existence alone is not enough to have it opened.
    EXPECT_EQ(plat_open_folder((d / "f").c_str()), 0);
    EXPECT_EQ(plat_open_url("file:///etc/passwd"), 0);
    EXPECT_EQ(plat_open_url("javascript:x"), 0);
}

TEST(Ipc, ConnectsSendsAndReceivesWithoutBlocking) {
    TempDir d;
    std::string path = d / "chat-ipc-0";
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(srv, (struct sockaddr*)&sa, sizeof sa), 0);
    // With a backlog in place the kernel completes a connection before accept is called, which
    // lets this single thread play both client and server.
    ASSERT_EQ(listen(srv, 1), 0);
    const char* saved = getenv("XDG_RUNTIME_DIR");
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    std::string keep = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", d.path.c_str(), 1);
    PlatIpc* c = plat_ipc_open("chat-ipc-0");
    if (saved) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(c);
    int peer = accept(srv, nullptr, nullptr);
    char buf[16];
    // Nothing has been sent yet, so 0 means "no data now". A blocking receive would hang here, as
    // the same thread does the peer's writing further down.
    EXPECT_EQ(plat_ipc_recv(c, buf, sizeof buf), 0);
    EXPECT_EQ(plat_ipc_send(c, "hi", 2), 1);
    EXPECT_EQ(plat_ipc_send(c, "", 0), 0);
    EXPECT_EQ(read(peer, buf, sizeof buf), 2);
    EXPECT_EQ(write(peer, "yo", 2), 2);
    usleep(10000);
    EXPECT_EQ(plat_ipc_recv(c, buf, sizeof buf), 2);
    close(peer);
    usleep(10000);
    // A closed peer gives -1, which keeps the end of the connection apart from the 0 of an idle
    // one.
    EXPECT_EQ(plat_ipc_recv(c, buf, sizeof buf), -1);
    EXPECT_EQ(plat_ipc_send(c, "x", 1), 0) << "no SIGPIPE, a failure";
    plat_ipc_close(c);
    close(srv);
    EXPECT_EQ(plat_ipc_open("nothing-listens-here"), nullptr);
}

// A program started in a folder of its choosing, with the given environment
// only, in a session of its own; a program that does not exist is refused.
TEST(SpawnIn, FolderEnvironmentAndSession) {
    TempDir t;
    std::string dir = t / "game dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string out = t / "out";
    // The script writes to a .tmp file and renames it at the end, so the polling loop below never
    // reads half a result. Field 6 of /proc/PID/stat is the session id, and $$ remains the shell's
    // own pid inside the command substitution.
    std::string script = "pwd -P > '" + out + ".tmp'; env >> '" + out + ".tmp'; "
                         "echo \"sid $(cut -d' ' -f6 /proc/$$/stat) pid $$\" >> '" + out + ".tmp'; mv '" + out +
                         ".tmp' '" + out + "'";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    const char* envp[] = {"QELT_SPAWN_TEST=1", nullptr};
    int pid = plat_spawn_in(argv, envp, dir.c_str());
    ASSERT_GT(pid, 0);
    // Waits at most 500 times 10 ms, about 5 seconds, for the renamed file to appear.
    for (int i = 0; i < 500 && !plat_file_exists(out.c_str()); i++) plat_sleep_ms(10);
    std::string text = get(out);
    char real[4096];
    // pwd -P prints the path with symbolic links resolved, so the expected folder must be resolved
    // the same way.
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    EXPECT_EQ(text.substr(0, text.find('\n')), real);
    EXPECT_NE(text.find("QELT_SPAWN_TEST=1\n"), std::string::npos);
    EXPECT_EQ(text.find("HOME="), std::string::npos) << "only the given environment";
    // A session leader's session id equals its pid, so both numbers must be the pid returned to
    // the caller.
    std::string sid = "sid " + std::to_string(pid) + " pid " + std::to_string(pid);
    EXPECT_NE(text.find(sid), std::string::npos) << text;

    const char* missing[] = {"/nonexistent/qelt", nullptr};
    // Failures to start the program or enter the folder must reach the caller as -1, not as the
    // pid of a child that dies at once.
    EXPECT_EQ(plat_spawn_in(missing, envp, dir.c_str()), -1);
    EXPECT_EQ(plat_spawn_in(argv, envp, (t / "no such dir").c_str()), -1);
}

// A relative program and folder name them from the caller's folder, as the
// setup window's Play does with a relative QELT_SETUP_FOLDER ("game/Qelt" in
// "game"): the folder change of the child does not move the program's path.
TEST(SpawnIn, RelativeProgramIsTheCallersPath) {
    TempDir t;
    std::string out = t / "ran";
    ASSERT_EQ(mkdir((t / "game").c_str(), 0755), 0);
    std::string prog = t / "game/Qelt";
    FILE* f = fopen(prog.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\npwd -P > '%s.tmp' && mv '%s.tmp' '%s'\n", out.c_str(), out.c_str(), out.c_str());
    // Closed before the start, because Linux refuses to execute a file that is still open for
    // writing.
    fclose(f);
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    char was[4096];
    ASSERT_NE(getcwd(was, sizeof was), nullptr);
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    // Looked up after the change into "game", this path would mean game/game/Qelt, which does not
    // exist, and the start would fail.
    const char* argv[] = {"game/Qelt", nullptr};
    const char* envp[] = {nullptr};
    int pid = plat_spawn_in(argv, envp, "game");
    // errno is saved before chdir can overwrite it. The old folder is restored before the pid is
    // asserted, so a failed start does not leave later tests in the temporary folder.
    int e = errno;
    ASSERT_EQ(chdir(was), 0);
    ASSERT_GT(pid, 0) << strerror(e);
    for (int i = 0; i < 500 && !plat_file_exists(out.c_str()); i++) plat_sleep_ms(10);
    char real[4096];
    ASSERT_NE(realpath((t / "game").c_str(), real), nullptr);
    EXPECT_EQ(get(out), std::string(real) + "\n");
}

}  // namespace

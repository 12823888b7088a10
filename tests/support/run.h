// Runs a program as a child process and collects what it printed: the shared
// helper of tests that check the executable's modes, messages and exit codes.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct RunResult {
    int code = -1;       // exit code, or 128 + signal number
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs argv[0] with the arguments, the environment of this process changed by
// `env` (NAME=VALUE sets, NAME alone removes), in `cwd` when not empty.
// Standard input is /dev/null.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {},
                      const std::string& cwd = "");

// A fresh empty folder under the test temp dir, removed by the destructor.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Makes `dir` a game folder by linking the stand-in game's files into it
// (qeltgame.so, qeltgame.id, exefs, romfs of `standin`), so that a run writes
// its logs and profile into `dir` alone. False when a link cannot be made.
bool link_game(const std::string& standin, const std::string& dir);

std::string read_text(const std::string& path);
// How many times `what` occurs in `text`, overlapping occurrences included.
int count_in(const std::string& text, const std::string& what);
bool write_text(const std::string& path, const std::string& text);

// Runs fn in a forked child with its standard error in a temporary file; the
// child's exit code (fn's answer, or 128 + signal number when it was killed),
// and what it wrote to standard error in *err.
int run_child(const std::function<int()>& fn, std::string* err);

// What fn wrote to standard error (the log) while it ran in this process.
std::string capture_stderr(const std::function<void()>& fn);

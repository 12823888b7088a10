// The launcher tests' temporary layouts: an executable folder with the setup
// tools of the release layout (setup/python/bin/python3 a link to the
// system's interpreter, setup/src/tools/prepare/<script>), files, bounded waits.
#pragma once

#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL3/SDL.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace lt {

inline int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/qelt-launcher-XXXXXX";
        const char* p = mkdtemp(t);
        path = p ? p : "";
    }
    ~TempDir()
    {
        if (!path.empty())
            nftw(path.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void mkdirs(const std::string& p)
{
    for (size_t i = 1; i <= p.size(); i++)
        if (i == p.size() || p[i] == '/')
            mkdir(p.substr(0, i).c_str(), 0755);
}

inline void put(const std::string& path, const std::string& text, int mode = 0644)
{
    mkdirs(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

inline std::string get(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool exists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// A shell command's standard output; its exit code in *code.
inline std::string run_out(const std::string& cmd, int* code = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = p ? pclose(p) : -1;
    if (code)
        *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Waits up to ms for the condition, checking every 10 ms.
inline bool wait_for(const std::function<bool()>& cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A process that exists and is not a zombie.
inline bool alive(int pid)
{
    std::string s = get("/proc/" + std::to_string(pid) + "/stat");
    size_t k = s.rfind(") ");
    return k != std::string::npos && s[k + 2] != 'Z';
}

// An executable folder of the release layout whose prepare/<name> is script.
struct Layout {
    TempDir t;
    std::string exe_dir;
    explicit Layout(const std::string& name = "", const std::string& script = "")
    {
        exe_dir = t / "release";
        mkdirs(exe_dir + "/setup/python/bin");
        symlink("/usr/bin/python3", (exe_dir + "/setup/python/bin/python3").c_str());
        if (!name.empty())
            put(tool(name), script);
    }
    std::string tool(const std::string& name) const { return exe_dir + "/setup/src/tools/prepare/" + name; }
};

// Sets a variable for this process and for the children SDL starts.
inline void setenv_all(const char* name, const char* value)
{
    if (value)
        SDL_setenv_unsafe(name, value, 1);
    else
        SDL_unsetenv_unsafe(name);
}

}  // namespace lt

// Finding AMD's FidelityFX upscaler library: the path named in the process
// environment, else the file in the game folder, else beside the executable.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_ffx.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "platform/platform.h"

namespace {

constexpr const char* kLibName = "amd_fidelityfx_upscaler_vk.so";

std::atomic<int> g_logged{0};

// The folder of path (without the trailing '/') into out.
void folder_of(const char* path, char* out, size_t cap)
{
    snprintf(out, cap, "%s", path);
    char* slash = strrchr(out, '/');
    if (slash)
        *slash = 0;
    else
        snprintf(out, cap, ".");
}

// dir/kLibName into out when it fits and may be loaded.
int candidate(const char* dir, char* out, size_t cap, int log)
{
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s", dir, kLibName);
    if (n < 0 || (size_t)n >= sizeof path)
        return 0;
    if ((size_t)n >= cap) {
        if (log)
            rt_log("ffx[fsr4]: %s is longer than the %zu bytes kept for it: not looked at", path, cap);
        return 0;
    }
    if (access(path, F_OK) != 0)
        return 0;
    char why[160];
    if (vk_tmp_lib_refusal(path, why, sizeof why)) {
        if (log)
            rt_log("ffx[fsr4]: %s is %s: not used", path, why);
        return 0;
    }
    memcpy(out, path, (size_t)n + 1);
    return 1;
}

}  // namespace

const char* vk_tmp_lib_refusal(const char* path, char* why, size_t n)
{
    struct stat st;
    if (stat(path, &st) != 0)
        snprintf(why, n, "not there");
    else if (!S_ISREG(st.st_mode))
        snprintf(why, n, "not a regular file");
    else if (st.st_uid != geteuid() && st.st_uid != 0)
        snprintf(why, n, "owned by uid %u, neither this user (uid %u) nor root", (unsigned)st.st_uid,
                 (unsigned)geteuid());
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        snprintf(why, n, "writable by group or others (mode %03o)", (unsigned)(st.st_mode & 0777));
    else if (access(path, R_OK) != 0)
        snprintf(why, n, "not readable");
    else
        return nullptr;
    return why;
}

int vk_tmp_fsr4_library_path(char* out, size_t cap)
{
    if (!out || !cap)
        return 0;
    out[0] = 0;
    int log = !g_logged.exchange(1, std::memory_order_acq_rel);
    const char* env = vk_tmp_fsr4_library_env();
    const char* set = vk_tmp_fsr4_library_setting();
    if ((!env || !*env) && set && *set && log)
        rt_log("ffx[fsr4]: QELT_FSR4_LIBRARY=%s from a settings file or the control FIFO: not used (only the "
               "process environment names a library to load)",
               set);
    if (env && *env) {
        char why[160];
        size_t len = strlen(env);
        if (env[0] != '/') {
            if (log)
                rt_log("ffx[fsr4]: QELT_FSR4_LIBRARY=%s is not an absolute path: not used", env);
        } else if (access(env, F_OK) != 0) {
            if (log)
                rt_log("ffx[fsr4]: QELT_FSR4_LIBRARY=%s: no such file: not used", env);
        } else if (len >= cap) {
            if (log)
                rt_log("ffx[fsr4]: %s is longer than the %zu bytes kept for it: not looked at", env, cap);
        } else if (vk_tmp_lib_refusal(env, why, sizeof why)) {
            if (log)
                rt_log("ffx[fsr4]: QELT_FSR4_LIBRARY=%s is %s: not used", env, why);
        } else {
            memcpy(out, env, len + 1);
            return 1;
        }
    }
    const char* game = cfg_game_dir();
    char exe[4096], exe_dir[4096];
    if (plat_exe_path(exe, sizeof exe) > 0)
        folder_of(exe, exe_dir, sizeof exe_dir);
    else
        snprintf(exe_dir, sizeof exe_dir, ".");
    if (candidate(game, out, cap, log) || candidate(exe_dir, out, cap, log))
        return 1;
    if (log)
        rt_log("ffx[fsr4]: no %s in the game folder (%s) or Qelt's (%s)", kLibName, game, exe_dir);
    return 0;
}

void vk_tmp_ffx_test_reset(void)
{
    g_logged.store(0);
}

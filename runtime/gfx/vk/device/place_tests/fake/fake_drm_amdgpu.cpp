/* A stand-in for the three functions of libdrm_amdgpu that the GPU clocks
 * load, for the tests: it records what it was asked. FAKE_AMDGPU_REFUSE (a
 * number) makes every level change fail with it. Built once with and once
 * without the stable-pstate function (FAKE_NO_PSTATE). */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>

extern "C" {

int fake_amdgpu_level = -1;   /* the last level set, -1 none */
int fake_amdgpu_sets = 0;     /* level changes asked for */
int fake_amdgpu_fd_flags = -1; /* O_ACCMODE of the descriptor handed over */
int fake_amdgpu_fd_cloexec = -1;

static int dev_token, ctx_token;

int amdgpu_device_initialize(int fd, uint32_t* major, uint32_t* minor, void** dev)
{
    int fl = fcntl(fd, F_GETFL), fd_fl = fcntl(fd, F_GETFD);
    if (fl < 0 || fd_fl < 0)
        return -9;
    fake_amdgpu_fd_flags = fl & O_ACCMODE;
    fake_amdgpu_fd_cloexec = (fd_fl & FD_CLOEXEC) != 0;
    *major = 3;
    *minor = 57;
    *dev = &dev_token;
    return 0;
}

int amdgpu_cs_ctx_create(void* dev, void** ctx)
{
    if (dev != &dev_token)
        return -22;
    *ctx = &ctx_token;
    return 0;
}

#ifndef FAKE_NO_PSTATE
int amdgpu_cs_ctx_stable_pstate(void* ctx, uint32_t op, uint32_t flags, uint32_t* out_flags)
{
    const char* refuse = getenv("FAKE_AMDGPU_REFUSE");
    if (ctx != &ctx_token || op != 6)
        return -22;
    fake_amdgpu_sets++;
    if (refuse && *refuse)
        return atoi(refuse);
    fake_amdgpu_level = (int)flags;
    if (out_flags)
        *out_flags = flags;
    return 0;
}
#endif

}  // extern "C"

// What the temporal upscaler hands to frame generation: the depth, motion
// vectors and camera of each upscaled frame in three slots (frame mod 3), and
// the HUD-less picture, each under a sequence counter so that the present
// thread reads them without a lock while a recording thread writes the next.
//
// Every field of a slot is an atomic read and written relaxed: the counter
// (odd while a writer is inside) orders them, and a reader that raced a
// writer sees a changed counter and tries again, so no plain field is ever
// read while it is written.
#include <string.h>

#include <atomic>

#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"

namespace {

template <typename T>
using A = std::atomic<T>;
constexpr auto R = std::memory_order_relaxed;

struct Slot {
    A<uint32_t> seq{0};
    A<VkImage> mv{VK_NULL_HANDLE}, z{VK_NULL_HANDLE};
    A<VkImageView> mvv{VK_NULL_HANDLE}, zv{VK_NULL_HANDLE};
    A<uint64_t> frame{0};
    A<uint32_t> w{0}, h{0};
    A<float> jx{0}, jy{0}, znear{0}, zfar{0}, fov{0}, aspect{0}, frame_ms{0};
    A<int> reset{0};
    A<float> cam[128];
    A<double> m[16];
};

Slot g_slots[3];

struct Hudless {
    A<uint32_t> seq{0};
    A<VkImage> img{VK_NULL_HANDLE};
    A<VkImageView> view{VK_NULL_HANDLE};
    A<VkFormat> fmt{VK_FORMAT_UNDEFINED};
    A<uint32_t> w{0}, h{0};
    A<uint64_t> frame{0};
};

Hudless g_hl;

// Writer side: odd, then the fields, then even.
uint32_t write_begin(A<uint32_t>& seq)
{
    uint32_t s = seq.load(R);
    seq.store(s + 1, R);
    std::atomic_thread_fence(std::memory_order_release);
    return s;
}

void write_end(A<uint32_t>& seq, uint32_t s)
{
    seq.store(s + 2, std::memory_order_release);
}

// Reader side: copy runs read the fields; 1 when a copy saw no writer.
template <typename F>
int read_stable(const A<uint32_t>& seq, F copy)
{
    for (int tries = 0; tries < 4; tries++) {
        uint32_t a = seq.load(std::memory_order_acquire);
        if (a & 1)
            continue;
        int r = copy();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq.load(R) == a)
            return r;
    }
    return 0;
}

}  // namespace

// A test's hook between the two halves of a publication (null in the product).
void (*vk_tmp_fg_write_seam)(void) = nullptr;

void vk_tmp_fg_publish(const VkTmpFgInputs& in)
{
    Slot& s = g_slots[in.frame % 3];
    uint32_t q = write_begin(s.seq);
    s.mv.store(in.mv, R);
    s.z.store(in.depth, R);
    s.mvv.store(in.mv_view, R);
    s.zv.store(in.depth_view, R);
    s.frame.store(in.frame, R);
    s.w.store(in.w, R);
    s.h.store(in.h, R);
    s.jx.store(in.jx, R);
    s.jy.store(in.jy, R);
    if (vk_tmp_fg_write_seam)
        vk_tmp_fg_write_seam();
    s.znear.store(in.near_, R);
    s.zfar.store(in.far_, R);
    s.fov.store(in.fov_y, R);
    s.aspect.store(in.aspect, R);
    s.frame_ms.store(in.frame_ms, R);
    s.reset.store(in.reset, R);
    for (int i = 0; i < 128; i++)
        s.cam[i].store(in.cam[i], R);
    for (int i = 0; i < 16; i++)
        s.m[i].store(in.m[i], R);
    write_end(s.seq, q);
}

void vk_tmp_fg_empty(void)
{
    for (Slot& s : g_slots) {
        uint32_t q = write_begin(s.seq);
        s.mv.store(VK_NULL_HANDLE, R);
        s.z.store(VK_NULL_HANDLE, R);
        s.mvv.store(VK_NULL_HANDLE, R);
        s.zv.store(VK_NULL_HANDLE, R);
        s.frame.store(0, R);
        write_end(s.seq, q);
    }
    uint32_t q = write_begin(g_hl.seq);
    g_hl.img.store(VK_NULL_HANDLE, R);
    g_hl.view.store(VK_NULL_HANDLE, R);
    g_hl.frame.store(0, R);
    write_end(g_hl.seq, q);
}

void vk_tmp_fg_publish_hudless(const VkTmpPic& p, uint64_t frame)
{
    uint32_t q = write_begin(g_hl.seq);
    g_hl.img.store(p.img, R);
    g_hl.view.store(p.view, R);
    g_hl.fmt.store(p.fmt, R);
    g_hl.w.store(p.w, R);
    g_hl.h.store(p.h, R);
    g_hl.frame.store(frame, R);
    write_end(g_hl.seq, q);
}

int vk_tmp_fg_inputs(uint64_t frame, VkTmpFgInputs* out)
{
    Slot& s = g_slots[frame % 3];
    VkTmpFgInputs o{};
    int ok = read_stable(s.seq, [&] {
        o.frame = s.frame.load(R);
        o.mv = s.mv.load(R);
        if (o.frame != frame || !o.mv)
            return 0;
        o.depth = s.z.load(R);
        o.mv_view = s.mvv.load(R);
        o.depth_view = s.zv.load(R);
        o.depth_fmt = VK_FORMAT_R32_SFLOAT;
        o.w = s.w.load(R);
        o.h = s.h.load(R);
        o.jx = s.jx.load(R);
        o.jy = s.jy.load(R);
        o.near_ = s.znear.load(R);
        o.far_ = s.zfar.load(R);
        o.fov_y = s.fov.load(R);
        o.aspect = s.aspect.load(R);
        o.frame_ms = s.frame_ms.load(R);
        o.reset = s.reset.load(R);
        for (int i = 0; i < 128; i++)
            o.cam[i] = s.cam[i].load(R);
        for (int i = 0; i < 16; i++)
            o.m[i] = s.m[i].load(R);
        return 1;
    });
    if (ok && out)
        *out = o;
    return ok;
}

int vk_tmp_fg_hudless(uint64_t frame, VkTmpPic* out)
{
    VkTmpPic p{};
    int ok = read_stable(g_hl.seq, [&] {
        if (g_hl.frame.load(R) != frame || !g_hl.img.load(R))
            return 0;
        p.img = g_hl.img.load(R);
        p.view = g_hl.view.load(R);
        p.fmt = g_hl.fmt.load(R);
        p.w = g_hl.w.load(R);
        p.h = g_hl.h.load(R);
        return 1;
    });
    if (ok && out)
        *out = p;
    return ok;
}

int vk_tmp_fg_ui_frame(uint64_t frame)
{
    if (vk_tmp_engine() == VK_TMP_OFF || !vk_tmp_hl_wanted())
        return 0;
    uint64_t last = 0;
    int have = read_stable(g_hl.seq, [&] {
        last = g_hl.frame.load(R);
        return g_hl.img.load(R) != VK_NULL_HANDLE ? 1 : 0;
    });
    return have && last != frame;
}

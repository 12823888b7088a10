// The GPU BC encoders against CPU encoders on the same texels: three
// natural-looking fabricated 256 x 256 opaque images (fractal terrain, shaded
// shapes with hard edges, a photo-like mixture of waves and grain). Each
// iteration encodes one image on the GPU through the upload batch (waited
// for) and on one thread of the CPU: BC1 against libsquish's range fit and
// cluster fit, BC7 against the offline CPU BC7 encoder. The counters give
// both wall times and their ratio, the ratio of the process CPU time each
// takes (the CPU driver's threads included), the RGB RMSE of each and the
// quality ratio.
// Quality goal: BC1 rmse_ratio <= 1.1 against range fit (the BC7 row shows
// how far mode 6 alone stays from the CPU's every-mode search). Needs a display
// for the device (run under Xvfb with lavapipe, as test.sh sets up).
#include <benchmark/benchmark.h>
#include <math.h>
#include <squish.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "core/base/host.h"
#include "dev_fixture/bc_harness.h"
#include "gfx/vk/tex/vk_tex.h"

#include "bench_ratio.h"

namespace {

using namespace bc_harness;

const uint32_t kSize = 256;

uint32_t hash2(uint32_t x, uint32_t y, uint32_t s)
{
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ s * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return h ^ (h >> 15);
}
// Smooth value noise in 0..1 at cell size `cell`.
double value_noise(double x, double y, uint32_t cell, uint32_t s)
{
    double fx = x / cell, fy = y / cell;
    uint32_t ix = (uint32_t)fx, iy = (uint32_t)fy;
    double tx = fx - ix, ty = fy - iy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    auto v = [&](uint32_t a, uint32_t b) { return (hash2(a, b, s) & 0xFFFF) / 65535.0; };
    double a = v(ix, iy) + (v(ix + 1, iy) - v(ix, iy)) * tx;
    double b = v(ix, iy + 1) + (v(ix + 1, iy + 1) - v(ix, iy + 1)) * tx;
    return a + (b - a) * ty;
}
double fractal(double x, double y, uint32_t s)
{
    double sum = 0, amp = 0.5;
    for (uint32_t cell = 64; cell >= 2; cell /= 2, amp *= 0.5)
        sum += amp * value_noise(x, y, cell, s + cell);
    return sum / (1.0 - 2.0 * amp);
}
uint8_t clamp8(double v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v + 0.5);
}

std::vector<uint32_t> make_image(int kind)
{
    std::vector<uint32_t> px(kSize * kSize);
    for (uint32_t y = 0; y < kSize; y++)
        for (uint32_t x = 0; x < kSize; x++) {
            double r, g, b;
            if (kind == 0) {   // terrain: water, grass, rock and snow by height
                double h = fractal(x, y, 1), d = fractal(x, y, 9) - 0.5;
                if (h < 0.42)
                    r = 20 + 40 * h, g = 60 + 90 * h, b = 120 + 160 * h;
                else if (h < 0.6)
                    r = 60 + 80 * d, g = 120 + 120 * h, b = 40 + 30 * d;
                else if (h < 0.75)
                    r = g = b = 90 + 150 * (h - 0.6) + 60 * d;
                else
                    r = g = b = 225 + 30 * d;
            } else if (kind == 1) {   // shaded discs and boxes on a ramp
                r = 40 + 0.5 * x, g = 60 + 0.3 * y, b = 90;
                for (uint32_t i = 0; i < 9; i++) {
                    double cx = hash2(i, 1, 3) % kSize, cy = hash2(i, 2, 3) % kSize, rad = 12 + hash2(i, 3, 3) % 40;
                    double dx = x - cx, dy = y - cy, dist = sqrt(dx * dx + dy * dy);
                    bool in = i % 2 ? dist < rad : fabs(dx) < rad && fabs(dy) < rad * 0.6;
                    if (in) {
                        double shade = 0.6 + 0.4 * (1 - dist / (rad * 1.5));
                        r = (hash2(i, 4, 3) & 255) * shade;
                        g = (hash2(i, 5, 3) & 255) * shade;
                        b = (hash2(i, 6, 3) & 255) * shade;
                    }
                }
            } else {   // photo-like: waves, soft blotches and grain
                double w = sin(x * 0.05) * cos(y * 0.031) + 0.5 * sin((x + 2 * y) * 0.013);
                double n = fractal(x, y, 5);
                double grain = ((hash2(x, y, 77) & 255) - 127.5) / 18.0;
                r = 120 + 60 * w + 50 * (n - 0.5) + grain;
                g = 100 + 40 * w + 80 * (n - 0.5) + grain;
                b = 90 - 30 * w + 60 * (fractal(x, y, 6) - 0.5) + grain;
            }
            px[y * kSize + x] = clamp8(r) | clamp8(g) << 8 | clamp8(b) << 16 | 0xFFu << 24;
        }
    return px;
}

struct Setup {
    Encoders enc;
    std::vector<uint32_t> img[3];
};
Setup& setup()
{
    static Setup* s = nullptr;
    if (s)
        return *s;
    setenv("QELT_VK_RT_RESERVE", "0", 1);
    if (vk_init() != 1)
        rt_fatal("bench: no Vulkan device");
    s = new Setup;
    if (!s->enc.build())
        rt_fatal("bench: the BC encoder pipelines did not build");
    for (int i = 0; i < 3; i++)
        s->img[i] = make_image(i);
    return *s;
}

double rmse(const std::vector<uint32_t>& src, const uint8_t* dec)
{
    return sqrt(sq_error((const uint8_t*)src.data(), dec, src.size(), 3) / (src.size() * 3.0));
}


std::vector<uint8_t> squish_bc1(const std::vector<uint32_t>& src, int fit)
{
    std::vector<uint8_t> blocks((kSize / 4) * (kSize / 4) * 8);
    squish::CompressImage((const uint8_t*)src.data(), kSize, kSize, blocks.data(), squish::kDxt1 | fit);
    return blocks;
}

double squish_rmse(const std::vector<uint32_t>& src, int fit)
{
    std::vector<uint8_t> blocks = squish_bc1(src, fit), out(src.size() * 4);
    squish::DecompressImage(out.data(), kSize, kSize, blocks.data(), squish::kDxt1);
    return rmse(src, out.data());
}

// The offline encoder's BC7 (--texpre's settings) of the whole image, block by
// block on this thread: libsquish has no BC7, nor has any library Debian ships.
std::vector<uint8_t> cpu_bc7(const std::vector<uint32_t>& src)
{
    const uint32_t nb = kSize / 4;
    std::vector<uint8_t> blocks(nb * nb * 16);
    uint32_t px[16];
    for (uint32_t by = 0; by < nb; by++)
        for (uint32_t bx = 0; bx < nb; bx++) {
            for (uint32_t r = 0; r < 4; r++)
                memcpy(px + r * 4, &src[(by * 4 + r) * kSize + bx * 4], 16);
            bc7enc_c_block(&blocks[(by * nb + bx) * 16], (const uint8_t*)px);
        }
    return blocks;
}

// The GPU encode as an upload takes it: texels written into a host-visible
// buffer, the encoder recorded into the upload batch, the batch submitted and
// waited for, the blocks read back. The buffers are made once, as the
// product's staging is.
struct GpuEncode {
    Kind k;
    HostBuf in, out;
    GpuEncode(Kind kind) : k(kind)
    {
        in = host_buffer((VkDeviceSize)kSize * kSize * 4);
        out = host_buffer((VkDeviceSize)(kSize / 4) * (kSize / 4) * block_bytes(k));
        if (!in.buf || !out.buf)
            rt_fatal("bench: no host-visible buffers");
    }
    ~GpuEncode()
    {
        free_buffer(in);
        free_buffer(out);
    }
    void operator()(const Encoders& enc, const std::vector<uint32_t>& src, std::vector<uint8_t>* blocks)
    {
        memcpy(in.map, src.data(), in.size);
        host_wrote(in);
        Push p{0, 0, kSize, kSize, kSize / 4, (kSize / 4) * (kSize / 4), 0, 0, 0, 0, 0};
        run([&](VkCommandBuffer cb) { enc.record_buffer(cb, k, in, out, p, 1); });
        host_reads(out);
        blocks->assign(out.map, out.map + out.size);
    }
};

// Process CPU seconds of three runs of f (every thread's, the driver's too).
template <class F>
double process_cpu(F&& f)
{
    timespec a, b;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    for (int i = 0; i < 3; i++)
        f();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    return (double)(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
}

// Times the GPU encoder against the CPU encoder on one thread in the same
// run; the counters give both wall times, their ratio (GPU / CPU), the
// ratio of process CPU time, both RGB RMSEs (each side's blocks decoded by
// its own reference decoder) and the quality ratio.
template <class Cpu>
void against(benchmark::State& st, Kind k, Cpu&& cpu, double cpu_rmse)
{
    Setup& s = setup();
    const std::vector<uint32_t>& src = s.img[st.range(0)];
    GpuEncode gpu(k);
    std::vector<uint8_t> blocks, ref;
    auto product = [&] { gpu(s.enc, src, &blocks); };
    auto baseline = [&] { ref = cpu(src); };
    bench_against(st, product, baseline);
    // The driver's own threads do the GPU's work here: the process's CPU time
    // of each side, over a few more runs.
    st.counters["cpu_time_ratio"] = process_cpu(product) / process_cpu(baseline);
    benchmark::DoNotOptimize(ref.data());
    std::vector<uint8_t> dec = decode_blocks(k, blocks.data(), kSize, kSize, 1);
    double g = rmse(src, dec.data());
    st.counters["rmse"] = g;
    st.counters["cpu_rmse"] = cpu_rmse;
    st.counters["rmse_ratio"] = g / cpu_rmse;
    st.SetItemsProcessed(st.iterations() * (int64_t)src.size());
}

// GPU BC1 against libsquish's BC1, range fit (its quick mode) and cluster fit
// (its usual one).
void BM_GpuBc1VsSquishRangeFit(benchmark::State& st)
{
    const std::vector<uint32_t>& src = setup().img[st.range(0)];
    against(st, kBc1, [](const std::vector<uint32_t>& v) { return squish_bc1(v, squish::kColourRangeFit); },
            squish_rmse(src, squish::kColourRangeFit));
}
BENCHMARK(BM_GpuBc1VsSquishRangeFit)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GpuBc1VsSquishClusterFit(benchmark::State& st)
{
    const std::vector<uint32_t>& src = setup().img[st.range(0)];
    against(st, kBc1, [](const std::vector<uint32_t>& v) { return squish_bc1(v, squish::kColourClusterFit); },
            squish_rmse(src, squish::kColourClusterFit));
}
BENCHMARK(BM_GpuBc1VsSquishClusterFit)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);

// GPU BC7 (mode 6) against the offline CPU BC7 encoder, its blocks decoded by
// the driver too.
void BM_GpuBc7VsCpuBc7(benchmark::State& st)
{
    Setup& s = setup();
    bc7enc_c_init();
    const std::vector<uint32_t>& src = s.img[st.range(0)];
    std::vector<uint8_t> ref = cpu_bc7(src);
    std::vector<uint8_t> dec = decode_blocks(kBc7, ref.data(), kSize, kSize, 1);
    against(st, kBc7, cpu_bc7, rmse(src, dec.data()));
}
BENCHMARK(BM_GpuBc7VsCpuBc7)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

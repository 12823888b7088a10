// The GPU BC encoders against libsquish on the same texels: three
// natural-looking fabricated 256 x 256 opaque images (fractal terrain, shaded
// shapes with hard edges, a photo-like mixture of waves and grain). Each
// iteration encodes one image on the GPU (buffer form, waited for); the
// counters give the RGB RMSE of the driver's decode of the GPU blocks and of
// libsquish's own BC1 (range fit for BC1, cluster fit as the bar for BC7),
// and their ratio (for BC1 also libsquish's cluster fit). Goals: BC1 ratio <= 1.1, BC7 ratio <= 1. Needs a display
// for the device (run under Xvfb with lavapipe, as test.sh sets up).
#include <benchmark/benchmark.h>
#include <math.h>
#include <squish.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "core/base/host.h"
#include "dev_fixture/bc_harness.h"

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

double squish_rmse(const std::vector<uint32_t>& src, int fit)
{
    std::vector<uint8_t> blocks((kSize / 4) * (kSize / 4) * 8), out(src.size() * 4);
    squish::CompressImage((const uint8_t*)src.data(), kSize, kSize, blocks.data(), squish::kDxt1 | fit);
    squish::DecompressImage(out.data(), kSize, kSize, blocks.data(), squish::kDxt1);
    return rmse(src, out.data());
}

void encode_bench(benchmark::State& st, Kind k, int fit)
{
    Setup& s = setup();
    const std::vector<uint32_t>& src = s.img[st.range(0)];
    std::vector<uint8_t> blocks;
    for (auto _ : st) {
        blocks = s.enc.encode(k, src.data(), kSize, kSize, 1);
        benchmark::DoNotOptimize(blocks.data());
    }
    std::vector<uint8_t> dec = decode_blocks(k, blocks.data(), kSize, kSize, 1);
    double gpu = rmse(src, dec.data()), ref = squish_rmse(src, fit);
    st.counters["rmse"] = gpu;
    st.counters["squish_rmse"] = ref;
    st.counters["ratio"] = gpu / ref;
    if (k == kBc1)
        st.counters["squish_cluster_rmse"] = squish_rmse(src, squish::kColourClusterFit);
    st.SetItemsProcessed(st.iterations() * (int64_t)src.size());
}

// GPU BC1 against libsquish's range fit.
void BM_GpuBc1VsSquishRangeFit(benchmark::State& st)
{
    encode_bench(st, kBc1, squish::kColourRangeFit);
}
BENCHMARK(BM_GpuBc1VsSquishRangeFit)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);

// GPU BC7 (mode 6) against libsquish's BC1 cluster fit.
void BM_GpuBc7VsSquishClusterFit(benchmark::State& st)
{
    encode_bench(st, kBc7, squish::kColourClusterFit);
}
BENCHMARK(BM_GpuBc7VsSquishClusterFit)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

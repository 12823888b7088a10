// Frame shots: the pending requested shot, the QELT_SHOTS series rules and the
// box filter of series shots. The per-present hook that reads the presented
// texture belongs with the graphics back end's texel reads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"

namespace {

char* shot_req;

}  // namespace

void rt_shot_request(const char* path)
{
    char* p = strdup(path);
    if (!p)
        rt_fatal("boot: out of memory for the shot");
    free(__atomic_exchange_n(&shot_req, p, __ATOMIC_ACQ_REL));
}

char* rt_shot_take(void) { return __atomic_exchange_n(&shot_req, (char*)nullptr, __ATOMIC_ACQ_REL); }

int shot_series_parse(const char* v, ShotSeries* s)
{
    memset(s, 0, sizeof *s);
    if (!v || !v[0])
        return 0;
    if (v[0] == 'w') {
        double lo, hi, step;
        char tail;
        if (sscanf(v + 1, "%lf-%lf:%lf%c", &lo, &hi, &step, &tail) != 3 || !(step > 0) || !(lo >= 0) || !(hi >= 0))
            return 0;
        s->world = 1;
        s->lo = (uint64_t)(lo * 1e6 + 0.5);
        s->hi = (uint64_t)(hi * 1e6 + 0.5);
        s->step = (uint64_t)(step * 1e6 + 0.5);
        if (s->step == 0 || s->hi == 0) {
            memset(s, 0, sizeof *s);
            return 0;
        }
        s->next = s->lo;
        return 1;
    }
    unsigned long long lo, hi, step;
    char tail;
    if (sscanf(v, "%llu-%llu:%llu%c", &lo, &hi, &step, &tail) != 3 || step == 0 || hi == 0)
        return 0;
    s->lo = lo;
    s->hi = hi;
    s->step = step;
    return 1;
}

int shot_series_due(ShotSeries* s, uint64_t count, int64_t world_us)
{
    if (s->hi == 0)
        return 0;
    if (s->world) {
        if (world_us < 0 || (uint64_t)world_us < s->next || s->next > s->hi)
            return 0;
        while (s->next <= (uint64_t)world_us)
            s->next += s->step;
        return 1;
    }
    return count >= s->lo && count <= s->hi && (count - s->lo) % s->step == 0;
}

void shot_shrink(const uint8_t* src, uint32_t W, uint32_t H, uint8_t* dst, uint32_t ow, uint32_t oh, int swap_rb)
{
    for (uint32_t y = 0; y < oh; y++) {
        uint64_t y0 = (uint64_t)H * y / oh, y1 = (uint64_t)H * (y + 1) / oh;
        if (y1 < y0 + 1)
            y1 = y0 + 1;
        for (uint32_t x = 0; x < ow; x++) {
            uint64_t x0 = (uint64_t)W * x / ow, x1 = (uint64_t)W * (x + 1) / ow;
            if (x1 < x0 + 1)
                x1 = x0 + 1;
            uint64_t sum[3] = {0, 0, 0}, n = 0;
            for (uint64_t yy = y0; yy < y1 && yy < H; yy++)
                for (uint64_t xx = x0; xx < x1 && xx < W; xx++) {
                    const uint8_t* p = src + 4 * (yy * W + xx);
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                    n++;
                }
            uint8_t* o = dst + 4 * ((uint64_t)y * ow + x);
            if (n == 0)
                n = 1;
            o[0] = (uint8_t)(sum[swap_rb ? 2 : 0] / n);
            o[1] = (uint8_t)(sum[1] / n);
            o[2] = (uint8_t)(sum[swap_rb ? 0 : 2] / n);
            o[3] = 255;
        }
    }
}

// The upscaler run's arithmetic: the camera block's matrices and figures,
// the target size under screen retargeting and DLSS's output aspect.
#include <math.h>
#include <string.h>

#include "gfx/vk/exec/vk_tmp_internal.h"

// Inverts a 4x4 matrix as adjugate over determinant. The cofactors gather in a local array, so out
// may be the same storage as m, and a return of 0 leaves out untouched.
int vk_tmp_invert4(const double* m, double* out)
{
    double inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // Written as a negated >= so that a NaN determinant is refused along with a tiny one; a plain
    // < would let NaN through to the divisions.
    if (!(fabs(det) >= 1e-30))
        return 0;
    for (int i = 0; i < 16; i++)
        out[i] = inv[i] / det;
    return 1;
}

// Reads up to cam[111], so the block must hold at least 112 floats. When the matrix at cam[12]
// can't be inverted it returns 0 with C and P already overwritten but R, cut and the lens figures
// not set, so callers must check the result.
int vk_tmp_camera_of(const float* cam, VkTmpCam* out)
{
    for (int i = 0; i < 16; i++) {
        out->C[i] = cam[12 + i];
        out->P[i] = cam[96 + i];
    }
    double Ci[16];
    if (!vk_tmp_invert4(out->C, Ci))
        return 0;
    // R = P * inverse(C), hence R * C = P: R carries what C produces to what P produces for the
    // same input.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            double s = 0;
            for (int k = 0; k < 4; k++)
                s += out->P[i * 4 + k] * Ci[k * 4 + j];
            out->R[i * 4 + j] = s;
        }
    // Sums the absolute change over the last four entries of C and P. A change from (0, 0, 0, 1)
    // to (30, 0, 25, 1) gives 55, above 50, and counts as a cut.
    double row3 = 0;
    for (int i = 0; i < 4; i++)
        row3 += fabs((double)cam[24 + i] - (double)cam[108 + i]);
    out->cut = row3 > 50.0;
    out->near_z = cam[56];
    out->far_z = cam[57];
    // cam[33] is taken as the cotangent of half the vertical angle: 1.0 gives 2 * atan(1), about
    // 1.571 radians. The fallbacks here and below avoid a division by zero.
    out->fov_y = cam[33] > 0 ? 2.0f * atanf(1.0f / cam[33]) : 1.0f;
    out->aspect = cam[28] != 0 ? fabsf(cam[33] / cam[28]) : 1.777f;
    return 1;
}

// Takes cw x ch only if it is no smaller on both axes and larger on at least one. Over 1920x1080,
// 2560x1440 is taken and returns 1, while 2560x1000 or an equal size keeps ow x oh and returns 0.
int vk_tmp_retarget_size(uint32_t cw, uint32_t ch, uint32_t ow, uint32_t oh, int off, uint32_t* W, uint32_t* H)
{
    if (!off && cw >= ow && ch >= oh && (cw > ow || ch > oh)) {
        *W = cw;
        *H = ch;
        return 1;
    }
    *W = ow;
    *H = oh;
    return 0;
}

void vk_tmp_dlss_out_size(uint32_t W, uint32_t H, uint32_t w, uint32_t h, uint32_t* EW, uint32_t* EH)
{
    *EW = W;
    *EH = H;
    if (!w || !h)
        return;
    // Cross products compare W/H with w/h without division, in 64 bits so they can't overflow.
    // Beyond a 3% mismatch one axis shrinks, rounded to nearest, and neither grows: 2560x1080 from
    // 1280x720 becomes 1920x1080, and 1920x1200 from the same input becomes 1920x1080.
    uint64_t hw = (uint64_t)H * w, wh = (uint64_t)W * h;
    if (hw * 100 < wh * 97)
        *EW = (uint32_t)((hw + h / 2) / h);
    else if (wh * 100 < hw * 97)
        *EH = (uint32_t)((wh + w / 2) / w);
}

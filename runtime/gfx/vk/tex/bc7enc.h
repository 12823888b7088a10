// The CPU BC7 block encoder of the texture store's offline pass and its
// self-test: one 4x4 block of RGBA8 texels in, one standard BC7 block out.
//
// It tries the BC7 modes the parameters allow (every mode by default:
// partitioned modes over their two- and three-subset partition tables, the
// separate-alpha modes over their rotations), fits each subset's endpoints
// along the texels' principal axis, refines them by least squares against the
// chosen indices, tries the p-bit choices, and keeps the mode whose decoded
// block has the smallest weighted squared error.
//
// No state beyond constant tables: any thread, any number of blocks at once,
// once bc7enc_compress_block_init has returned (call it before the threads).
#pragma once

#include <stdint.h>

struct bc7enc_compress_block_params {
    uint32_t m_mode_mask;          // bit n: mode n may be used
    uint32_t m_max_partitions;     // partitions tried in the partitioned modes (1..64)
    uint32_t m_weights[4];         // error weight of R, G, B, A
    uint32_t m_uber_level;         // 0..4: more candidates and refinement passes
    bool m_perceptual;             // R, G, B weights scaled by their share of luma
    bool m_try_least_squares;      // least-squares refinement of the endpoints
    // Partitions of the two-subset modes ranked by a quick fit and only the
    // best few encoded; false encodes every partition allowed.
    bool m_mode17_partition_estimation_filterbank;
    bool m_force_alpha;            // only the modes that store alpha
    bool m_force_selectors;        // mode 6 only, with m_selectors as its indices
    bool m_quant_mode6_endpoints;  // mode 6 endpoints rounded with equal p-bits only
    bool m_bias_mode1_pbits;       // mode 1 p-bits from the subset's mean, not searched
    float m_pbit1_weight;          // error factor of a candidate whose p-bits are all 1
    float m_mode1_error_weight, m_mode5_error_weight, m_mode6_error_weight, m_mode7_error_weight;
    float m_low_frequency_partition_weight;  // estimate factor of partitions 0..15
    uint8_t m_selectors[16];       // with m_force_selectors
};

// Builds the encoder's tables. Call once before any other call; later calls
// return at once.
void bc7enc_compress_block_init(void);

// The default parameters: every mode, 64 partitions, weights 1, uber level 0,
// least squares, partition estimation, factors 1.0.
void bc7enc_compress_block_params_init(bc7enc_compress_block_params* p);

// Encodes 16 texels (64 bytes of RGBA8, rows of four from the top) into the
// 16 bytes at out. Returns true when the block has a texel whose alpha is not
// 255.
bool bc7enc_compress_block(void* out16, const void* in_rgba64, const bc7enc_compress_block_params* p);

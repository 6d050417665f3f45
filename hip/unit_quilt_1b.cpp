// Quilt GEMM variants with no routing weights, masks of the "b" table.
#define UNIT_R false
#define UNIT_W false
#include "hip/kernel_select_units.h"

QUILT_B_MASKS(INSTANTIATE_QUILT_MASK)

DEFINE_QUILT_PICKER(pick_gemm_half_q_half_kernel_1b, map_m_count_quilt_b)

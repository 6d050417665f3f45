// Quilt GEMM variants with routing weights, masks of the "a" table.
#define UNIT_R true
#define UNIT_W false
#include "hip/kernel_select_units.h"

QUILT_A_MASKS(INSTANTIATE_QUILT_MASK)

DEFINE_QUILT_PICKER(pick_gemm_half_q_half_kernel_2a, map_m_count_quilt_a)

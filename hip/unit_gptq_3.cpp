// GPTQ GEMM variants with routing weights and weighted output.
#define UNIT_R true
#define UNIT_W true
#include "hip/kernel_select_units.h"

INSTANTIATE_GPTQ_VARIANTS

DEFINE_GPTQ_PICKER(pick_gemm_half_q_half_gptq_kernel_3)

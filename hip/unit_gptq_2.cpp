// GPTQ GEMM variants with routing weights.
#define UNIT_R true
#define UNIT_W false
#include "hip/kernel_select_units.h"

INSTANTIATE_GPTQ_VARIANTS

DEFINE_GPTQ_PICKER(pick_gemm_half_q_half_gptq_kernel_2)

// The one place kernel and launcher sources learn which device they run on: the real HIP runtime,
// fp16 types and hipBLAS on a ROCm machine, or the CPU device layer everywhere else.
#pragma once

#if defined(KORVANE_CPU_DEVICE)
#include "cpu_device/hip_runtime.h"
#include "cpu_device/hipblas.h"
#else
#include <hip/hip_runtime.h>
#include <hip/hip_fp16.h>
#include <hipblas/hipblas.h>
#endif

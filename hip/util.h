#pragma once

#include "hip/platform.h"

// Prints `rows` rows of `columns` halves from device memory, successive rows `row_step` halves apart.
void print_global_mem(const half* ptr, int rows, int columns, int row_step);

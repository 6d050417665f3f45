#include "hip/util.h"

#include <cstdio>
#include <vector>

void print_global_mem(const half* ptr, int rows, int columns, int row_step) {
    if (rows <= 0 || columns < 0) return;
    // Copy up to the end of the last printed row, so that a row step longer than the row stays inside.
    size_t count = (size_t)rows * columns;
    size_t needed = rows > 0 && columns > 0 ? (size_t)(rows - 1) * row_step + columns : 0;
    if (needed > count) count = needed;
    std::vector<half> buffer(count);
    (void)hipDeviceSynchronize();
    if (count) (void)hipMemcpyAsync(buffer.data(), ptr, count * sizeof(half), hipMemcpyDeviceToHost, 0);
    (void)hipDeviceSynchronize();
    for (int r = 0; r < rows; ++r) {
        printf("%4d: ", r);
        for (int j = 0; j < columns; ++j) {
            if (j) printf("  ");
            printf("%10.6f", __half2float(buffer[(size_t)r * row_step + j]));
        }
        printf("\n");
    }
}

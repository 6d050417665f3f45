// Anonymous memory on 2 MiB pages where the kernel gives them: a mapping aligned to 2 MiB and
// rounded up to whole 2 MiB, marked MADV_HUGEPAGE and faulted in at once. Where the kernel refuses
// huge pages (no transparent huge pages, no free 2 MiB frames) the mapping stays on plain pages.
// Used for memory that direct reads land in: on huge pages a 16 MiB read is a few scatter-gather
// segments instead of 4096, which a disk that takes few segments per request needs.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kHugePageBytes = 2u << 20;

// The mapping's address and, in *length, its length (size rounded up to 2 MiB); null on failure.
inline void* map_huge_aligned(size_t size, size_t* length) {
    size_t n = (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    void* raw = mmap(nullptr, n + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    uintptr_t start = ((uintptr_t)raw + kHugePageBytes - 1) & ~(uintptr_t)(kHugePageBytes - 1);
    size_t head = start - (uintptr_t)raw, tail = kHugePageBytes - head;
    if (head) munmap(raw, head);
    if (tail) munmap((char*)start + n, tail);
    char* p = (char*)start;
    (void)madvise(p, n, MADV_HUGEPAGE);  // refused: plain pages
    for (size_t off = 0; off < n; off += 4096) ((volatile char*)p)[off] = 0;
    *length = n;
    return p;
}

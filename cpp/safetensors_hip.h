// Direct tensor-file reader: files opened for direct I/O, read in aligned 16 MiB pages by POSIX
// asynchronous reads into a cache of four pages that live in one pinned host buffer, and copied
// from there with memcpy (CPU targets) or asynchronous host-to-device copies (GPU targets). A page
// that a GPU copy still reads from is locked against reuse until the copy's stream callback runs.
//
// The caller parses the file header itself and passes absolute byte offsets and lengths. Since
// those come from a file, they are checked against the target and the file before anything is
// read or written.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hip/platform.h"

constexpr size_t ST_PAGE_SIZE = 16 * 1024 * 1024;                            // one page, window, read
constexpr int ST_PAGE_COUNT = 4;                                             // pages in the cache
constexpr size_t ST_BUFFER_ALIGN = 128 * 1024;                               // first page's alignment
constexpr size_t ST_PINNED_BYTES = ST_PAGE_COUNT * ST_PAGE_SIZE + ST_BUFFER_ALIGN;  // 67,239,936

// One cache page. Its key is (file_descriptor, file_a, file_b).
struct STPage {
    int file_descriptor = -1;     // file whose bytes the page holds; -1: empty
    size_t file_a = 0;            // file offset of the page's first byte, a multiple of 16 MiB
    size_t file_b = 0;            // file_a + 16 MiB
    int64_t access = -1;          // serial at the last use; -1: never used
    std::atomic<int> locks{0};    // asynchronous GPU copies still reading from the page
    char* ptr = nullptr;          // the page's slot in the pinned buffer
};

// The one page cache of the process.
struct STCache {
    char* pinned_buffer = nullptr;   // the pinned allocation, null while none exists
    char* aligned_buffer = nullptr;  // pinned_buffer rounded up to 128 KiB
    STPage pages[ST_PAGE_COUNT];
    int64_t serial = 1;              // use counter, incremented on every page use
    uint64_t fills = 0;              // page reads issued so far (diagnostics and tests)
    size_t mapped_bytes = 0;         // rocm build: length of the registered mapping; 0: hipHostMalloc
};
STCache& st_cache();

// One open file. Construction opens it (read-only, direct I/O) and throws std::runtime_error with
// "Safetensors file I/O error", "Safetensors fstat failed" or "Block size too large"; nothing is
// left open then. Destruction closes the descriptor and empties the pages that held its bytes, so
// that a file opened later under the same descriptor number is never served them.
class STFile {
public:
    explicit STFile(const char* filename);
    ~STFile();
    STFile(const STFile&) = delete;
    STFile& operator=(const STFile&) = delete;

    // Copies file bytes [offset, offset + length) to `target` (which holds `target_bytes` bytes):
    // with memcpy when `gpu` is false, else with asynchronous copies on the null stream, which
    // have all been enqueued (not necessarily finished) when this returns. Refuses a length above
    // `target_bytes` and a range that ends beyond the file before touching anything.
    void load(void* target, size_t target_bytes, size_t offset, size_t length, bool gpu);

    int file_descriptor = -1;
    size_t filesize = 0;
    size_t block_size = 0;
};

// Creates the pinned buffer and resets the pages if no buffer exists; throws
// "Unable to allocate pinned memory" when the allocation fails.
void st_pinned_buffer();
// Waits until no GPU copy reads from the buffer, then frees it; the pages become empty.
void st_free_pinned_buffer();

// The page holding the window [file_a, file_b) of the file, read from disk unless cached. Waits
// (spinning) while every page is locked. Throws "Async read error (1)" or "(2)"; a page whose fill
// failed is left empty.
STPage* get_cache_page(int file_descriptor, size_t block_size, size_t filesize, size_t file_a, size_t file_b);

// Stream callback: releases one lock on the page passed as `user_data`.
void dec_lock(hipStream_t stream, hipError_t status, void* user_data);

// The fstat the reader calls on open; tests replace it to reach failures that no file system here
// produces (a failing fstat, a block size above 128 KiB).
extern int (*st_fstat)(int file_descriptor, struct stat* result);

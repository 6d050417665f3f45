// Direct tensor-file reader: page cache, page fills by POSIX AIO, CPU and GPU copy paths.
#include "cpp/safetensors_hip.h"

#include <aio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

int (*st_fstat)(int, struct stat*) = ::fstat;

STCache& st_cache() {
    static STCache* cache = new STCache();  // lives for the process; never torn down at exit
    return *cache;
}

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void empty_page(STPage& page) {
    page.file_descriptor = -1;
    page.file_a = 0;
    page.file_b = 0;
    page.access = -1;
}

// One read of a whole page at file offset file_a into the page's slot, waited for. The request
// must not outlive this function (it writes into the pinned buffer), so the wait repeats until
// the request has left the in-progress state, whatever interrupts aio_suspend.
void fill_page(STPage& page, int file_descriptor, size_t filesize, size_t file_a) {
    constexpr int num_chunks = 1;
    constexpr size_t q_chunk = ST_PAGE_SIZE / num_chunks;
    STCache& cache = st_cache();
    for (int c = 0; c < num_chunks; ++c) {
        struct aiocb request;
        std::memset(&request, 0, sizeof(request));
        request.aio_fildes = file_descriptor;
        request.aio_offset = (off_t)(file_a + c * q_chunk);
        request.aio_buf = page.ptr + c * q_chunk;
        request.aio_nbytes = q_chunk;
        request.aio_sigevent.sigev_notify = SIGEV_NONE;
        cache.fills++;
        if (aio_read(&request) != 0) throw std::runtime_error("Async read error (1)");
        const struct aiocb* list[1] = {&request};
        while (aio_error(&request) == EINPROGRESS) aio_suspend(list, 1, nullptr);
        if (aio_error(&request) != 0) {
            aio_return(&request);
            throw std::runtime_error("Async read error (1)");
        }
        size_t window_end = file_a + ST_PAGE_SIZE < filesize ? file_a + ST_PAGE_SIZE : filesize;
        size_t expected = window_end > file_a ? window_end - file_a : 0;
        ssize_t got = aio_return(&request);
        if (got < 0 || (size_t)got != expected) throw std::runtime_error("Async read error (2)");
    }
}

}  // namespace

// ---- pinned buffer ----------------------------------------------------------------------------
void st_pinned_buffer() {
    STCache& cache = st_cache();
    if (cache.pinned_buffer) return;
    void* p = nullptr;
    if (hipHostMalloc(&p, ST_PINNED_BYTES, hipHostMallocDefault) != hipSuccess) p = nullptr;
    if (!p) {
        (void)hipGetLastError();  // the failure is reported here, not by a later unrelated call
        throw std::runtime_error("Unable to allocate pinned memory");
    }
    cache.pinned_buffer = (char*)p;
    cache.aligned_buffer = (char*)(((uintptr_t)p + (ST_BUFFER_ALIGN - 1)) & ~(uintptr_t)(ST_BUFFER_ALIGN - 1));
    for (int i = 0; i < ST_PAGE_COUNT; ++i) {
        STPage& page = cache.pages[i];
        empty_page(page);
        page.locks.store(0);
        page.ptr = cache.aligned_buffer + (size_t)i * ST_PAGE_SIZE;
    }
}

void st_free_pinned_buffer() {
    STCache& cache = st_cache();
    if (!cache.pinned_buffer) return;
    // A copy still reading from a page would read freed memory: wait for every lock to go.
    for (STPage& page : cache.pages)
        while (page.locks.load(std::memory_order_acquire) > 0) cpu_relax();
    (void)hipHostFree(cache.pinned_buffer);
    cache.pinned_buffer = nullptr;
    cache.aligned_buffer = nullptr;
    for (STPage& page : cache.pages) {
        empty_page(page);
        page.ptr = nullptr;
    }
}

// ---- page lookup ------------------------------------------------------------------------------
STPage* get_cache_page(int file_descriptor, size_t block_size, size_t filesize, size_t file_a, size_t file_b) {
    (void)block_size;  // every request is 16 MiB at a 16 MiB offset into a 128 KiB-aligned slot
    STCache& cache = st_cache();

    // Hit: the first page with this key, whatever its locks.
    for (STPage& page : cache.pages) {
        if (page.file_descriptor == file_descriptor && page.file_a == file_a && page.file_b == file_b) {
            page.access = cache.serial++;
            return &page;
        }
    }

    // Miss: the least recently used page that no GPU copy reads from; spin while all are locked.
    STPage* victim = nullptr;
    for (;;) {
        int64_t best = INT64_MAX;
        for (STPage& page : cache.pages) {
            if (page.locks.load(std::memory_order_acquire) > 0) continue;
            if (page.access < best) {
                best = page.access;
                victim = &page;
            }
        }
        if (victim) break;
        cpu_relax();
    }

    victim->access = cache.serial++;
    victim->file_descriptor = file_descriptor;
    victim->file_a = file_a;
    victim->file_b = file_b;
    try {
        fill_page(*victim, file_descriptor, filesize, file_a);
    } catch (...) {
        empty_page(*victim);  // never serve what a failed read left behind
        throw;
    }
    return victim;
}

void dec_lock(hipStream_t, hipError_t, void* user_data) {
    static_cast<STPage*>(user_data)->locks.fetch_sub(1, std::memory_order_acq_rel);
}

// ---- files ------------------------------------------------------------------------------------
STFile::STFile(const char* filename) {
    file_descriptor = ::open(filename, O_RDONLY | O_DIRECT);
    if (file_descriptor == -1) throw std::runtime_error("Safetensors file I/O error");
    struct stat st;
    if (st_fstat(file_descriptor, &st) == -1) {
        ::close(file_descriptor);
        throw std::runtime_error("Safetensors fstat failed");
    }
    filesize = (size_t)st.st_size;
    block_size = (size_t)st.st_blksize;
    if (block_size > ST_BUFFER_ALIGN) {
        ::close(file_descriptor);
        throw std::runtime_error("Block size too large");
    }
}

STFile::~STFile() {
    // The descriptor number may be handed to the next file opened: forget this file's pages. A
    // page that a GPU copy still reads from keeps its lock and is reused only once it is released.
    for (STPage& page : st_cache().pages)
        if (page.file_descriptor == file_descriptor) empty_page(page);
    ::close(file_descriptor);
}

void STFile::load(void* target, size_t target_bytes, size_t offset, size_t length, bool gpu) {
    // Offsets and lengths come from the file's header: refuse what would write past the target or
    // read past the file, before anything is allocated, read or written.
    if (length > target_bytes)
        throw std::runtime_error("safetensors_load: length " + std::to_string(length) +
                                 " is larger than the target tensor (" + std::to_string(target_bytes) + " bytes)");
    if (offset > filesize || length > filesize - offset)
        throw std::runtime_error("safetensors_load: bytes [" + std::to_string(offset) + ", " + std::to_string(offset) +
                                 " + " + std::to_string(length) + ") lie beyond the end of the file (" +
                                 std::to_string(filesize) + " bytes)");

    st_pinned_buffer();
    if (length == 0) return;

    char* destination_base = static_cast<char*>(target);
    size_t end = offset + length;
    size_t window = offset / ST_PAGE_SIZE * ST_PAGE_SIZE;
    size_t copied = 0;
    do {
        size_t file_a = window, file_b = window + ST_PAGE_SIZE;
        STPage* page = get_cache_page(file_descriptor, block_size, filesize, file_a, file_b);
        size_t start = offset > file_a ? offset - file_a : 0;
        size_t stop = end - file_a < ST_PAGE_SIZE ? end - file_a : ST_PAGE_SIZE;
        size_t n = stop - start;
        char* destination = destination_base + copied;
        const char* source = page->ptr + start;
        if (!gpu) {
            std::memcpy(destination, source, n);
        } else {
            page->locks.fetch_add(1, std::memory_order_acq_rel);
            (void)hipMemcpyAsync(destination, source, n, hipMemcpyHostToDevice, nullptr);
            if (hipStreamAddCallback(nullptr, dec_lock, page, 0) != hipSuccess) {
                // No callback will release the lock: wait for the copy here and release it, or the
                // page would stay locked for good and a later load could spin forever.
                (void)hipStreamSynchronize(nullptr);
                dec_lock(nullptr, hipSuccess, page);
            }
        }
        copied += n;
        window = file_b;
    } while (copied < length);
}

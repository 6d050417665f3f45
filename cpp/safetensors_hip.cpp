// Direct tensor-file reader: page cache, page fills by POSIX AIO, CPU and GPU copy paths.
#include "cpp/safetensors_hip.h"

#include "cpp/huge_pages.h"

#include <aio.h>
#include <fcntl.h>
#include <sys/mman.h>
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

// One read of a whole page at file offset file_a into the page's slot. The fill is one request
// (num_chunks 1, q_chunk the page size) issued by `issue` and waited for by `finish`, which reports
// its errors; in between the caller may copy from another page. The request must not outlive the
// fill (it writes into the pinned buffer), so the wait repeats until the request has left the
// in-progress state, whatever interrupts aio_suspend, and a fill dropped unfinished (an exception
// between the two) waits in its destructor and leaves the page empty.
class PageFill {
public:
    PageFill() = default;
    PageFill(const PageFill&) = delete;
    PageFill& operator=(const PageFill&) = delete;
    ~PageFill() {
        if (page_) {
            wait();
            empty_page(*page_);
        }
    }

    void issue(STPage& page, int file_descriptor, size_t filesize, size_t file_a) {
        constexpr int num_chunks = 1;
        constexpr size_t q_chunk = ST_PAGE_SIZE / num_chunks;
        std::memset(&request_, 0, sizeof(request_));
        request_.aio_fildes = file_descriptor;
        request_.aio_offset = (off_t)file_a;
        request_.aio_buf = page.ptr;
        request_.aio_nbytes = q_chunk;
        request_.aio_sigevent.sigev_notify = SIGEV_NONE;
        size_t window_end = file_a + ST_PAGE_SIZE < filesize ? file_a + ST_PAGE_SIZE : filesize;
        expected_ = window_end > file_a ? window_end - file_a : 0;
        st_cache().fills++;
        page_ = &page;
        issued_ = aio_read(&request_) == 0;
    }

    bool pending() const { return page_ != nullptr; }

    // Waits for the read and checks it; on failure the page is left empty.
    STPage* finish() {
        STPage* page = page_;
        bool failed_issue = !issued_;
        int error = wait();
        page_ = nullptr;
        ssize_t got = issued_ ? aio_return(&request_) : -1;
        issued_ = false;
        if (failed_issue || error != 0) {
            empty_page(*page);  // never serve what a failed read left behind
            throw std::runtime_error("Async read error (1)");
        }
        if (got < 0 || (size_t)got != expected_) {
            empty_page(*page);
            throw std::runtime_error("Async read error (2)");
        }
        return page;
    }

private:
    int wait() {
        if (!issued_) return -1;
        const struct aiocb* list[1] = {&request_};
        while (aio_error(&request_) == EINPROGRESS) aio_suspend(list, 1, nullptr);
        return aio_error(&request_);
    }

    struct aiocb request_;
    STPage* page_ = nullptr;
    bool issued_ = false;
    size_t expected_ = 0;
};

// The page that holds the window [file_a, file_b) of the file when one does (stamped as used), else
// null.
STPage* find_page(int file_descriptor, size_t file_a, size_t file_b) {
    STCache& cache = st_cache();
    for (STPage& page : cache.pages) {
        if (page.file_descriptor == file_descriptor && page.file_a == file_a && page.file_b == file_b) {
            page.access = cache.serial++;
            return &page;
        }
    }
    return nullptr;
}

// The least recently used page that no GPU copy reads from, or null when every page is locked.
STPage* unlocked_victim() {
    STPage* victim = nullptr;
    int64_t best = INT64_MAX;
    for (STPage& page : st_cache().pages) {
        if (page.locks.load(std::memory_order_acquire) > 0) continue;
        if (page.access < best) {
            best = page.access;
            victim = &page;
        }
    }
    return victim;
}

// Gives the victim the window's key and its stamp, and issues its fill.
void claim_and_issue(PageFill& fill, STPage& victim, int file_descriptor, size_t filesize, size_t file_a,
                     size_t file_b) {
    STCache& cache = st_cache();
    victim.access = cache.serial++;
    victim.file_descriptor = file_descriptor;
    victim.file_a = file_a;
    victim.file_b = file_b;
    fill.issue(victim, file_descriptor, filesize, file_a);
}

}  // namespace

// ---- pinned buffer ----------------------------------------------------------------------------
// The staging buffer should lie on 2 MiB pages: a direct read of 16 MiB into plain 4 KiB pages is
// 4096 scatter-gather segments, which a disk that takes few segments per request splits into many
// small requests. So the buffer is mapped here, 2 MiB-aligned, with MADV_HUGEPAGE, faulted in, and
// then page-locked (and made visible to the GPU) by hipHostRegister, which pins the pages the mapping
// already has, huge ones where the kernel gave them; if any of that fails, hipHostMalloc as usual.
namespace {
char* map_registered(size_t* mapped) {
    size_t length = 0;
    char* p = static_cast<char*>(map_huge_aligned(ST_PINNED_BYTES, &length));
    if (!p) return nullptr;
    if (hipHostRegister(p, ST_PINNED_BYTES, hipHostRegisterDefault) != hipSuccess) {
        (void)hipGetLastError();
        munmap(p, length);
        return nullptr;
    }
    *mapped = length;
    return p;
}

void* allocate_staging(size_t* mapped) {
    *mapped = 0;
    if (char* p = map_registered(mapped)) return p;
    void* p = nullptr;
    if (hipHostMalloc(&p, ST_PINNED_BYTES, hipHostMallocDefault) != hipSuccess) p = nullptr;
    return p;
}

// Both releases wait for the device first (copies from the buffer may still be queued).
void release_staging(void* p, size_t mapped) {
    if (mapped) {
        (void)hipDeviceSynchronize();
        (void)hipHostUnregister(p);
        munmap(p, mapped);
        return;
    }
    (void)hipHostFree(p);
}
}  // namespace

void st_pinned_buffer() {
    STCache& cache = st_cache();
    if (cache.pinned_buffer) return;
    size_t mapped = 0;
    void* p = allocate_staging(&mapped);
    if (!p) {
        (void)hipGetLastError();  // the failure is reported here, not by a later unrelated call
        throw std::runtime_error("Unable to allocate pinned memory");
    }
    cache.pinned_buffer = (char*)p;
    cache.mapped_bytes = mapped;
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
    release_staging(cache.pinned_buffer, cache.mapped_bytes);
    cache.pinned_buffer = nullptr;
    cache.aligned_buffer = nullptr;
    cache.mapped_bytes = 0;
    for (STPage& page : cache.pages) {
        empty_page(page);
        page.ptr = nullptr;
    }
}

// ---- page lookup ------------------------------------------------------------------------------
STPage* get_cache_page(int file_descriptor, size_t block_size, size_t filesize, size_t file_a, size_t file_b) {
    (void)block_size;  // every request is 16 MiB at a 16 MiB offset into a 128 KiB-aligned slot

    // Hit: the first page with this key, whatever its locks.
    if (STPage* hit = find_page(file_descriptor, file_a, file_b)) return hit;

    // Miss: the least recently used page that no GPU copy reads from; spin while all are locked.
    STPage* victim;
    while (!(victim = unlocked_victim())) cpu_relax();
    PageFill fill;
    claim_and_issue(fill, *victim, file_descriptor, filesize, file_a, file_b);
    return fill.finish();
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
    STPage* page = get_cache_page(file_descriptor, block_size, filesize, window, window + ST_PAGE_SIZE);
    for (;;) {
        size_t file_a = window;
        size_t start = offset > file_a ? offset - file_a : 0;
        size_t stop = end - file_a < ST_PAGE_SIZE ? end - file_a : ST_PAGE_SIZE;
        size_t n = stop - start;
        char* destination = destination_base + copied;
        const char* source = page->ptr + start;
        bool last = copied + n >= length;
        size_t next_a = file_a + ST_PAGE_SIZE, next_b = next_a + ST_PAGE_SIZE;
        if (!gpu) {
            // The next window of this load is looked up, and on a miss its page chosen and its read
            // issued, before this page's copy instead of after it: the copy changes nothing the
            // lookup reads, so the page, its stamp and the read are the ones the order "copy, then
            // look up" gives, and the read is still waited for before its page is copied from. Only
            // when the page to take would be this one (every other page locked by GPU copies) does
            // the lookup wait for the copy. A failed read surfaces after this page's bytes are in
            // place, as it would without the overlap.
            PageFill fill;
            STPage* next = nullptr;
            if (!last && !(next = find_page(file_descriptor, next_a, next_b))) {
                STPage* victim = unlocked_victim();
                if (victim && victim != page) claim_and_issue(fill, *victim, file_descriptor, filesize, next_a, next_b);
            }
            std::memcpy(destination, source, n);
            copied += n;
            if (last) return;
            if (fill.pending()) next = fill.finish();
            page = next ? next : get_cache_page(file_descriptor, block_size, filesize, next_a, next_b);
        } else {
            page->locks.fetch_add(1, std::memory_order_acq_rel);
            (void)hipMemcpyAsync(destination, source, n, hipMemcpyHostToDevice, nullptr);
            if (hipStreamAddCallback(nullptr, dec_lock, page, 0) != hipSuccess) {
                // No callback will release the lock: wait for the copy here and release it, or the
                // page would stay locked for good and a later load could spin forever.
                (void)hipStreamSynchronize(nullptr);
                dec_lock(nullptr, hipSuccess, page);
            }
            copied += n;
            if (last) return;
            page = get_cache_page(file_descriptor, block_size, filesize, next_a, next_b);
        }
        window = next_a;
    }
}

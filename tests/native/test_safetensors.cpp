// Tensor-file reader: the order in which pages are taken, the GPU path's page locks and stream
// order (driven with device memory of the CPU device), and the open failures no real file gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpp/safetensors_hip.h"

namespace {

constexpr size_t W = ST_PAGE_SIZE;

// A file's byte at position p, where data was written: a mix of p, so that bytes copied from the
// wrong window or the wrong place in a window never match.
uint8_t pattern(size_t p) {
    uint64_t z = p + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (uint8_t)(z ^ (z >> 31));
}

// A sparse temporary file of `size` bytes: patterned blocks of 4 KiB every 1 MiB, 16 KiB around
// every 16 MiB boundary and the last 4 KiB; holes (zeros) elsewhere. `expected` is its content.
struct SparseFile {
    std::string path;
    std::vector<uint8_t> expected;

    explicit SparseFile(size_t size) : expected(size, 0) {
        char name[] = "/tmp/st_native_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        path = name;
        if (ftruncate(fd, (off_t)size) != 0) throw std::runtime_error("ftruncate failed");
        auto put = [&](size_t a, size_t n) {
            if (a >= size) return;
            n = std::min(n, size - a);
            for (size_t p = a; p < a + n; ++p) expected[p] = pattern(p);
            if (pwrite(fd, expected.data() + a, n, (off_t)a) != (ssize_t)n) throw std::runtime_error("pwrite failed");
        };
        for (size_t a = 0; a < size; a += 1 << 20) put(a, 4096);
        for (size_t b = W; b < size; b += W) put(b - 8192, 16384);
        put(size > 4096 ? size - 4096 : 0, 4096);
        close(fd);
    }
    ~SparseFile() { unlink(path.c_str()); }
};

// A fresh, empty cache.
void fresh_cache() {
    st_free_pinned_buffer();
    st_pinned_buffer();
}

int page_index(STPage* page) { return (int)(page - st_cache().pages); }

bool window_matches(const STPage* page, const std::vector<uint8_t>& expected, size_t file_a) {
    size_t n = std::min(W, expected.size() - file_a);
    return std::memcmp(page->ptr, expected.data() + file_a, n) == 0;
}

}  // namespace

TEST(Safetensors, PagesAreTakenLeastRecentlyUsedFirstSkippingLockedOnes) {
    SparseFile file(5 * W + 5000);  // six windows
    STFile st(file.path.c_str());
    fresh_cache();
    STCache& cache = st_cache();
    auto get = [&](size_t window) {
        return get_cache_page(st.file_descriptor, st.block_size, st.filesize, window * W, window * W + W);
    };
    uint64_t fills0 = cache.fills;

    // A fresh cache: the first four fills take pages 0, 1, 2, 3 in that order.
    for (size_t w = 0; w < 4; ++w) {
        STPage* page = get(w);
        EXPECT_EQ(page_index(page), (int)w);
        EXPECT_EQ(page->file_a, w * W);
        EXPECT_EQ(page->file_b, w * W + W);
        EXPECT_TRUE(window_matches(page, file.expected, w * W)) << w;
    }
    EXPECT_EQ(cache.fills - fills0, 4u);

    // A hit reads nothing and renews the page's use, also while it is locked.
    cache.pages[1].locks.store(1);
    EXPECT_EQ(page_index(get(1)), 1);
    cache.pages[1].locks.store(0);
    EXPECT_EQ(cache.fills - fills0, 4u);

    // Last uses now, oldest first: page 0 (window 0), 2, 3, 1. The fifth window takes page 0.
    STPage* p4 = get(4);
    EXPECT_EQ(page_index(p4), 0);
    EXPECT_TRUE(window_matches(p4, file.expected, 4 * W));
    // Window 0 again is a miss now and takes the oldest, page 2.
    STPage* p0 = get(0);
    EXPECT_EQ(page_index(p0), 2);
    EXPECT_TRUE(window_matches(p0, file.expected, 0));
    EXPECT_EQ(cache.fills - fills0, 6u);

    // Oldest first: page 3, 1, 0, 2. With page 3 locked the sixth window takes page 1 instead; the
    // last window of the file comes back short and holds exactly the file's tail.
    cache.pages[3].locks.store(1);
    STPage* p5 = get(5);
    cache.pages[3].locks.store(0);
    EXPECT_EQ(page_index(p5), 1);
    EXPECT_TRUE(window_matches(p5, file.expected, 5 * W));
    EXPECT_EQ(page_index(get(3)), 3);  // still cached
    EXPECT_EQ(cache.fills - fills0, 7u);
    st_free_pinned_buffer();
}

// A CPU load issues the read of its next window before it copies the current one (the two then
// overlap); what it leaves behind must be what the rules give without that: the same pages for the
// same windows in the same order of use, the same number of reads, and a failed read reported only
// once the bytes before it are in place.
TEST(Safetensors, CpuLoadOverlapsItsNextReadWithoutChangingTheOutcome) {
    SparseFile file(6 * W + 4096);
    STFile st(file.path.c_str());
    fresh_cache();
    STCache& cache = st_cache();
    const size_t offset = 777, length = 5 * W + 3000 - offset;  // windows 0 to 5
    std::vector<uint8_t> target(length + 64, 0x5A);

    uint64_t fills0 = cache.fills;
    st.load(target.data(), target.size(), offset, length, false);
    EXPECT_EQ(std::memcmp(target.data(), file.expected.data() + offset, length), 0);
    EXPECT_EQ(target[length], 0x5A);
    EXPECT_EQ(cache.fills - fills0, 6u);
    // Windows 0-3 took pages 0-3, windows 4 and 5 the oldest two: pages 0 and 1. Uses rise in
    // window order: 2, 3, 4, 5 on pages 2, 3, 0, 1.
    const size_t holds[4] = {4, 5, 2, 3};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cache.pages[i].file_a, holds[i] * W) << i;
    EXPECT_LT(cache.pages[2].access, cache.pages[3].access);
    EXPECT_LT(cache.pages[3].access, cache.pages[0].access);
    EXPECT_LT(cache.pages[0].access, cache.pages[1].access);

    // With pages 1 to 3 locked by GPU copies, page 0 is the only one free. Windows 5 (cached on
    // page 1) and 6: window 6's read goes to page 0 ahead of the copy. Windows 0 and 1, both
    // misses: window 0 takes page 0, and window 1 must take it too, so its read waits for the copy.
    struct Unlock {
        ~Unlock() {
            for (STPage& p : st_cache().pages) p.locks.store(0);
        }
    } unlock;
    for (int i = 1; i < 4; ++i) cache.pages[i].locks.store(1);
    std::vector<uint8_t> two(W + 200, 0);
    fills0 = cache.fills;
    st.load(two.data(), two.size(), 6 * W - 100, 4000, false);
    EXPECT_EQ(std::memcmp(two.data(), file.expected.data() + 6 * W - 100, 4000), 0);
    EXPECT_EQ(cache.fills - fills0, 1u);
    EXPECT_EQ(cache.pages[0].file_a, 6 * W);
    fills0 = cache.fills;
    st.load(two.data(), two.size(), 10, W, false);
    EXPECT_EQ(std::memcmp(two.data(), file.expected.data() + 10, W), 0);
    EXPECT_EQ(cache.fills - fills0, 2u);
    EXPECT_EQ(cache.pages[0].file_a, W);
    for (int i = 1; i < 4; ++i) cache.pages[i].locks.store(0);

    // The file shrinks to a window and a half behind the open handle: window 1 comes back short.
    // Window 0's bytes are in place, nothing after them is written, window 2 is never read, and
    // the failed page is empty.
    fresh_cache();
    ASSERT_EQ(::truncate(file.path.c_str(), (off_t)(W + W / 2)), 0);
    std::fill(target.begin(), target.end(), 0x5A);
    fills0 = cache.fills;
    try {
        st.load(target.data(), target.size(), 0, 3 * W, false);
        ADD_FAILURE() << "a short read was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Async read error (2)");
    }
    EXPECT_EQ(std::memcmp(target.data(), file.expected.data(), W), 0);
    for (size_t i = W; i < target.size(); i += 4093) ASSERT_EQ(target[i], 0x5A) << i;
    EXPECT_EQ(cache.fills - fills0, 2u);
    EXPECT_EQ(cache.pages[0].file_a, 0u);
    EXPECT_EQ(cache.pages[1].file_descriptor, -1);
    st_free_pinned_buffer();
}

// The staging buffer is mapped 2 MiB-aligned on its own (so every 16 MiB page starts on a huge-page
// boundary) and is handed back whole; small pinned blocks still come from the C allocator.
TEST(Safetensors, StagingBufferIsHugePageAlignedAndReturnedWhole) {
    st_free_pinned_buffer();
    size_t before = cpu_device::pinned_bytes_in_use();
    st_pinned_buffer();
    STCache& cache = st_cache();
    ASSERT_NE(cache.pinned_buffer, nullptr);
    EXPECT_EQ((uintptr_t)cache.pinned_buffer % (2u << 20), 0u);
    EXPECT_EQ(cache.aligned_buffer, cache.pinned_buffer);
    size_t huge = cpu_device::pinned_huge_page_bytes(cache.pages[2].ptr + 12345);
    EXPECT_EQ(huge % (2u << 20), 0u);
    EXPECT_LE(huge, ST_PINNED_BYTES + (2u << 20));
    RecordProperty("huge_page_bytes", std::to_string(huge));
    EXPECT_EQ(cpu_device::pinned_bytes_in_use(), before + ST_PINNED_BYTES);
    st_free_pinned_buffer();
    EXPECT_EQ(cpu_device::pinned_bytes_in_use(), before);

    void* small = nullptr;
    ASSERT_EQ(hipHostMalloc(&small, 4096), hipSuccess);
    EXPECT_EQ(cpu_device::pinned_huge_page_bytes(small), 0u);
    std::memset(small, 1, 4096);
    ASSERT_EQ(hipHostFree(small), hipSuccess);
}

namespace {
void wait_for_gate(hipStream_t, hipError_t, void* gate) {
    while (!static_cast<std::atomic<bool>*>(gate)->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

TEST(Safetensors, GpuLoadOfSixWindowsWaitsForPageLocksAndArrivesInStreamOrder) {
    SparseFile file(5 * W + 65536 + 17);
    STFile st(file.path.c_str());
    fresh_cache();
    STCache& cache = st_cache();
    const size_t offset = 1234, length = 5 * W + 2000 - offset;  // windows 0 to 5

    uint8_t* device = nullptr;
    ASSERT_EQ(hipMalloc(&device, length), hipSuccess);
    ASSERT_EQ(hipMemset(device, 0xAB, length), hipSuccess);

    // Hold the null stream: no copy finishes, so no page lock is released, until the gate opens.
    std::atomic<bool> gate{false};
    ASSERT_EQ(hipStreamAddCallback(nullptr, wait_for_gate, &gate, 0), hipSuccess);
    uint64_t fills0 = cache.fills;
    std::atomic<bool> done{false};
    auto loader = std::async(std::launch::async, [&] {
        st.load(device, length, offset, length, true);
        done.store(true);
    });

    // Four windows are read and their copies enqueued; then the fifth fill finds every page locked.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto all_locked = [&] {
        for (STPage& p : cache.pages)
            if (p.locks.load() != 1) return false;
        return true;
    };
    while (!all_locked() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(all_locked());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(cache.fills - fills0, 4u);
    for (size_t i = 0; i < length; i += 4099) ASSERT_EQ(device[i], 0xAB) << i;  // nothing has arrived

    gate.store(true);
    ASSERT_EQ(loader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    loader.get();
    EXPECT_EQ(cache.fills - fills0, 6u);
    // The fifth and sixth windows took the pages released first, in stream order: 0, then 1.
    EXPECT_EQ(cache.pages[0].file_a, 4 * W);
    EXPECT_EQ(cache.pages[1].file_a, 5 * W);

    // Work enqueued after the load on the same stream sees all of its data.
    std::vector<uint8_t> back(length, 0);
    ASSERT_EQ(hipMemcpyAsync(back.data(), device, length, hipMemcpyDeviceToHost, nullptr), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
    EXPECT_EQ(std::memcmp(back.data(), file.expected.data() + offset, length), 0);
    for (STPage& p : cache.pages) EXPECT_EQ(p.locks.load(), 0);

    ASSERT_EQ(hipFree(device), hipSuccess);
    st_free_pinned_buffer();
}

namespace {
int last_fstat_fd = -1;
int fstat_fails(int fd, struct stat*) {
    last_fstat_fd = fd;
    errno = EIO;
    return -1;
}
size_t reported_block_size = 0;
int fstat_with_block_size(int fd, struct stat* st) {
    last_fstat_fd = fd;
    int r = ::fstat(fd, st);
    st->st_blksize = (blksize_t)reported_block_size;
    return r;
}
bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

struct FstatRestore {
    ~FstatRestore() { st_fstat = ::fstat; }
};
}  // namespace

TEST(Safetensors, OpenFailuresLeaveNoDescriptorOpen) {
    SparseFile file(1000);
    FstatRestore restore;
    struct Case {
        int (*fstat)(int, struct stat*);
        size_t block_size;
        const char* message;  // null: opens
    };
    const Case cases[] = {
        {fstat_fails, 0, "Safetensors fstat failed"},
        {fstat_with_block_size, 256 * 1024, "Block size too large"},
        {fstat_with_block_size, 128 * 1024 + 512, "Block size too large"},
        {fstat_with_block_size, 128 * 1024, nullptr},
    };
    for (const Case& c : cases) {
        st_fstat = c.fstat;
        reported_block_size = c.block_size;
        last_fstat_fd = -1;
        if (c.message) {
            try {
                STFile st(file.path.c_str());
                ADD_FAILURE() << "opened despite " << c.message;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
            ASSERT_GE(last_fstat_fd, 0);
            EXPECT_FALSE(descriptor_open(last_fstat_fd)) << c.message;
        } else {
            STFile st(file.path.c_str());
            EXPECT_EQ(st.block_size, c.block_size);
            EXPECT_EQ(st.filesize, 1000u);
            EXPECT_TRUE(descriptor_open(st.file_descriptor));
        }
    }
}

// The CPU device's runtime: errors, memory, the null stream, events, and kernel execution on a
// worker pool with one fiber per work-item.
#include <cstddef>
#if defined(KORVANE_ASAN)
// The two sanitizer calls form a pair around a stack switch: start names the stack about to be
// entered, and finish is called once execution has arrived there. The note_ helpers below keep the
// pairing.
extern "C" void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
#endif

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cpp/huge_pages.h"
#include "cpu_device/hip_runtime.h"

namespace ctx = boost::context;

namespace cpu_device {

// Both thread-locals are set by run_group on the thread that runs the group. tl_item is null
// between item switches, so the accessors for thread_idx and lane_id work only from inside a
// running kernel.
thread_local BlockInfo tl_block;
thread_local WorkItem* tl_item = nullptr;

__attribute__((noinline)) const dim3& thread_idx() { return tl_item->tid; }
__attribute__((noinline)) const dim3& block_idx() { return tl_block.block_idx; }
__attribute__((noinline)) const dim3& block_dim() { return tl_block.block_dim; }
__attribute__((noinline)) const dim3& grid_dim() { return tl_block.grid_dim; }
// A wave is 32 consecutive work-items, so item 37 is lane 5 of the second wave.
__attribute__((noinline)) unsigned lane_id() { return tl_item->linear & 31u; }

// ---- errors -----------------------------------------------------------------------------------
namespace {
// The last error belongs to the calling thread, while a kernel fault below is shared by the whole
// process.
thread_local hipError_t tl_last_error = hipSuccess;
std::mutex fault_mutex;
std::string fault_text;
// Atomic so that queued jobs can test it without the mutex. It changes only under fault_mutex,
// which keeps the flag and the text in step.
std::atomic<bool> fault_pending{false};

// Stores a failure for hipGetLastError and passes the code through, so callers can write return
// record(...). Success leaves an earlier error in place.
hipError_t record(hipError_t e) {
    if (e != hipSuccess) tl_last_error = e;
    return e;
}

// The first fault wins: while one is pending, later ones do not replace its text.
void raise_fault(const std::string& text) {
    std::lock_guard<std::mutex> lock(fault_mutex);
    if (!fault_pending.load()) fault_text = text;
    fault_pending.store(true);
}

// A pending kernel fault is sticky: calls that wait for the device report it until it is taken.
hipError_t sticky() { return fault_pending.load() ? record(hipErrorLaunchFailure) : hipSuccess; }

// Reads a decimal number from the environment. Unset, empty and non-numeric values give 0, which
// callers treat as not configured.
size_t env_size(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return 0;
    return (size_t)std::strtoull(v, nullptr, 10);
}
}  // namespace

// Copies the text under the lock into a buffer owned by the calling thread. The returned pointer
// holds until that thread calls this again, and the fault stays pending.
const char* last_fault_text() {
    std::lock_guard<std::mutex> lock(fault_mutex);
    static thread_local std::string copy;
    copy = fault_text;
    return copy.c_str();
}

// Hands over the pending fault and clears it, after which launches run again. The text pointer is
// valid until the same thread next takes a fault; passing null just discards the text.
bool take_fault(const char** text) {
    std::lock_guard<std::mutex> lock(fault_mutex);
    if (!fault_pending.load()) return false;
    static thread_local std::string copy;
    copy = fault_text;
    if (text) *text = copy.c_str();
    fault_pending.store(false);
    fault_text.clear();
    return true;
}

// ---- memory -----------------------------------------------------------------------------------
namespace {
// Bookkeeping for one kind of memory, guarded by its mutex. The first five members are filled by
// position in device_pool and pinned_pool, so their order must match those initializers.
struct Pool {
    std::mutex mutex;
    std::unordered_map<void*, size_t> blocks;
    // Sums the requested sizes, not the rounded ones: a 300-byte block occupies 512 bytes but
    // counts as 300. Registered caller memory counts here too.
    size_t in_use = 0;
    size_t limit = 0;
    const char* limit_variable;
    std::unordered_map<void*, size_t> mapped;  // blocks mapped on their own, with their mapped length
    std::unordered_map<void*, size_t> registered;  // caller memory page-locked by hipHostRegister
};
// The pools are created on first use and not deleted, so they stay usable while static objects are
// being destroyed at exit.
Pool& device_pool() { static Pool* p = new Pool{{}, {}, 0, 0, "KORVANE_CPU_DEVICE_MEMORY_LIMIT"}; return *p; }
Pool& pinned_pool() { static Pool* p = new Pool{{}, {}, 0, 0, "KORVANE_CPU_PINNED_MEMORY_LIMIT"}; return *p; }

void* map_huge_block(size_t size, size_t* length);

// Whether `size` more bytes stay within the pool's limit (set natively or by its variable, read at
// every allocation). The caller holds the pool's mutex.
bool within_limit(const Pool& pool, size_t size) {
    // A limit set by a call takes precedence over the environment variable, and 0 from both means
    // no limit. With a limit of 1000 and 800 in use, 200 more bytes pass and 201 fail.
    size_t limit = pool.limit ? pool.limit : env_size(pool.limit_variable);
    return !limit || pool.in_use + size <= limit;
}

// A block of `size` bytes within the pool's limit. With `huge`, a block of 2 MiB or more is mapped
// on its own on 2 MiB pages where that works (see pinned memory below); other blocks, and huge ones
// whose mapping fails, come from the C allocator.
hipError_t pool_alloc(Pool& pool, void** ptr, size_t size, bool huge = false) {
    if (!ptr) return record(hipErrorInvalidValue);
    *ptr = nullptr;
    // Held from the limit check through the accounting, so two threads cannot both claim the last
    // free bytes.
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (!within_limit(pool, size)) return record(hipErrorOutOfMemory);
    void* p = nullptr;
    size_t length = 0;
    // The mapping is attempted only when asked for and large enough. Its length is kept because
    // pool_free needs it for munmap, and it may differ from the requested size.
    if (huge && size >= kHugePageBytes && (p = map_huge_block(size, &length)) != nullptr) {
        pool.mapped[p] = length;
    } else {
        // aligned_alloc wants a size that is a multiple of the alignment. Size 0 becomes 1 and
        // then 256, so an empty request still gets its own pointer; 257 becomes 512.
        size_t rounded = ((size ? size : 1) + 255) / 256 * 256;
        p = std::aligned_alloc(256, rounded);
        if (!p) return record(hipErrorOutOfMemory);
    }
    pool.blocks[p] = size;
    pool.in_use += size;
    *ptr = p;
    return hipSuccess;
}

// Accepts only the exact pointer that pool_alloc returned. Null succeeds without effect, and an
// unknown pointer is reported and changes nothing.
hipError_t pool_free(Pool& pool, void* ptr) {
    if (!ptr) return hipSuccess;
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto it = pool.blocks.find(ptr);
    if (it == pool.blocks.end()) return record(hipErrorInvalidDevicePointer);
    pool.in_use -= it->second;
    pool.blocks.erase(it);
    // An entry in mapped decides how the block goes back: such blocks came from their own mapping
    // and must be unmapped, the rest belong to the C allocator.
    auto mapped = pool.mapped.find(ptr);
    if (mapped != pool.mapped.end()) {
        munmap(ptr, mapped->second);
        pool.mapped.erase(mapped);
    } else {
        std::free(ptr);
    }
    return hipSuccess;
}

// Pinned host memory is what direct reads land in. A block of 2 MiB or more is mapped on its own on
// 2 MiB pages where the kernel gives them (cpp/huge_pages.h), as page-locked memory faulted in at
// once; where the mapping fails it comes from the C allocator like smaller blocks.
#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#define PR_SET_VMA_ANON_NAME 0
#endif

void* map_huge_block(size_t size, size_t* length) {
    void* p = map_huge_aligned(size, length);
    // The name makes the block easy to find in /proc/<pid>/smaps; kernels without names ignore it.
    if (p) (void)prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, (unsigned long)p, *length, (unsigned long)"korvane pinned");
    return p;
}

}  // namespace

// Finds the mapping that contains ptr in the kernel's per-mapping report and returns its huge-page
// total in bytes. The figure covers the whole mapping, and 0 also stands for an unreadable report
// or an address that is not found.
size_t pinned_huge_page_bytes(const void* ptr) {
    FILE* f = std::fopen("/proc/self/smaps", "r");
    if (!f) return 0;
    char line[512];
    bool inside = false;
    size_t kib = 0;
    while (std::fgets(line, sizeof(line), f)) {
        unsigned long a, b;
        // Mapping headers look like start-end followed by a space, so the dash must come before
        // the first space. The end address is exclusive.
        if (std::sscanf(line, "%lx-%lx ", &a, &b) == 2 && std::strchr(line, '-') < std::strchr(line, ' ')) {
            // A new header after the wanted one means that its section ended without a huge-page
            // line, so kib is still 0.
            if (inside) break;
            inside = (uintptr_t)ptr >= a && (uintptr_t)ptr < b;
        } else if (inside && std::sscanf(line, "AnonHugePages: %zu kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(f);
    return inside ? kib * 1024 : 0;
}

// A limit of 0 hands control back to the environment variable. Lowering the limit below current
// use frees nothing; new allocations fail until enough has been released.
void set_memory_limit(size_t bytes) { std::lock_guard<std::mutex> l(device_pool().mutex); device_pool().limit = bytes; }
void set_pinned_limit(size_t bytes) { std::lock_guard<std::mutex> l(pinned_pool().mutex); pinned_pool().limit = bytes; }
size_t device_bytes_in_use() { std::lock_guard<std::mutex> l(device_pool().mutex); return device_pool().in_use; }
size_t pinned_bytes_in_use() { std::lock_guard<std::mutex> l(pinned_pool().mutex); return pinned_pool().in_use; }

// ---- fiber stacks -----------------------------------------------------------------------------
namespace {
#if defined(KORVANE_ASAN)
constexpr size_t kStackSize = 512 * 1024;
#else
constexpr size_t kStackSize = 128 * 1024;
#endif

// Stacks are mapped once per worker thread (with a guard page below) and reused by every launch.
struct StackPool {
    std::vector<ctx::stack_context> free_stacks;
    ~StackPool() {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        for (auto& s : free_stacks) munmap(static_cast<char*>(s.sp) - s.size - page, s.size + page);
    }
};
thread_local StackPool tl_stacks;
// The fiber constructor does not reveal which stack it took, so run_group reads it from here right
// after creating each fiber, before another allocation overwrites it.
thread_local ctx::stack_context tl_last_stack;  // the stack most recently handed to a new fiber

// The stack allocator given to Boost. It holds no state of its own, so copies are interchangeable;
// a group's fibers start and end on one thread, so stacks return to the pool they came from.
struct PooledStack {
    ctx::stack_context allocate() {
        // Taking the most recently returned stack first reuses memory that this thread has already
        // touched.
        if (!tl_stacks.free_stacks.empty()) {
            ctx::stack_context s = tl_stacks.free_stacks.back();
            tl_stacks.free_stacks.pop_back();
            tl_last_stack = s;
            return s;
        }
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        void* base = mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        // Stacks grow downwards, so an overflow hits this inaccessible page and faults at once
        // instead of overwriting a neighbouring mapping.
        mprotect(base, page, PROT_NONE);
        ctx::stack_context s;
        s.size = kStackSize;
        // Boost expects sp to be the top of the stack. With 4 KiB pages and a 128 KiB stack, that
        // is base + 135168, the end of the mapping.
        s.sp = static_cast<char*>(base) + page + kStackSize;
        tl_last_stack = s;
        return s;
    }
    void deallocate(ctx::stack_context& s) noexcept { tl_stacks.free_stacks.push_back(s); }
};

// READY items may be resumed, AT_BARRIER and AT_WAVE items wait for run_group to release them, and
// DONE items have ended and are ignored by barriers and waves.
enum ItemState { READY = 0, AT_BARRIER, AT_WAVE, DONE };
}  // namespace

// ---- one work-group on the current thread -----------------------------------------------------
struct GroupState {
    std::vector<WorkItem> items;
    // fibers[i] is the suspended item and scheds[i] the way back to the scheduler while item i
    // runs. A resume consumes its fiber object, so each switch must store the one it gets back.
    std::vector<ctx::fiber> fibers;
    std::vector<ctx::fiber> scheds;
    const KernelBody* body = nullptr;
    bool faulted = false;
    bool aborting = false;  // a fault ends the group: suspended items unwind from their switch point
    std::string fault;
#if defined(KORVANE_ASAN)
    std::vector<const void*> stack_bottom;  // each item's fiber stack, for the sanitizer's switch notes
    std::vector<size_t> stack_size;
    const void* sched_bottom = nullptr;
    size_t sched_size = 0;
    void* sched_fake = nullptr;
    std::vector<void*> item_fake;
#endif
};

// Thrown at an item's switch point when its group is abandoned after a fault.
struct AbortGroup {};

namespace {
thread_local GroupState tl_group;

// Switch notes for AddressSanitizer, which must know which stack is live after every switch.
inline void note_enter_item(GroupState& g, unsigned i) {
#if defined(KORVANE_ASAN)
    __sanitizer_start_switch_fiber(&g.sched_fake, g.stack_bottom[i], g.stack_size[i]);
#endif
}
inline void note_back_in_scheduler(GroupState& g) {
#if defined(KORVANE_ASAN)
    __sanitizer_finish_switch_fiber(g.sched_fake, nullptr, nullptr);
#endif
}
inline void note_item_running(GroupState& g, unsigned i) {
#if defined(KORVANE_ASAN)
    __sanitizer_finish_switch_fiber(g.item_fake[i], &g.sched_bottom, &g.sched_size);
#endif
}
// A null save slot tells the sanitizer that this stack will not be resumed, so it can release the
// bookkeeping kept for it.
inline void note_leave_item(GroupState& g, unsigned i, bool finished) {
#if defined(KORVANE_ASAN)
    __sanitizer_start_switch_fiber(finished ? nullptr : &g.item_fake[i], g.sched_bottom, g.sched_size);
#endif
}

// Suspends the current item until run_group resumes it. The caller must set the item's state
// first, because the scheduler decides from it what the item waits for.
inline void yield_to_scheduler(WorkItem* it) {
    GroupState& g = tl_group;
    unsigned i = it->linear;
    note_leave_item(g, i, false);
    // Control leaves here and returns at the item's next resume, bringing a fresh scheduler fiber
    // that must replace the consumed one.
    g.scheds[i] = std::move(g.scheds[i]).resume();
    note_item_running(g, i);
    if (g.aborting) throw AbortGroup{};
}

// A power of two has a single bit set, so w & (w - 1) is 0. For 24 it is 24 & 23 = 16, so 24 is
// rejected.
bool valid_width(int w) { return w >= 1 && w <= 32 && (w & (w - 1)) == 0; }

// Resolves the wave operation that every live lane of wave `w` has reached.
void resolve_wave(GroupState& g, unsigned first, unsigned count) {
    // Works in two passes: first check that the live lanes agree on the operation, then compute
    // the results. A disagreement marks the group as faulted and releases no lane.
    WorkItem* lanes = &g.items[first];
    int kind = 0, width = 0;
    unsigned seq = 0;
    bool have = false;
    for (unsigned l = 0; l < count; ++l) {
        WorkItem& it = lanes[l];
        if (it.state == DONE) continue;
        if (it.state != AT_WAVE) {
            g.faulted = true;
            g.fault = "divergent wave: some live lanes wait at a barrier while others are at a wave operation";
            return;
        }
        if (!have) { kind = it.wave_kind; width = it.wave_width; seq = it.wave_count; have = true; }
        else if (it.wave_kind != kind || it.wave_width != width || it.wave_count != seq) {
            g.faulted = true;
            g.fault = "divergent wave: lanes of one wave are at different wave operations";
            return;
        }
    }
    if (!valid_width(width)) {
        g.faulted = true;
        g.fault = "wave operation with a width that is not a power of two up to 32";
        return;
    }
    // Lanes that have finished, or that lie beyond a short last wave, read as 0. In a wave of 20
    // lanes, lane 25 gives 0.
    auto value_of = [&](int lane) -> uint64_t {
        if (lane < 0 || (unsigned)lane >= count || lanes[lane].state == DONE) return 0;
        return lanes[lane].wave_value;
    };
    // Votes span the whole wave, whatever the width. If only lanes 0 and 3 hold nonzero values,
    // the ballot is 1 + 8 = 9; finished lanes contribute no bit and do not affect all.
    uint64_t ballot = 0;
    bool any = false, all = true;
    for (unsigned l = 0; l < count; ++l) {
        if (lanes[l].state == DONE) continue;
        bool p = lanes[l].wave_value != 0;
        if (p) ballot |= 1ull << l;
        any = any || p;
        all = all && p;
    }
    // Results go to wave_result and inputs stay in wave_value, so lanes handled later still read
    // the original values.
    for (unsigned l = 0; l < count; ++l) {
        WorkItem& it = lanes[l];
        if (it.state == DONE) continue;
        int self = (int)l, w = width, idx = self;
        switch (kind) {
            // The argument wraps within the lane's own block of w lanes. With w = 8, lane 13 and
            // argument 10, the source is (10 & 7) + 8 = lane 10.
            case WAVE_SHFL: idx = (it.wave_arg & (w - 1)) + (self & ~(w - 1)); it.wave_result = value_of(idx); break;
            case WAVE_SHFL_UP:
                // Reads from a lower lane, and a lane whose source would leave its block keeps its
                // own value. With w = 8 and argument 2, lane 12 reads lane 10, but lane 9 would
                // need lane 7 and reads itself.
                idx = self - it.wave_arg;
                if (idx < (self & ~(w - 1))) idx = self;
                it.wave_result = value_of(idx);
                break;
            case WAVE_SHFL_DOWN:
                // The mirror case, tested on the position within the block. With w = 8 and
                // argument 3, lane 12 reads lane 15, while lane 14 has 6 + 3 = 9 and reads itself.
                idx = self + it.wave_arg;
                if ((self & (w - 1)) + it.wave_arg >= w) idx = self;
                it.wave_result = value_of(idx);
                break;
            case WAVE_SHFL_XOR:
                // Only sources past the end of the lane's block fall back to the lane itself. With
                // w = 8, lane 13 and argument 2 read lane 15; argument 16 gives 29, which is at or
                // above 16, so lane 13 reads itself.
                idx = self ^ it.wave_arg;
                if (idx >= ((self + w) & ~(w - 1))) idx = self;
                it.wave_result = value_of(idx);
                break;
            case WAVE_BALLOT: it.wave_result = ballot; break;
            case WAVE_ANY: it.wave_result = any; break;
            case WAVE_ALL: it.wave_result = all; break;
        }
        // Puts the lane back in line, so run_group's next pass resumes it inside wave_op.
        it.state = READY;
    }
}

// Runs every work-item of one group to completion. Returns false (with the text) on a fault.
bool run_group(dim3 grid, dim3 block, uint64_t g, const KernelBody& body, std::string& fault) {
    // Items take turns on this one thread: each runs until it finishes or waits, then the
    // scheduler releases waves and barriers and starts the next pass. No two items of a group run
    // at the same time.
    GroupState& gs = tl_group;
    unsigned n = block.x * block.y * block.z;
    tl_block.block_dim = block;
    tl_block.grid_dim = grid;
    // Unfolds the group number with x fastest. For a 4 x 3 x 2 grid, group 17 is 17 % 4 = 1, (17 /
    // 4) % 3 = 1 and 17 / 12 = 1. The 64-bit cast keeps grid.x * grid.y from overflowing.
    tl_block.block_idx = dim3((uint32_t)(g % grid.x), (uint32_t)((g / grid.x) % grid.y),
                              (uint32_t)(g / ((uint64_t)grid.x * grid.y)));
    if (gs.items.size() < n) {
        gs.items.resize(n);
        gs.fibers.resize(n);
        gs.scheds.resize(n);
#if defined(KORVANE_ASAN)
        gs.stack_bottom.resize(n);
        gs.stack_size.resize(n);
        gs.item_fake.resize(n);
#endif
    }
    gs.body = &body;
    gs.faulted = false;
    gs.aborting = false;
    for (unsigned i = 0; i < n; ++i) {
        WorkItem& it = gs.items[i];
        // The same unfolding for an item. In an 8 x 4 x 2 block, item 45 has index (5, 1, 1), as 5
        // + 1 * 8 + 1 * 32 = 45.
        it.tid = dim3(i % block.x, (i / block.x) % block.y, i / (block.x * block.y));
        it.linear = i;
        // Item records are reused, so a count left from an earlier group would make lanes look
        // divergent at their first wave operation.
        it.wave_count = 0;
        it.state = READY;
        // Creating the fiber only takes a stack; the body starts at the first resume. Exceptions
        // must not escape a fiber's entry function, so the handlers turn kernel failures into the
        // group's fault.
        gs.fibers[i] = ctx::fiber(std::allocator_arg, PooledStack(), [i](ctx::fiber&& sched) {
            GroupState& s = tl_group;
            s.scheds[i] = std::move(sched);
#if defined(KORVANE_ASAN)
            s.item_fake[i] = nullptr;
#endif
            note_item_running(s, i);
            try {
                // An item that had not started when the group was abandoned is still resumed once,
                // skips the body and ends normally, which returns its stack to the pool.
                if (!s.aborting) (*s.body)();
            } catch (ctx::detail::forced_unwind&) {
                // Boost throws this to unwind a fiber that is destroyed while suspended, and it
                // must be allowed to pass through.
                throw;
            } catch (AbortGroup&) {
            } catch (DeviceFault& f) {
                // Only the first fault of a group is kept; exceptions thrown while the other items
                // unwind do not replace it.
                if (!s.faulted) { s.faulted = true; s.fault = f.what; }
            } catch (std::exception& e) {
                if (!s.faulted) { s.faulted = true; s.fault = e.what(); }
            } catch (...) {
                if (!s.faulted) { s.faulted = true; s.fault = "unknown exception in kernel"; }
            }
            // Must be set before the fiber returns, since the scheduler counts finished items by
            // this state.
            s.items[i].state = DONE;
            note_leave_item(s, i, true);
            // Returning the scheduler's fiber ends this one and continues there. The resume in
            // run_group then yields an empty fiber.
            return std::move(s.scheds[i]);
        });
#if defined(KORVANE_ASAN)
        gs.stack_bottom[i] = static_cast<char*>(tl_last_stack.sp) - tl_last_stack.size;
        gs.stack_size[i] = tl_last_stack.size;
#endif
    }
    auto resume_item = [&](unsigned i) {
        // The index accessors, barrier and wave_op find their item through this pointer, so it
        // must be set before the switch.
        tl_item = &gs.items[i];
        note_enter_item(gs, i);
        gs.fibers[i] = std::move(gs.fibers[i]).resume();
        note_back_in_scheduler(gs);
        tl_item = nullptr;
    };
    unsigned live = n;
    while (live > 0 && !gs.faulted) {
        for (unsigned i = 0; i < n && !gs.faulted; ++i) {
            // After a full pass without a fault no item is READY: each live one waits at a barrier
            // or a wave operation.
            WorkItem& it = gs.items[i];
            if (it.state != READY) continue;
            resume_item(i);
            if (it.state == DONE) --live;
        }
        if (live == 0 || gs.faulted) break;
        bool any_wave = false;
        for (unsigned first = 0; first < n && !gs.faulted; first += 32) {
            // The last wave may be short. A group of 70 items has waves of 32, 32 and 6 lanes.
            unsigned count = n - first < 32 ? n - first : 32;
            bool waiting = false;
            for (unsigned l = 0; l < count; ++l) waiting = waiting || gs.items[first + l].state == AT_WAVE;
            if (!waiting) continue;
            resolve_wave(gs, first, count);
            any_wave = true;
        }
        // Barriers open only when no wave was resolved in this round, because lanes just released
        // from a wave may still be on their way to the barrier. By then each live item waits at
        // the barrier; finished items do not hold it closed.
        if (!any_wave && !gs.faulted)
            for (unsigned i = 0; i < n; ++i)
                if (gs.items[i].state == AT_BARRIER) gs.items[i].state = READY;
    }
    // After a fault every unfinished item unwinds from its switch point and ends.
    gs.aborting = true;
    // Without a fault the fibers are already empty and this does nothing. After one, it empties
    // them, so the next group on this thread can reuse the vectors.
    for (unsigned i = 0; i < n; ++i)
        if (gs.fibers[i]) resume_item(i);
    gs.aborting = false;
    if (gs.faulted) {
        fault = gs.fault;
        return false;
    }
    return true;
}
}  // namespace

void barrier() {
    WorkItem* it = tl_item;
    // The item continues once run_group has found the group's live items waiting at a barrier with
    // no wave operation outstanding.
    it->state = AT_BARRIER;
    yield_to_scheduler(it);
}

// Publishes the item's operation and input, suspends, and returns what resolve_wave stored. The
// live lanes of a wave must make the same sequence of calls with equal kind and width, or the
// group faults.
uint64_t wave_op(int kind, uint64_t value, int arg, int width) {
    WorkItem* it = tl_item;
    it->wave_kind = kind;
    it->wave_value = value;
    it->wave_arg = arg;
    it->wave_width = width;
    // Numbers the operation within this item so resolve_wave can tell whether the lanes are in
    // step.
    it->wave_count++;
    it->state = AT_WAVE;
    yield_to_scheduler(it);
    return it->wave_result;
}

// ---- worker pool ------------------------------------------------------------------------------
namespace {
// One kernel launch, shared by the threads that work on it. Groups are claimed by counter, so each
// runs on exactly one thread, in no fixed order across threads.
struct Launch {
    dim3 grid, block;
    KernelBody body;
    uint64_t groups = 0;
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> done{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::string fault;

    void work() {
        std::string text;
        while (true) {
            // The counter runs past groups, as each thread makes one last claim that fails. A
            // helper that wakes late therefore finds nothing to do and leaves.
            uint64_t g = next.fetch_add(1);
            if (g >= groups) break;
            // After a failure the remaining groups are still claimed and counted but not run;
            // otherwise done would not reach groups and the launching thread would wait forever.
            if (!failed.load() && !run_group(grid, block, g, body, text)) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!failed.exchange(true)) fault = text;
            }
            if (done.fetch_add(1) + 1 == groups) {
                // Taking the mutex before notifying closes the gap between the waiter's check of
                // done and its going to sleep, in which the wake-up could be lost.
                std::lock_guard<std::mutex> lock(mutex);
                finished.notify_all();
            }
        }
    }
};

// The device's threads get explicit, generous stacks: in an executable that links the kernels,
// every kernel's `__shared__` arrays are static thread-local storage, which the C library carves
// out of each thread's stack; the default stack size would leave only a few KiB of it usable.
constexpr size_t kThreadStack = 64u << 20;

// Starts a thread with the enlarged stack and throws if the system refuses. Nothing here joins the
// thread, and both kinds started in this file loop without end.
pthread_t start_device_thread(void* (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("CPU device: cannot start a device thread");
    return thread;
}

class WorkerPool {
  public:
    // Members are initialized before the constructor's body, so a helper may enter loop() while
    // the others are still being started.
    explicit WorkerPool(int helpers) {
        for (int i = 0; i < helpers; ++i)
            threads_.push_back(start_device_thread([](void* self) -> void* {
                static_cast<WorkerPool*>(self)->loop();
                return nullptr;
            }, this));
    }
    // Counts the launching thread, which runs groups alongside the helpers.
    int size() const { return (int)threads_.size() + 1; }

    // Runs a launch on the calling thread and as many helpers as it has groups for; returns when
    // every group has run. Only the helpers needed are woken: a launch of a few groups does not
    // pay for waking the whole pool.
    void run(const std::shared_ptr<Launch>& launch) {
        // One helper per 2048 work-items at most: waking a thread costs about as much as running
        // a couple of thousand small work-items.
        uint64_t items = (uint64_t)launch->block.x * launch->block.y * launch->block.z * launch->groups;
        // Relies on at least one group, which enqueue_launch ensures. For 100 groups of 256 items,
        // 99 is cut to 25600 / 2048 = 12, then to the number of helpers. Below 2048 items the
        // launching thread works alone.
        uint64_t want = launch->groups - 1;
        if (want > items / 2048) want = items / 2048;
        if (want > threads_.size()) want = threads_.size();
        if (want > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            current_ = launch;
            // Assigned, not added, so tickets left over from an earlier launch cannot bring
            // helpers to this one.
            tickets_ = (int)want;
            for (uint64_t i = 0; i < want; ++i) wake_.notify_one();
        }
        // The launching thread claims groups too, so the launch completes even if no helper wakes
        // in time.
        launch->work();
        std::unique_lock<std::mutex> lock(launch->mutex);
        launch->finished.wait(lock, [&] { return launch->done.load() >= launch->groups; });
        if (want > 0) {
            std::lock_guard<std::mutex> pool_lock(mutex_);
            // Another stream may have installed its own launch meanwhile; its tickets must not be
            // cleared.
            if (current_ == launch) {
                current_.reset();
                tickets_ = 0;
            }
        }
    }

  private:
    void loop() {
        while (true) {
            std::shared_ptr<Launch> launch;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return tickets_ > 0; });
                --tickets_;
                // The shared pointer keeps the launch alive for this helper even after run() has
                // returned.
                launch = current_;
            }
            if (launch) launch->work();
        }
    }
    std::vector<pthread_t> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<Launch> current_;
    int tickets_ = 0;
};

int default_workers() {
    size_t v = env_size("KORVANE_CPU_DEVICE_WORKERS");
    if (v) return (int)v;
    cpu_set_t set;  // the cores this process may run on, not all the machine's
    // The affinity count comes first; the hardware count is a fallback and may itself be 0, in
    // which case one worker is used.
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    unsigned hc = std::thread::hardware_concurrency();
    return hc ? (int)hc : 1;
}

// Guards the pool pointer and the worker count, which is 0 until it has been set or defaulted.
std::mutex pool_mutex;
WorkerPool* pool_instance = nullptr;
int pool_workers = 0;

WorkerPool& pool() {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (!pool_instance) {
        if (!pool_workers) pool_workers = default_workers();
        pool_instance = new WorkerPool(pool_workers - 1);  // the stream thread is a worker too
    }
    return *pool_instance;
}
}  // namespace

// ---- streams ----------------------------------------------------------------------------------
struct Stream {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    // Running totals that sync compares. If 5 jobs were enqueued when sync is called, it returns
    // at the fifth completion, and jobs added later do not prolong the wait.
    uint64_t enqueued = 0, completed = 0;
    pthread_t thread;

    // The stream's thread runs host library work too (the GEMM stand-in, whose threaded BLAS keeps
    // large tables on its caller's stack).
    Stream() {
        thread = start_device_thread([](void* self) -> void* {
            static_cast<Stream*>(self)->loop();
            return nullptr;
        }, this);
    }
    void enqueue(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(job));
        ++enqueued;
        // The stream's thread and the callers of sync wait on the same condition, so waking just
        // one could reach the wrong waiter.
        changed.notify_all();
    }
    // Must not be called from a job on the same stream: that job counts as completed only after it
    // returns, so the wait would not end.
    void sync() {
        std::unique_lock<std::mutex> lock(mutex);
        uint64_t target = enqueued;
        changed.wait(lock, [&] { return completed >= target; });
    }
    void loop() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return !queue.empty(); });
                job = std::move(queue.front());
                queue.pop_front();
            }
            // Runs without the lock, so other threads, and the job itself, can enqueue more work
            // meanwhile.
            job();
            std::lock_guard<std::mutex> lock(mutex);
            ++completed;
            changed.notify_all();
        }
    }
};

namespace {
std::mutex streams_mutex;
std::vector<Stream*> all_streams;

Stream* null_stream() {
    // The default stream is created once, on first use, and registered so that
    // hipDeviceSynchronize includes it.
    static Stream* s = [] {
        Stream* st = new Stream();  // lives until the process ends
        std::lock_guard<std::mutex> lock(streams_mutex);
        all_streams.push_back(st);
        return st;
    }();
    return s;
}
Stream* resolve(hipStream_t s) { return s ? s : null_stream(); }
}  // namespace

void set_workers(int n) {
    // The wait must come before the lock. Queued launches take pool_mutex in pool(), so waiting
    // for them while holding it would deadlock.
    hipDeviceSynchronize();
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (n < 1) n = 1;
    if (pool_instance && pool_workers == n) return;
    // The old pool's threads stay parked; pools are few and only benchmarks change the count.
    pool_instance = nullptr;
    pool_workers = n;
}
// Calling pool() first makes sure the default count has been worked out.
int workers() { pool(); return pool_workers; }

// Checks the shape, then queues the launch and returns without waiting. An invalid shape is only
// recorded for hipGetLastError. The per-axis limits are not enough alone: 32 x 32 x 2 is 2048
// items and is refused.
void enqueue_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, KernelBody body) {
    uint64_t items = (uint64_t)block.x * block.y * block.z;
    bool ok = grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && block.x >= 1 && block.y >= 1 && block.z >= 1 &&
              items <= 1024 && block.x <= 1024 && block.y <= 1024 && block.z <= 1024 && grid.x <= 2147483647u &&
              grid.y <= 65535 && grid.z <= 65535 && shmem <= 65536;
    if (!ok) {
        record(hipErrorInvalidConfiguration);
        return;
    }
    // The queue stores copyable functions and a Launch holds a mutex and atomics, so the job
    // carries a shared pointer.
    auto launch = std::make_shared<Launch>();
    launch->grid = grid;
    launch->block = block;
    launch->body = std::move(body);
    launch->groups = (uint64_t)grid.x * grid.y * grid.z;
    resolve(stream)->enqueue([launch] {
        // Tested when the job runs, not when it is queued, so a fault from an earlier kernel also
        // stops launches already waiting.
        if (fault_pending.load()) return;  // a faulted device runs nothing more until the fault is taken
        pool().run(launch);
        if (launch->failed.load()) raise_fault(launch->fault);
    });
}

void enqueue_host(hipStream_t stream, std::function<void()> job) {
    // Queues host work in stream order. It is skipped while a fault is pending, and a standard
    // exception from it becomes a device fault, as with a kernel.
    resolve(stream)->enqueue([job = std::move(job)] {
        if (fault_pending.load()) return;
        try {
            job();
        } catch (std::exception& e) {
            raise_fault(e.what());
        }
    });
}

}  // namespace cpu_device

using namespace cpu_device;

// ---- HIP API ------------------------------------------------------------------------------------
const char* hipGetErrorName(hipError_t e) {
    switch (e) {
        case hipSuccess: return "hipSuccess";
        case hipErrorInvalidValue: return "hipErrorInvalidValue";
        case hipErrorOutOfMemory: return "hipErrorOutOfMemory";
        case hipErrorNotInitialized: return "hipErrorNotInitialized";
        case hipErrorInvalidConfiguration: return "hipErrorInvalidConfiguration";
        case hipErrorInvalidDevicePointer: return "hipErrorInvalidDevicePointer";
        case hipErrorHostMemoryAlreadyRegistered: return "hipErrorHostMemoryAlreadyRegistered";
        case hipErrorHostMemoryNotRegistered: return "hipErrorHostMemoryNotRegistered";
        case hipErrorInvalidDevice: return "hipErrorInvalidDevice";
        case hipErrorInvalidHandle: return "hipErrorInvalidHandle";
        case hipErrorNotReady: return "hipErrorNotReady";
        case hipErrorLaunchFailure: return "hipErrorLaunchFailure";
        default: return "hipErrorUnknown";
    }
}
const char* hipGetErrorString(hipError_t e) {
    switch (e) {
        case hipSuccess: return "no error";
        case hipErrorInvalidValue: return "invalid argument";
        case hipErrorOutOfMemory: return "out of memory";
        case hipErrorNotInitialized: return "initialization error";
        case hipErrorInvalidConfiguration: return "invalid configuration argument";
        case hipErrorInvalidDevicePointer: return "invalid device pointer";
        case hipErrorHostMemoryAlreadyRegistered: return "part or all of the requested memory range is already mapped";
        case hipErrorHostMemoryNotRegistered: return "pointer does not correspond to a registered memory region";
        case hipErrorInvalidDevice: return "invalid device ordinal";
        case hipErrorInvalidHandle: return "invalid resource handle";
        case hipErrorNotReady: return "device not ready";
        case hipErrorLaunchFailure: return "unspecified launch failure";
        default: return "unknown error";
    }
}
// Reading clears the thread's own error but not a pending kernel fault, which keeps being reported
// as a launch failure until take_fault or hipDeviceReset removes it.
hipError_t hipGetLastError() {
    hipError_t e = tl_last_error;
    tl_last_error = hipSuccess;
    if (e == hipSuccess && fault_pending.load()) e = hipErrorLaunchFailure;
    return e;
}
hipError_t hipPeekAtLastError() {
    if (tl_last_error == hipSuccess && fault_pending.load()) return hipErrorLaunchFailure;
    return tl_last_error;
}

hipError_t hipGetDeviceCount(int* count) { if (!count) return record(hipErrorInvalidValue); *count = 1; return hipSuccess; }
hipError_t hipGetDevice(int* device) { if (!device) return record(hipErrorInvalidValue); *device = 0; return hipSuccess; }
hipError_t hipSetDevice(int device) { return device == 0 ? hipSuccess : record(hipErrorInvalidDevice); }
// The block, grid and shared-memory limits reported here match the ones enqueue_launch enforces,
// and the two must change together.
hipError_t hipGetDeviceProperties(hipDeviceProp_t* prop, int device) {
    if (!prop) return record(hipErrorInvalidValue);
    if (device != 0) return record(hipErrorInvalidDevice);
    std::memset(prop, 0, sizeof(*prop));
    std::snprintf(prop->name, sizeof(prop->name), "CPU device");
    std::snprintf(prop->gcnArchName, sizeof(prop->gcnArchName), "gfx1100");
    prop->totalGlobalMem = (size_t)sysconf(_SC_PHYS_PAGES) * (size_t)sysconf(_SC_PAGESIZE);
    prop->sharedMemPerBlock = 65536;
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = prop->maxThreadsDim[1] = prop->maxThreadsDim[2] = 1024;
    prop->maxGridSize[0] = 2147483647;
    prop->maxGridSize[1] = prop->maxGridSize[2] = 65535;
    // Asking for the count creates the worker pool if it does not exist yet.
    prop->multiProcessorCount = workers();
    return hipSuccess;
}

hipError_t hipDeviceSynchronize() {
    // Waits on a copy of the list, so streams_mutex is not held while jobs finish. null_stream()
    // takes that mutex on first use, so it must be called after the block above ends.
    std::vector<Stream*> streams;
    {
        std::lock_guard<std::mutex> lock(streams_mutex);
        streams = all_streams;
    }
    null_stream();
    if (streams.empty()) streams.push_back(null_stream());
    for (Stream* s : streams) s->sync();
    return sticky();
}
// Drains the streams, then drops the fault and this thread's last error. Allocations and streams
// are kept.
hipError_t hipDeviceReset() {
    hipDeviceSynchronize();
    take_fault(nullptr);
    tl_last_error = hipSuccess;
    return hipSuccess;
}

hipError_t hipMalloc(void** ptr, size_t size) { return pool_alloc(device_pool(), ptr, size); }
hipError_t hipFree(void* ptr) {
    // Queued jobs hold raw pointers, so the device is drained before the block is released. A
    // fault seen here is not returned and stays pending.
    hipDeviceSynchronize();
    return pool_free(device_pool(), ptr);
}
hipError_t hipHostMalloc(void** ptr, size_t size, unsigned) { return pool_alloc(pinned_pool(), ptr, size, true); }
hipError_t hipHostFree(void* ptr) {
    hipDeviceSynchronize();
    return pool_free(pinned_pool(), ptr);
}
// Only records the range and charges it to the pinned limit. Unregistering needs the same starting
// pointer.
hipError_t hipHostRegister(void* ptr, size_t size, unsigned) {
    if (!ptr || !size) return record(hipErrorInvalidValue);
    Pool& pool = pinned_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.registered.count(ptr)) return record(hipErrorHostMemoryAlreadyRegistered);
    if (!within_limit(pool, size)) return record(hipErrorOutOfMemory);
    pool.registered[ptr] = size;
    pool.in_use += size;
    return hipSuccess;
}
hipError_t hipHostUnregister(void* ptr) {
    hipDeviceSynchronize();  // copies from the memory may still be queued
    Pool& pool = pinned_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto it = pool.registered.find(ptr);
    if (it == pool.registered.end()) return record(hipErrorHostMemoryNotRegistered);
    pool.in_use -= it->second;
    pool.registered.erase(it);
    return hipSuccess;
}
// Reports the limit as the total, or physical memory when no limit is set. Free memory stops at 0,
// since a limit can be lowered below what is already in use.
hipError_t hipMemGetInfo(size_t* free_bytes, size_t* total) {
    if (!free_bytes || !total) return record(hipErrorInvalidValue);
    Pool& p = device_pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    size_t limit = p.limit ? p.limit : env_size(p.limit_variable);
    size_t phys = (size_t)sysconf(_SC_PHYS_PAGES) * (size_t)sysconf(_SC_PAGESIZE);
    *total = limit ? limit : phys;
    *free_bytes = *total > p.in_use ? *total - p.in_use : 0;
    return hipSuccess;
}

hipError_t hipStreamCreate(hipStream_t* stream) {
    if (!stream) return record(hipErrorInvalidValue);
    Stream* s = new Stream();
    std::lock_guard<std::mutex> lock(streams_mutex);
    all_streams.push_back(s);
    *stream = s;
    return hipSuccess;
}
// Waits for the queued work but keeps the Stream object and its list entry. The default stream,
// passed as null, cannot be destroyed.
hipError_t hipStreamDestroy(hipStream_t stream) {
    if (!stream) return record(hipErrorInvalidHandle);
    stream->sync();
    // The stream's thread stays parked: destroying a thread that may be inside a callback is unsafe.
    std::lock_guard<std::mutex> lock(streams_mutex);
    return hipSuccess;
}
hipError_t hipStreamSynchronize(hipStream_t stream) {
    resolve(stream)->sync();
    return sticky();
}
// The callback runs on the stream's thread, in order with other jobs. It is called even when a
// fault is pending and learns of it from the status, and it must not wait for its own stream.
hipError_t hipStreamAddCallback(hipStream_t stream, hipStreamCallback_t cb, void* user_data, unsigned flags) {
    if (!cb || flags != 0) return record(hipErrorInvalidValue);
    resolve(stream)->enqueue([stream, cb, user_data] {
        cb(stream, fault_pending.load() ? hipErrorLaunchFailure : hipSuccess, user_data);
    });
    return hipSuccess;
}

// Returns before the copy happens, so both buffers must stay valid until the stream reaches it.
// The size is tested first, so a zero-byte copy succeeds even with null pointers.
hipError_t hipMemcpyAsync(void* dst, const void* src, size_t n, hipMemcpyKind, hipStream_t stream) {
    if (n == 0) return hipSuccess;
    if (!dst || !src) return record(hipErrorInvalidValue);
    resolve(stream)->enqueue([dst, src, n] { std::memcpy(dst, src, n); });
    return hipSuccess;
}
// Goes through the default stream, so it runs after work queued there earlier, then waits for that
// stream alone. The pointers are checked before anything is queued.
hipError_t hipMemcpy(void* dst, const void* src, size_t n, hipMemcpyKind kind) {
    hipError_t e = hipMemcpyAsync(dst, src, n, kind, nullptr);
    if (e != hipSuccess) return e;
    null_stream()->sync();
    return sticky();
}
hipError_t hipMemsetAsync(void* dst, int value, size_t n, hipStream_t stream) {
    if (n == 0) return hipSuccess;
    if (!dst) return record(hipErrorInvalidValue);
    resolve(stream)->enqueue([dst, value, n] { std::memset(dst, value, n); });
    return hipSuccess;
}
hipError_t hipMemset(void* dst, int value, size_t n) {
    hipError_t e = hipMemsetAsync(dst, value, n, nullptr);
    if (e != hipSuccess) return e;
    null_stream()->sync();
    return sticky();
}

// ---- events -----------------------------------------------------------------------------------
namespace cpu_device {
// The recording thread sets state to 1 and the stream's job sets it to 2. The time is written
// before the 2, so a reader that sees 2 can read it.
struct Event {
    std::atomic<int> state{0};  // 0 never recorded, 1 recorded and pending, 2 reached
    std::chrono::steady_clock::time_point when;
    Stream* stream = nullptr;
};
}  // namespace cpu_device

hipError_t hipEventCreate(hipEvent_t* event) {
    if (!event) return record(hipErrorInvalidValue);
    *event = new Event();
    return hipSuccess;
}
hipError_t hipEventDestroy(hipEvent_t event) {
    if (!event) return record(hipErrorInvalidHandle);
    // A pending record job still points at the event, so the stream is drained before the delete.
    if (event->stream) event->stream->sync();
    delete event;
    return hipSuccess;
}
hipError_t hipEventRecord(hipEvent_t event, hipStream_t stream) {
    if (!event) return record(hipErrorInvalidHandle);
    Stream* s = resolve(stream);
    event->stream = s;
    // Must precede the enqueue; otherwise the job could store 2 first and this 1 would leave the
    // event pending for good.
    event->state.store(1);
    s->enqueue([event] {
        event->when = std::chrono::steady_clock::now();
        event->state.store(2);
    });
    return hipSuccess;
}
hipError_t hipEventSynchronize(hipEvent_t event) {
    if (!event) return record(hipErrorInvalidHandle);
    // An event that was not recorded has nothing to wait for and no stream to wait on.
    if (event->state.load() == 0) return hipSuccess;
    // Waits for what the stream had queued at this call, which can include jobs that came after
    // the event.
    event->stream->sync();
    return sticky();
}
hipError_t hipEventQuery(hipEvent_t event) {
    if (!event) return record(hipErrorInvalidHandle);
    // Only a recorded but unreached event is not ready; one that was not recorded counts as
    // complete.
    return event->state.load() == 1 ? hipErrorNotReady : hipSuccess;
}
// Both events must have been reached. The result is the time between the moments the streams ran
// them, in milliseconds, and is negative if stop was reached before start.
hipError_t hipEventElapsedTime(float* ms, hipEvent_t start, hipEvent_t stop) {
    if (!ms || !start || !stop) return record(hipErrorInvalidValue);
    int a = start->state.load(), b = stop->state.load();
    if (a == 0 || b == 0) return record(hipErrorInvalidHandle);
    if (a == 1 || b == 1) return record(hipErrorNotReady);
    *ms = std::chrono::duration<float, std::milli>(stop->when - start->when).count();
    return hipSuccess;
}

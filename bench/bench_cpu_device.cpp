// Cost of the CPU device layer per work-item: of a kernel launch and of one barrier round, on one
// worker and on all workers, beside a plain loop doing the same arithmetic on the same data.
//
//   build/bench_cpu_device [groups_per_worker] [block] [rounds]
//
// Launch: a kernel where each work-item computes y = x * a + b for one element; the figure is the
// wall time from the first enqueue to the end of the last launch, divided by the work-items run.
// Barrier: a kernel where each work-item does `rounds` rounds of (read a neighbour's value from
// LDS, one fused arithmetic step, write its own value to the other LDS buffer, __syncthreads);
// the figure is (time with `rounds` rounds − time with none) / (work-items · rounds), so the launch
// itself is not counted. The plain loop does the same reads, arithmetic and writes per element
// on one thread without fibers; on all workers the device figure is wall time over the whole
// pool, while the loop still runs on one thread.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "hip/platform.h"

namespace {

__global__ void axpb_kernel(const float* __restrict__ x, float* __restrict__ y, float a, float b, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = x[i] * a + b;
}

// One barrier per round: round r reads buffer r & 1 (complete after the previous barrier) and
// writes the other one, which nobody reads until after this round's barrier.
__global__ void barrier_rounds_kernel(float* __restrict__ y, int rounds) {
    __shared__ float buf[2][1024];
    const int t = threadIdx.x, n = blockDim.x;
    const int i = blockIdx.x * n + t;
    float v = y[i];
    buf[0][t] = v;
    __syncthreads();
    for (int r = 0; r < rounds; ++r) {
        float nb = buf[r & 1][t + 1 == n ? 0 : t + 1];
        v = v * 0.5f + nb;
        buf[(r + 1) & 1][t] = v;
        __syncthreads();
    }
    y[i] = v;
}

// The same work without the device: one launch's elements, then `rounds` neighbour rounds per
// block of `n` elements.
void plain_axpb(const float* x, float* y, float a, float b, int n) {
    for (int i = 0; i < n; ++i) y[i] = x[i] * a + b;
    asm volatile("" : : "r"(y) : "memory");
}

void plain_barrier_rounds(float* y, int total, int n, int rounds) {
    std::vector<float> buf0(n), buf1(n);
    for (int base = 0; base < total; base += n) {
        float* cur = buf0.data();
        float* next = buf1.data();
        for (int t = 0; t < n; ++t) cur[t] = y[base + t];
        for (int r = 0; r < rounds; ++r) {
            for (int t = 0; t < n; ++t) {
                float v = y[base + t];
                v = v * 0.5f + cur[t + 1 == n ? 0 : t + 1];
                y[base + t] = v;
                next[t] = v;
            }
            std::swap(cur, next);
            asm volatile("" : : "r"(cur) : "memory");
        }
    }
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void check(hipError_t e, const char* what) {
    if (e != hipSuccess) {
        std::fprintf(stderr, "%s failed: %s\n", what, hipGetErrorString(e));
        std::exit(1);
    }
}

// Best of `reps` timings of `f`, in seconds.
template <class F> double best_of(int reps, F f) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        double t0 = now_s();
        f();
        best = std::min(best, now_s() - t0);
    }
    return best;
}

struct Figures {
    double launch_dev, launch_plain, barrier_dev, barrier_plain, empty_launch_us;
};

Figures measure(int workers, int groups, int block, int rounds) {
    cpu_device::set_workers(workers);
    const int n = groups * block;
    std::vector<float> x(n), y(n), z(n);
    for (int i = 0; i < n; ++i) x[i] = (float)(i % 97) * 0.01f;
    const int launches = 20;
    Figures f{};

    // warm up: the pool's threads and each worker's fiber stacks
    hipLaunchKernelGGL(barrier_rounds_kernel, dim3(groups), dim3(block), 0, 0, y.data(), 1);
    check(hipDeviceSynchronize(), "warm-up");

    double t = best_of(5, [&] {
        for (int l = 0; l < launches; ++l)
            hipLaunchKernelGGL(axpb_kernel, dim3(groups), dim3(block), 0, 0, x.data(), y.data(), 1.5f, 0.25f, n);
        check(hipDeviceSynchronize(), "launch");
    });
    f.launch_dev = t / ((double)launches * n) * 1e9;
    t = best_of(5, [&] { for (int l = 0; l < launches; ++l) plain_axpb(x.data(), z.data(), 1.5f, 0.25f, n); });
    f.launch_plain = t / ((double)launches * n) * 1e9;
    for (int i = 0; i < n; ++i)
        if (y[i] != z[i]) { std::fprintf(stderr, "launch result differs at %d\n", i); std::exit(1); }

    double t0 = best_of(5, [&] {
        hipLaunchKernelGGL(barrier_rounds_kernel, dim3(groups), dim3(block), 0, 0, y.data(), 0);
        check(hipDeviceSynchronize(), "barrier (0 rounds)");
    });
    double tr = best_of(5, [&] {
        hipLaunchKernelGGL(barrier_rounds_kernel, dim3(groups), dim3(block), 0, 0, y.data(), rounds);
        check(hipDeviceSynchronize(), "barrier");
    });
    f.barrier_dev = std::max(0.0, tr - t0) / ((double)n * rounds) * 1e9;
    t = best_of(5, [&] { plain_barrier_rounds(z.data(), n, block, rounds); });
    f.barrier_plain = t / ((double)n * rounds) * 1e9;

    // results of one more device and plain run from the same start must agree
    for (int i = 0; i < n; ++i) y[i] = z[i] = x[i];
    hipLaunchKernelGGL(barrier_rounds_kernel, dim3(groups), dim3(block), 0, 0, y.data(), 3);
    check(hipDeviceSynchronize(), "barrier check");
    plain_barrier_rounds(z.data(), n, block, 3);
    for (int i = 0; i < n; ++i)
        if (y[i] != z[i]) { std::fprintf(stderr, "barrier result differs at %d\n", i); std::exit(1); }

    const int empties = 200;
    t = best_of(3, [&] {
        for (int l = 0; l < empties; ++l)
            hipLaunchKernelGGL(axpb_kernel, dim3(1), dim3(1), 0, 0, x.data(), y.data(), 1.0f, 0.0f, 1);
        check(hipDeviceSynchronize(), "empty launch");
    });
    f.empty_launch_us = t / empties * 1e6;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int groups_per_worker = argc > 1 ? std::atoi(argv[1]) : 16;
    int block = argc > 2 ? std::atoi(argv[2]) : 256;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 64;
    if (groups_per_worker < 1 || block < 2 || block > 1024 || rounds < 1) {
        std::fprintf(stderr, "usage: %s [groups_per_worker >= 1] [block 2..1024] [rounds >= 1]\n", argv[0]);
        return 2;
    }
    // "all": every CPU this process may run on
    cpu_set_t set;
    int all = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : (int)std::thread::hardware_concurrency();
    if (all < 1) all = 1;
    std::printf("CPU device cost per work-item (block %d, %d groups per worker, %d barrier rounds)\n", block,
                groups_per_worker, rounds);
    std::printf("%-16s %7s %14s %14s %9s %6s\n", "", "workers", "device ns", "plain loop ns", "ratio", "goal");
    for (int w : {1, all}) {
        Figures f = measure(w, groups_per_worker * w, block, rounds);
        std::printf("%-16s %7d %14.1f %14.2f %8.0fx %6s\n", "launch", w, f.launch_dev, f.launch_plain,
                    f.launch_dev / f.launch_plain, w == 1 ? "<= 70" : "");
        std::printf("%-16s %7d %14.1f %14.2f %8.0fx %6s\n", "barrier round", w, f.barrier_dev, f.barrier_plain,
                    f.barrier_dev / f.barrier_plain, w == 1 ? "<= 50" : "");
        std::printf("%-16s %7d %11.1f us\n", "1-item launch", w, f.empty_launch_us);
        // Lines for bench/run_all.py: time per work-item, the plain loop as the peer.
        std::printf("BENCH {\"name\": \"device launch, %d worker(s)\", \"ours\": %.3f, \"peer\": %.3f, "
                    "\"peer_name\": \"plain loop\", \"unit\": \"ns per work-item\", \"speedup\": %.5f}\n",
                    w, f.launch_dev, f.launch_plain, f.launch_plain / f.launch_dev);
        std::printf("BENCH {\"name\": \"device barrier round, %d worker(s)\", \"ours\": %.3f, \"peer\": %.3f, "
                    "\"peer_name\": \"plain loop\", \"unit\": \"ns per work-item\", \"speedup\": %.5f}\n",
                    w, f.barrier_dev, f.barrier_plain, f.barrier_plain / f.barrier_dev);
        if (w == all) break;
    }
    return 0;
}

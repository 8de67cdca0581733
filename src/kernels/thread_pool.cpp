/*
 * Runs one job at a time on the calling thread (tid 0) plus worker threads 1 to n-1. A job is
 * posted by storing its pointer and a pending count, then publishing a new epoch word. Bits 0-7 of
 * that word hold the job's thread count, bit 8 marks an optional job, and bits 9 and up count
 * generations. Workers spin on the epoch, then sleep on it, run the job and decrement pending,
 * while the caller runs its own share and spins until pending reaches zero.
 */
#include "kernels/thread_pool.h"

#include <chrono>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarn::kernels {
namespace {

// Optional jobs let a worker that has not claimed a seat before the caller finishes skip the job.
constexpr uint32_t kOptional = 0x100;  // epoch bit: workers may be let off

inline void cpu_relax() {
#if defined(__x86_64__)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

inline uint64_t now_us() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

int ThreadPool::available_cores() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n ? int(n) : 1;
}

ThreadPool::ThreadPool(int n_threads) {
  n_threads_ = n_threads > 0 ? n_threads : available_cores();
  // The thread count has to fit the epoch's low 8 bits.
  if (n_threads_ > 255) n_threads_ = 255;
  workers_.reserve(size_t(n_threads_ - 1));
  for (int t = 1; t < n_threads_; ++t) workers_.emplace_back([this, t] { worker_main(t); });
}

ThreadPool::~ThreadPool() {
  stop_.store(true, std::memory_order_release);
  // Adding a generation changes the epoch without disturbing the count bits, so every waiter
  // wakes. stop_ is stored first, so a worker that sees the new epoch also sees stop.
  epoch_.fetch_add(1u << 9, std::memory_order_acq_rel);
  epoch_.notify_all();
  for (auto& w : workers_) w.join();
}

void ThreadPool::worker_main(int tid) {
  uint32_t seen = 0;  // the epoch at construction; a job may be posted before this thread starts
  for (;;) {
    // Wait for a new epoch: spin for a while, then sleep.
    uint32_t e = epoch_.load(std::memory_order_acquire);
    if (e == seen) {
      const uint64_t spin = spin_us_.load(std::memory_order_relaxed);
      const uint64_t t0 = now_us();
      for (unsigned i = 1;; ++i) {
        cpu_relax();
        e = epoch_.load(std::memory_order_acquire);
        if (e != seen) break;
        // The clock is read only every 256 pauses, which keeps now_us out of the tight loop.
        if ((i & 255) == 0 && now_us() - t0 >= spin) break;
      }
      while (e == seen) {
        // Counting itself as a sleeper with seq_cst before waiting pairs with dispatch's seq_cst
        // store and load. Either dispatch sees the sleeper and notifies, or the wait sees the new
        // epoch and returns at once.
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        epoch_.wait(seen, std::memory_order_seq_cst);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        e = epoch_.load(std::memory_order_acquire);
      }
    }
    seen = e;
    if (stop_.load(std::memory_order_acquire)) return;
    const int nth = int(e & 0xFF);  // the job's thread count travels with its epoch
    // Workers beyond the job's count sit out; pending only counts tids 1 to nth-1.
    if (tid >= nth) continue;
    if (e & kOptional) {
      // Take a seat of this very job, if one is still open.
      uint64_t cur = seats_.load(std::memory_order_acquire);
      bool joined = false;
      // A seat is taken only while the seats tag equals this epoch and seats remain. A closed or
      // newer job leaves this worker idle.
      while ((cur >> 32) == e && (cur & 0xFFFFFFFFu) != 0)
        if (seats_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
          joined = true;
          break;
        }
      if (!joined) continue;
    }
    (*job_)(tid, nth);
    // Decrementing after the job lets the caller clear job_ only once no worker still uses fn.
    pending_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void ThreadPool::run(FnRef<void(int, int)> fn, int max_threads) { dispatch(fn, max_threads, false); }

void ThreadPool::dispatch(FnRef<void(int, int)>& fn, int max_threads, bool optional) {
  int nth = n_threads_;
  if (max_threads > 0 && max_threads < nth) nth = max_threads;
  // A dispatch while another is running, for example one nested inside a job, runs the whole job
  // inline as one thread.
  if (nth <= 1 || busy_.exchange(true, std::memory_order_acquire)) {
    fn(0, 1);
    return;
  }
  job_ = &fn;
  pending_.store(nth - 1, std::memory_order_relaxed);
  const uint32_t old = epoch_.load(std::memory_order_relaxed);
  // Example: generation 3, four threads, optional job gives (4 << 9) | 0x100 | 4.
  const uint32_t e = ((old >> 9) + 1) << 9 | (optional ? kOptional : 0u) | uint32_t(nth);
  if (optional) seats_.store(uint64_t(e) << 32 | uint32_t(nth - 1), std::memory_order_relaxed);
  epoch_.store(e, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) epoch_.notify_all();
  fn(0, nth);
  if (optional) {
    // Close the seats: whoever has not joined yet never will.
    const uint64_t open = seats_.exchange(uint64_t(e) << 32, std::memory_order_acq_rel) & 0xFFFFFFFFu;
    // Seats still open are workers that will never come. With 3 seats and one taken, open is 2,
    // leaving pending at 1.
    if (open) pending_.fetch_sub(int(open), std::memory_order_acq_rel);
  }
  for (unsigned i = 1; pending_.load(std::memory_order_acquire) != 0; ++i) {
    cpu_relax();
    if ((i & 1023) == 0) std::this_thread::yield();
  }
  job_ = nullptr;
  busy_.store(false, std::memory_order_release);
}

void ThreadPool::parallel_for(size_t n, size_t grain, FnRef<void(size_t, size_t, int)> fn) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  // Example: n = 10 with grain 4 gives 3 chunks, so only 3 threads are asked for. The last chunk
  // covers 8 to 10.
  const size_t chunks = (n + grain - 1) / grain;
  alignas(64) std::atomic<size_t> next{0};
  auto body = [&](int tid, int) {
    for (;;) {
      // Threads claim chunks dynamically until none remain. next lives on this stack safely
      // because dispatch waits for every participant.
      size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      size_t b = c * grain, e = b + grain < n ? b + grain : n;
      fn(b, e, tid);
    }
  };
  FnRef<void(int, int)> job(body);
  dispatch(job, chunks < size_t(n_threads_) ? int(chunks) : 0, true);
}

}  // namespace quarn::kernels

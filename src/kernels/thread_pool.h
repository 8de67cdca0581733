// The engine's thread pool: persistent workers, sized to the cores, that run
// one job at a time on every thread (the calling thread takes part as thread
// 0). Dispatch costs a few hundred nanoseconds while the workers are awake:
// idle workers spin briefly after a job, then sleep on a futex until the next
// one. In parallel_for a worker that has not started by the time the work is
// all handed out is not waited for. A job started while the pool is busy (a nested call from inside a
// job, or a second caller) runs on the calling thread alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn::kernels {

// Non-owning reference to a callable; valid for the duration of one call.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F&& f) : obj_(const_cast<void*>(static_cast<const void*>(&f))),  // NOLINT
                 call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class ThreadPool {
 public:
  // n_threads <= 0: one thread per available core.
  explicit ThreadPool(int n_threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return n_threads_; }

  // Runs fn(tid, nth) once on each of nth threads (tid 0 is the caller) and
  // returns when all have finished. nth = min(max_threads, size()) when the
  // pool is free, 1 otherwise. max_threads <= 0 means all.
  void run(FnRef<void(int tid, int nth)> fn, int max_threads = 0);

  // Calls fn(begin, end, tid) over [0, n) in chunks of `grain` indices
  // (the last may be shorter), handed out dynamically; every index is
  // covered exactly once.
  void parallel_for(size_t n, size_t grain, FnRef<void(size_t begin, size_t end, int tid)> fn);

  // How long idle workers spin before they sleep (microseconds).
  void set_spin_us(uint32_t us) { spin_us_.store(us, std::memory_order_relaxed); }

  // Cores this process may run on.
  static int available_cores();

 private:
  void worker_main(int tid);
  // With `optional`, workers that have not joined by the time the caller
  // finished its own share are let off (parallel_for: the shared chunk
  // counter has handed out all the work by then), so a worker that the OS
  // has not scheduled yet does not hold the caller up.
  void dispatch(FnRef<void(int, int)>& fn, int max_threads, bool optional);

  int n_threads_ = 1;
  std::vector<std::thread> workers_;
  std::atomic<bool> busy_{false};
  // Job state, published by storing epoch_: a counter above 9 bits, bit 8
  // set for an optional job, the job's thread count in the low 8 bits.
  FnRef<void(int, int)>* job_ = nullptr;
  alignas(64) std::atomic<uint32_t> epoch_{0};
  // Optional jobs: the job's epoch in the high 32 bits, the seats still open
  // to workers in the low 32. A worker joins by taking a seat.
  alignas(64) std::atomic<uint64_t> seats_{0};
  alignas(64) std::atomic<int> pending_{0};
  alignas(64) std::atomic<int> sleepers_{0};
  std::atomic<uint32_t> spin_us_{200};
  std::atomic<bool> stop_{false};
};

}  // namespace quarn::kernels

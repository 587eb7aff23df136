// The driver that reads the ranges of a plan on worker threads and hands the
// results back in range order on the calling thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kivo/kivol/ranges.hpp"

namespace kivo {

namespace {

// Between two polls of the calling thread's Interrupt while it waits for a
// range: a range of 1 MiB takes a few milliseconds, and Ctrl-C stays prompt.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

bool interrupt_stopped(Interrupt* interrupt) noexcept { return interrupt != nullptr && interrupt->stopped(); }

void run_here(const KivolPlan& plan, const std::function<std::size_t(std::size_t, KivolRangeReader&)>& work,
              const std::function<bool(const RangeDelivery&)>& deliver) {
  Interrupt* const interrupt = current_interrupt();
  std::size_t first = 0;
  for (std::size_t i = 0; i < plan.ranges().size(); ++i) {
    KivolRangeReader reader(plan, i);
    const std::size_t count = work(i, reader);
    if (reader.stopped() || interrupt_stopped(interrupt)) return;
    if (!deliver(RangeDelivery{i, first})) return;
    first += count;
  }
}

}  // namespace

void run_kivol_ranges_erased(const KivolPlan& plan, std::size_t threads, std::size_t window,
                             const std::function<std::size_t(std::size_t, KivolRangeReader&)>& work,
                             const std::function<bool(const RangeDelivery&)>& deliver) {
  const std::size_t n = plan.ranges().size();
  if (threads <= 1 || n <= 1) return run_here(plan, work, deliver);
  window = std::max<std::size_t>(window, 1);

  std::mutex m;
  std::condition_variable cv;
  std::vector<char> done(n, 0);
  std::vector<std::size_t> counts(n, 0);
  std::size_t next = 0, delivered = 0;
  std::atomic<bool> stop{false};
  std::exception_ptr failure;

  auto fail = [&](std::exception_ptr e) {
    std::lock_guard lock(m);
    if (!failure) failure = e;
    stop.store(true);
    cv.notify_all();
  };

  auto worker = [&]() {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return stop.load() || next >= n || next < delivered + window; });
        if (stop.load() || next >= n) return;
        i = next++;
      }
      try {
        KivolRangeReader reader(plan, i);
        reader.watch(&stop);
        const std::size_t count = work(i, reader);
        std::lock_guard lock(m);
        done[i] = 1;
        counts[i] = count;
        cv.notify_all();
      } catch (...) {
        fail(std::current_exception());
        return;
      }
    }
  };

  std::vector<std::thread> pool;
  const std::size_t spawn = std::min(threads, n);
  pool.reserve(spawn);
  try {
    for (std::size_t t = 0; t < spawn; ++t) pool.emplace_back(worker);
  } catch (...) {
    fail(std::current_exception());
  }

  Interrupt* const interrupt = current_interrupt();
  std::size_t first = 0;
  while (!stop.load()) {
    {
      std::unique_lock lock(m);
      if (delivered >= n) break;
      cv.wait_for(lock, kWaitSlice, [&] { return stop.load() || done[delivered] != 0; });
      if (stop.load()) break;
      if (done[delivered] == 0) {
        lock.unlock();
        if (interrupt != nullptr && interrupt->poll()) {
          stop.store(true);
          cv.notify_all();
        }
        continue;
      }
    }
    // Each range delivered is a poll point too, so a run whose ranges are
    // always ready still notices Ctrl-C.
    if (interrupt != nullptr && interrupt->poll()) {
      stop.store(true);
      break;
    }
    bool go = false;
    try {
      go = deliver(RangeDelivery{delivered, first});
    } catch (...) {
      fail(std::current_exception());
      break;
    }
    std::lock_guard lock(m);
    first += counts[delivered];
    ++delivered;
    if (!go) stop.store(true);
    cv.notify_all();
  }
  {
    std::lock_guard lock(m);
    stop.store(true);
    cv.notify_all();
  }
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kivo

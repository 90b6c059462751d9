/*
 * Drives one thread per connection through a start gate, a timed stretch and a stop flag, then
 * folds the figures of the threads into one result. Each thread writes only its own slot of the
 * vectors, so histograms and step counts need no lock; the shared error text is written under a
 * mutex. Histograms are merged after the joins, while the operation counters are atomic because
 * the slice loop reads them during the run.
 */
#include "runner.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace rilo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Latencies in nanoseconds on a log2 scale with 64 buckets per octave (about 1.1 % apart).
class Histogram {
 public:
  static constexpr int kPerOctave = 64;
  static constexpr int kBuckets = 40 * kPerOctave;
  void Add(uint64_t ns) {
    // Zero is kept out of log2, whose minus infinity has no int value. 1000 ns gives 9.966 * 64 =
    // 637.8, so bucket 637, reported by its upper edge 2^(638/64), about 1002 ns. Times from 2^40
    // ns (about 18 minutes) up share the last bucket.
    const int b = ns == 0 ? 0 : std::min(kBuckets - 1, int(std::log2(double(ns)) * kPerOctave));
    ++counts_[size_t(b)];
    ++total_;
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
  }
  // The upper edge of the bucket that holds quantile q, in microseconds.
  double QuantileUs(double q) const {
    if (total_ == 0) return 0;
    // Rounding up makes the rank that of a real sample: with 10 steps, q = 0.99 gives rank 10, the
    // slowest one.
    const uint64_t rank = uint64_t(std::ceil(q * double(total_)));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank && counts_[i] > 0) return std::exp2(double(i + 1) / kPerOctave) / 1000.0;
    }
    return 0;
  }

 private:
  std::array<uint64_t, kBuckets> counts_{};
  uint64_t total_ = 0;
};

}  // namespace

RunResult RunWorkload(const WorkerFactory& factory, int connections, double seconds, int slices) {
  RunResult r;
  r.connections = connections;
  const size_t n = static_cast<size_t>(connections);
  std::vector<std::unique_ptr<Worker>> workers(n);
  std::vector<Histogram> hist(n);
  std::vector<uint64_t> steps(n, 0);
  // Written by its worker only; read while the run goes on for the slices.
  std::vector<std::atomic<uint64_t>> ops(n);
  std::vector<Clock::time_point> ended(n);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false}, failed_setup{false};
  std::mutex error_mu;
  Clock::time_point start;

  auto body = [&](int i) {
    auto& w = workers[size_t(i)];
    w = factory(i, connections);
    if (!w || !w->Setup()) {
      std::lock_guard<std::mutex> g(error_mu);
      if (r.error.empty()) r.error = "setup failed" + (w ? ": " + w->Error() : std::string());
      failed_setup = true;
    }
    // Counted after a failed setup too, or the wait for all connections to be ready would never
    // end.
    ready.fetch_add(1);
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    // One failed setup keeps every worker from stepping: the flag is set before that worker counts
    // as ready, and the gate opens only once all have.
    if (failed_setup) return;
    while (!stop.load(std::memory_order_relaxed)) {
      const auto t0 = Clock::now();
      const int64_t n = w->Step();
      const auto t1 = Clock::now();
      if (n < 0) {
        std::lock_guard<std::mutex> g(error_mu);
        if (r.error.empty()) r.error = w->Error();
        stop = true;
        break;
      }
      hist[size_t(i)].Add(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
      // A plain load and store is enough with a single writer; the atomic only makes the
      // concurrent read well defined.
      ops[size_t(i)].store(ops[size_t(i)].load(std::memory_order_relaxed) + uint64_t(n),
                           std::memory_order_relaxed);
      ++steps[size_t(i)];
      ended[size_t(i)] = t1;
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) threads.emplace_back(body, i);
  while (ready.load() < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  start = Clock::now();
  go.store(true, std::memory_order_release);
  if (slices > 1) {
    const auto slice = std::chrono::duration<double>(seconds / slices);
    uint64_t before = 0;
    Clock::time_point from = start;
    for (int s = 1; s <= slices; ++s) {
      // Wake times are reckoned from the start, so oversleeping does not add up from slice to
      // slice; the rate divides by the time that really passed.
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(slice * s));
      const Clock::time_point now = Clock::now();
      uint64_t total = 0;
      for (const auto& o : ops) total += o.load(std::memory_order_relaxed);
      const double took = std::chrono::duration<double>(now - from).count();
      r.slice_ops_per_second.push_back(took > 0 ? double(total - before) / took : 0);
      before = total;
      from = now;
    }
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  stop = true;
  for (auto& t : threads) t.join();
  // The run ends with the last completed step, so a step that overruns the stop counts with its
  // full time. Workers without steps are passed over, as their end time was never set.
  Clock::time_point last = start;
  Histogram all;
  for (int i = 0; i < connections; ++i) {
    r.operations += ops[size_t(i)].load();
    r.steps += steps[size_t(i)];
    if (steps[size_t(i)] > 0 && ended[size_t(i)] > last) last = ended[size_t(i)];
    all.Merge(hist[size_t(i)]);
  }
  workers.clear();  // connections close and tables are released before the next run
  r.seconds = std::chrono::duration<double>(last - start).count();
  r.ops_per_second = r.seconds > 0 ? double(r.operations) / r.seconds : 0;
  r.p50_us = all.QuantileUs(0.50);
  r.p99_us = all.QuantileUs(0.99);
  return r;
}

}  // namespace rilo::bench

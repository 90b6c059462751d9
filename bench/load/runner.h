// Runs one workload over n connections (threads) for a time and summarises it: operations,
// operations per second and the latency of single steps (p50, p99) from a log-scale histogram.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rilo::bench {

// One connection's share of a workload: Setup connects and opens what it needs (not timed);
// Step does one request (or one local unit of work) and returns the operations it completed
// (records for reads, 0 for a refused lock); -1 on a failure, which ends the run.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual bool Setup() = 0;
  virtual int64_t Step() = 0;
  virtual std::string Error() const { return {}; }
};

// index: 0 .. count-1, count: the number of connections of the run.
using WorkerFactory = std::function<std::unique_ptr<Worker>(int index, int count)>;

struct RunResult {
  int connections = 0;
  uint64_t operations = 0;
  uint64_t steps = 0;
  double seconds = 0;
  double ops_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  // Operations per second in each of the equal slices of the run (empty unless slices asked).
  std::vector<double> slice_ops_per_second;
  std::string error;  // set when a worker failed (the figures are then partial)
};

// slices > 1 also counts the operations of each of that many equal parts of the run, to show
// whether the rate holds or changes as the work accumulates.
RunResult RunWorkload(const WorkerFactory& factory, int connections, double seconds,
                      int slices = 0);

}  // namespace rilo::bench

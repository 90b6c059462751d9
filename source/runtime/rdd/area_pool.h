// The pool of parked work areas: a thread parks an area under an alias, and
// any thread takes it by that alias, waiting until it is parked.  This is the
// only way an area moves between threads; it holds no thread affinity (an area
// always reads settings from the thread using it).
//
// Owns: the parked areas.  Threads: all operations are thread-safe; Take waits
// on a condition variable without holding any other lock of ours.
// Layer: rdd.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/rdd/area_table.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::rdd {

class AreaPool {
 public:
  static AreaPool& Global();

  // Parks area under alias (compared without regard to case).  Refused (the
  // area comes back) when that alias is already parked.
  std::unique_ptr<WorkArea> Park(std::string_view alias, std::unique_ptr<WorkArea> area);
  // Takes the area parked under alias, waiting without limit until it is there.
  std::unique_ptr<WorkArea> Take(std::string_view alias);
  // As Take with a time limit; nullptr when it ran out.
  std::unique_ptr<WorkArea> TakeFor(std::string_view alias, std::chrono::milliseconds limit);
  // The aliases parked now, in alphabetical order.
  std::vector<std::string> Aliases() const;

  // Thread-table helpers: park the area of slot n of the calling thread (it
  // leaves the thread's table), and take an area into the lowest free slot of
  // the calling thread (it becomes current).  Answer the slot, or 0.
  bool ParkSlot(uint16_t n, std::string_view alias);
  uint16_t Request(std::string_view alias, bool wait);

 private:
  static std::string Key(std::string_view alias);

  mutable std::mutex mu_;
  std::condition_variable parked_;  // signalled on every Park
  std::map<std::string, std::unique_ptr<WorkArea>> areas_;  // guarded by mu_
};

}  // namespace rilo::runtime::rdd

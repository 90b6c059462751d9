// Write rules: checks that the code running a client's block or a module call puts in front of
// the table drivers' record changes and appends, so that such code changes only what its
// connection may change (the server installs them for the thread while that code runs).
//
// A driver asks MayChange before the first change of a record (recno 0: a change of every
// record, as zap and pack make), MayAppend before an append and tells Appended afterwards; a
// refusal fails the change with the driver's lock error. Without rules installed nothing is
// asked.
// Owns: nothing (the rules belong to whoever installed them). Threads: per thread. Layer: rdd.
#pragma once

#include <cstdint>

namespace rilo::runtime::rdd {

class WorkArea;

class WriteRules {
 public:
  virtual ~WriteRules() = default;
  virtual bool MayChange(WorkArea& area, uint32_t recno) = 0;
  virtual bool MayAppend(WorkArea& area) = 0;
  virtual void Appended(WorkArea& area, uint32_t recno) = 0;
};

// The calling thread's rules, or null.
WriteRules* ThreadWriteRules() noexcept;

// Installs rules for the calling thread for the life of the scope; the previous ones come back
// when it ends.
class WriteRulesScope {
 public:
  explicit WriteRulesScope(WriteRules* rules) noexcept;
  ~WriteRulesScope();
  WriteRulesScope(const WriteRulesScope&) = delete;
  WriteRulesScope& operator=(const WriteRulesScope&) = delete;

 private:
  WriteRules* saved_;
};

}  // namespace rilo::runtime::rdd

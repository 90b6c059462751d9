// The lock rules of the write requests for code that a connection's request runs (dbEval
// blocks, module calls): a record of a shared table changes only under the connection's record
// lock or the table's file lock, a zap or pack only on a table the connection opened exclusive
// (as the drivers ask of a shared open in every mode), and an append is
// refused while another connection holds the file lock or the backup lock; a record such code
// appends enters the connection's lock lists, as an append request's does. Areas that are not
// the connection's (no AREASTRU of it holds them) keep the driver's own rules.
// Threads: the connection's (or task's) own thread. Layer: server tables.
#pragma once

#include <cstdint>

#include "runtime/rdd/write_rules.h"
#include "server/core/user_stru.h"

namespace rilo::server {

class ConnectionWriteRules final : public runtime::rdd::WriteRules {
 public:
  explicit ConnectionWriteRules(USERSTRU* user) noexcept : user_(user) {}
  bool MayChange(runtime::rdd::WorkArea& wa, uint32_t recno) override;
  bool MayAppend(runtime::rdd::WorkArea& wa) override;
  void Appended(runtime::rdd::WorkArea& wa, uint32_t recno) override;

 private:
  USERSTRU* user_;
};

// Installs the rules of `user` for the calling thread for the life of the scope.
class ConnectionWriteRulesScope {
 public:
  explicit ConnectionWriteRulesScope(USERSTRU* user) noexcept : rules_(user), scope_(&rules_) {}

 private:
  ConnectionWriteRules rules_;
  runtime::rdd::WriteRulesScope scope_;
};

}  // namespace rilo::server

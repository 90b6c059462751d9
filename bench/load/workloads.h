// The named workloads of the load tool and the two ways of running them: over loopback against
// the server (RemoteWorker) and in-process against the runtime's drivers (LocalWorker, the local
// limit the remote figures are compared with).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/connection.h"
#include "runner.h"

namespace rilo::bench {

enum class Kind {
  kEcho,          // the bare loopback round trip (echo.h): the floor of every request
  kEchoSpin,      // the same with the busy wait on both sides
  kPing,
  kNatural,       // walk in natural order (plain.dbf) with read-ahead
  kIndex,         // walk in ID order (big.dbf) with read-ahead
  kSeek,          // random seeks on the ID order (big.dbf)
  kLockDistinct,  // lock + update + unlock, each connection on records of its own (upd.dbf)
  kLockSame,      // lock + update + unlock, every connection on record 1 (upd.dbf)
  kAppend,        // one append per request (app.dbf)
  kAppendTrans,   // transactions of kTransAppends appends (app.dbf)
  kMixed,         // 80 % seeks, 20 % lock + update + unlock on records of its own (upd.dbf)
};

inline constexpr int kTransAppends = 10;
inline constexpr uint32_t kTableRecords = 20000;  // big.dbf and its copies

struct Workload {
  const char* name;
  Kind kind;
  int read_ahead;  // records per skip answer (reads only)
  const char* unit;
};

const std::vector<Workload>& Workloads();

// The tables the workloads use, copied from the fixture big.dbf/big.cdx into dir.
bool PrepareTables(const std::filesystem::path& fixtures, const std::filesystem::path& dir);

std::unique_ptr<Worker> MakeRemoteWorker(const client::Options& options, const Workload& w,
                                         int index, int count);
std::unique_ptr<Worker> MakeLocalWorker(const std::filesystem::path& dir, const Workload& w,
                                        int index, int count);

// Record number of step k of connection index on the distinct-record workloads: connections never
// share a record at the same step.
inline uint32_t DistinctRecord(int index, int count, uint64_t k) {
  return uint32_t(1 + (uint64_t(index) + uint64_t(count) * k) % kTableRecords);
}
// The amount (AMT, N(9,2)) that step k writes, in hundredths: -5000.00 .. 4999.99 in an order
// that jumps across the range (7919 is prime to 10^6), as the fixture's amounts lie. Amounts that
// only climbed would, after one pass over the table, make every write the largest key of the
// AMT order and so change the right edge of its tree each time: the lines would measure more
// index work the longer they and the lines before them ran.
inline int64_t AmountCents(uint64_t k) { return int64_t((k * 7919) % 1000000) - 500000; }

// Key of seek k of connection index (a permutation of the IDs 1 .. 20000).
inline uint32_t SeekKey(int index, uint64_t k) {
  return uint32_t(1 + (k * 7919 + uint64_t(index) * 104729) % kTableRecords);
}

}  // namespace rilo::bench

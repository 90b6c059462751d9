// Small types shared by the work-area layer: Result<T> over DbStatus, lock
// schemes, memo types, field descriptions and the value type the drivers
// read and write.  Layer: rdd.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/rdd/db_error.h"

namespace rilo::runtime::rdd {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(DbStatus status) : status_(std::move(status)) {}  // NOLINT
  bool ok() const noexcept { return value_.has_value(); }
  const DbStatus& status() const noexcept { return status_; }
  DbStatus take_status() { return std::move(status_); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }

 private:
  std::optional<T> value_;
  DbStatus status_;
};

// DBF lock schemes by the runtime's numbers (SET DBFLOCKSCHEME); do not change.
enum class LockScheme : uint8_t {
  kDefault = 0,
  kClipper = 1,
  kComix = 2,
  kVfp = 3,
  kHb32 = 4,
  kHb64 = 5,
  kClipper2 = 6,
};

// Memo types by the runtime's numbers (DBI_MEMOTYPE); do not change.
enum class MemoType : uint8_t { kNone = 0, kDbt = 1, kFpt = 2, kSmt = 3 };

// The memo file extension of a type (".dbt", ".fpt", ".smt"; "" for none).
constexpr std::string_view MemoTypeExtension(MemoType type) noexcept {
  switch (type) {
    case MemoType::kDbt: return ".dbt";
    case MemoType::kFpt: return ".fpt";
    case MemoType::kSmt: return ".smt";
    default: return "";
  }
}

// Field flags as stored in the descriptor (byte 18); do not change.
enum FieldFlag : uint8_t {
  kFieldSystem = 0x01,
  kFieldNullable = 0x02,
  kFieldBinary = 0x04,
  kFieldAutoInc = 0x08,
};

// One field as dbStruct() and dbCreate() see it.
struct FieldSpec {
  std::string name;
  char type = 'C';          // the create letter (C N F D L M I B Y Z T @ + = ^ Q V W P G ...)
  uint16_t len = 0;
  uint16_t dec = 0;
  uint8_t flags = 0;        // FieldFlag bits asked for at create
};

}  // namespace rilo::runtime::rdd

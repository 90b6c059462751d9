// I/O results: an operating-system error code in the DOS-style numbering the
// xBase runtime reports (2 not found, 5 access denied, 32 sharing violation,
// 33 lock violation ...), or success.  No heap on any path.
// Threads: plain values.  Layer: io (above base): includes only the standard library.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace rilo::runtime::io {

// DOS-style codes used by our own code paths (see OsCodeFromErrno for the rest).
inline constexpr int kOsFileNotFound = 2;
inline constexpr int kOsPathNotFound = 3;
inline constexpr int kOsAccessDenied = 5;
inline constexpr int kOsInvalidHandle = 6;
inline constexpr int kOsInvalidData = 13;
inline constexpr int kOsWriteFault = 29;
inline constexpr int kOsSharingViolation = 32;
inline constexpr int kOsLockViolation = 33;

// Maps an errno value to the DOS-style code (EEXIST is 32, EAGAIN 33, unknown values pass).
int OsCodeFromErrno(int err) noexcept;

class [[nodiscard]] IoStatus {
 public:
  constexpr IoStatus() noexcept = default;
  static constexpr IoStatus Ok() noexcept { return IoStatus(); }
  static constexpr IoStatus Os(int code) noexcept { return IoStatus(code == 0 ? kOsInvalidData : code); }
  static IoStatus FromErrno(int err) noexcept { return Os(OsCodeFromErrno(err)); }
  constexpr bool ok() const noexcept { return code_ == 0; }
  constexpr int os_code() const noexcept { return code_; }

 private:
  constexpr explicit IoStatus(int code) noexcept : code_(code) {}
  int code_ = 0;
};

template <class T>
class [[nodiscard]] IoResult {
 public:
  IoResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  IoResult(IoStatus status) : status_(status) {}  // NOLINT
  bool ok() const noexcept { return value_.has_value(); }
  IoStatus status() const noexcept { return status_; }
  int os_code() const noexcept { return status_.os_code(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }

 private:
  std::optional<T> value_;
  IoStatus status_ = IoStatus::Os(kOsInvalidData);
};

}  // namespace rilo::runtime::io

// Per-thread runtime state: the numbered SET table, NETERR, the codepage, the current work-area
// hooks, the error handler and error block, memory variables and the opaque per-thread slot
// the server uses for its current connection.
// Owns: the SET values and memory variables of the thread.  Borrows: the AreaHooks, the
// codepage operations and the connection pointer (their owners outlive their installation).
// Threads: every thread has its own state (thread_local); a thread started by another may copy
// the parent's settings with CopySettingsFrom. Nothing here is shared.  Layer: lang.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/cdp/codepage.h"
#include "runtime/item/value.h"
#include "runtime/lang/error.h"
#include "runtime/lang/memvars.h"

namespace rilo::runtime {

class AreaHooks;

// ---- SETs ----------------------------------------------------------------------------------

// The numbers of the established runtime's SET table (set.ch and its extensions from 100).
enum SetId : int {
  kSetExact = 1,
  kSetFixed = 2,
  kSetDecimals = 3,
  kSetDateFormat = 4,
  kSetEpoch = 5,
  kSetPath = 6,
  kSetDefault = 7,
  kSetExclusive = 8,
  kSetSoftSeek = 9,
  kSetUnique = 10,
  kSetDeleted = 11,
  kSetCancel = 12,
  kSetDebug = 13,
  kSetTypeahead = 14,
  kSetColor = 15,
  kSetCursor = 16,
  kSetConsole = 17,
  kSetAlternate = 18,
  kSetAltFile = 19,
  kSetDevice = 20,
  kSetExtra = 21,
  kSetExtraFile = 22,
  kSetPrinter = 23,
  kSetPrintFile = 24,
  kSetMargin = 25,
  kSetBell = 26,
  kSetConfirm = 27,
  kSetEscape = 28,
  kSetInsert = 29,
  kSetExit = 30,
  kSetIntensity = 31,
  kSetScoreboard = 32,
  kSetDelimiters = 33,
  kSetDelimChars = 34,
  kSetWrap = 35,
  kSetMessage = 36,
  kSetMCenter = 37,
  kSetScrollBreak = 38,
  kSetEventMask = 39,
  kSetVideoMode = 40,
  kSetMBlockSize = 41,
  kSetMFileExt = 42,
  kSetStrictRead = 43,
  kSetOptimize = 44,
  kSetAutOpen = 45,
  kSetAutOrder = 46,
  kSetAutoShare = 47,
  kSetLanguage = 100,
  kSetIdleRepeat = 101,
  kSetFileCase = 102,
  kSetDirCase = 103,
  kSetDirSeparator = 104,
  kSetEof = 105,
  kSetHardCommit = 106,
  kSetForceOpt = 107,
  kSetDbfLockScheme = 108,
  kSetDefExtensions = 109,
  kSetEol = 110,
  kSetTrimFileName = 111,
  kSetHbOutLog = 112,
  kSetHbOutLogInfo = 113,
  kSetCodepage = 114,
  kSetOsCodepage = 115,
  kSetTimeFormat = 116,
  kSetDbCodepage = 117,
};

class SetTable {
 public:
  static constexpr int kMaxSet = 117;

  SetTable();  // the defaults observed on Linux

  // Set(n): the value (NIL for unknown numbers).
  Value Get(int n) const;
  // Set(n, v): stores v and returns the old value. A value of the wrong type is ignored (the
  // old value stays); logical SETs also take "ON"/"OFF" strings in any case.
  Value Set(int n, const Value& v);

  // Fast typed reads of the SETs expressions use.
  bool exact() const noexcept { return exact_; }
  bool fixed() const noexcept { return fixed_; }
  int decimals() const noexcept { return decimals_; }
  int epoch() const noexcept { return epoch_; }
  bool deleted() const noexcept { return deleted_; }
  bool softseek() const noexcept { return softseek_; }
  bool optimize() const noexcept { return optimize_; }
  bool force_opt() const noexcept { return force_opt_; }
  std::string_view date_format() const noexcept { return date_format_; }
  std::string_view time_format() const noexcept { return time_format_; }
  // The CENTURY flag (not a numbered SET).
  bool century() const noexcept { return century_; }
  // __SetCentury: rewrites the first run of Y to YY or YYYY and upper-cases the format.
  void SetCentury(bool on);

 private:
  void Refresh(int n);

  std::array<Value, kMaxSet + 1> values_;
  bool exact_ = false, fixed_ = false, deleted_ = false, softseek_ = false;
  bool optimize_ = true, force_opt_ = false, century_ = false;
  int decimals_ = 2, epoch_ = 1900;
  std::string date_format_ = "mm/dd/yy";
  std::string time_format_ = "hh:mm:ss.fff";
};

// ---- Codepage hooks ------------------------------------------------------------------------

// Case mapping and collation tables of the thread's codepage, as plain pointers. The default is
// the binary EN codepage (ASCII case mapping, unsigned byte order).
struct CodepageOps {
  const char* id = "EN";
  const uint8_t* upper = nullptr;   // 256-byte table, or null for ASCII
  const uint8_t* lower = nullptr;   // 256-byte table, or null for ASCII
  const uint8_t* weight = nullptr;  // 256-byte sort weights, or null for binary order
};

// ---- The state -----------------------------------------------------------------------------

struct ThreadState {
  SetTable sets;
  bool neterr = false;
  const CodepageOps* codepage = nullptr;  // null: binary EN; set through SelectCodepage
  const cdp::Codepage* cdp = nullptr;     // the table behind `codepage` (null: EN)
  AreaHooks* areas = nullptr;             // null: no work areas (fields are unknown)
  void* connection = nullptr;             // the server's current connection, opaque here

  ErrorHandlerFn error_handler = nullptr;
  void* error_context = nullptr;
  Value error_block;    // ERRORBLOCK(); used when no C++ handler is set
  int error_depth = 0;  // nesting of handler calls (guards recursive errors)

  Memvars memvars;

  // Set while the thread evaluates a read (a filter, a relation key, an index key or condition,
  // a FOR or WHILE condition, a sum or group column): functions flagged kFnChangesData, field
  // assignments and the drivers' data changes raise "Write not allowed" (ReadOnlyEvalScope).
  bool read_only_eval = false;

  // Copies what a child thread inherits: SETs, codepage, error handler (not memvars/areas).
  void CopySettingsFrom(const ThreadState& parent);
};

namespace detail {
// The calling thread's state once created (initial-exec TLS: one instruction to read).
[[gnu::tls_model("initial-exec")]] extern thread_local ThreadState* g_thread_state;
ThreadState& CreateThreadState() noexcept;
}  // namespace detail

// The calling thread's state.
inline ThreadState& Thread() noexcept {
  ThreadState* s = detail::g_thread_state;
  return s ? *s : detail::CreateThreadState();
}

// Marks the calling thread's evaluation as a read for the life of the scope (on = false leaves
// the state as it is); the previous state comes back when the scope ends.
class ReadOnlyEvalScope {
 public:
  explicit ReadOnlyEvalScope(bool on = true) noexcept : saved_(Thread().read_only_eval) {
    if (on) Thread().read_only_eval = true;
  }
  ~ReadOnlyEvalScope() { Thread().read_only_eval = saved_; }
  ReadOnlyEvalScope(const ReadOnlyEvalScope&) = delete;
  ReadOnlyEvalScope& operator=(const ReadOnlyEvalScope&) = delete;

 private:
  bool saved_;
};

// Sub-code of the error a data change raises inside a read (BASE/39 "Write not allowed", the
// operation names the function or the field).
inline constexpr int kSubWriteInRead = 1302;

// Raises that error through the thread's error handler; no recovery.
[[noreturn]] void RaiseWriteInRead(std::string_view operation);

// Makes `cp` the calling thread's codepage (both `codepage` and `cdp`).
void SelectCodepage(const cdp::Codepage& cp);

// The thread's codepage (the default EN when none was selected).
const cdp::Codepage& CurrentCodepage() noexcept;

// Case mapping of one byte under the thread's codepage.
inline uint8_t UpperByte(uint8_t c) noexcept {
  const CodepageOps* cp = Thread().codepage;
  if (cp && cp->upper) return cp->upper[c];
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}
inline uint8_t LowerByte(uint8_t c) noexcept {
  const CodepageOps* cp = Thread().codepage;
  if (cp && cp->lower) return cp->lower[c];
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}

}  // namespace rilo::runtime

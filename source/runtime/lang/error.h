// Runtime errors: the error object with the established runtime's fields, the generic codes and
// their texts, raising an error through the thread's handler, and BREAK.
// Owns: an Error owns its texts and values.  Threads: an error is raised and handled on the
// thread that met it; the handler is per thread (ThreadState).  Layer: lang (item, cdp below).
//
// BreakSignal is the only C++ exception the runtime throws. It unwinds to the nearest recover
// frame: a BEGIN SEQUENCE of module code, or the guard a request handler puts around runtime
// work (try { ... } catch (const BreakSignal&) { ... }). It deliberately does not derive from
// std::exception, so catch (const std::exception&) never swallows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/item/value.h"

namespace rilo::runtime {

// ---- Codes ---------------------------------------------------------------------------------

// Generic codes (genCode).
enum GenCode : int {
  kEgUnknown = 0,
  kEgArg = 1,
  kEgBound = 2,
  kEgStrOverflow = 3,
  kEgNumOverflow = 4,
  kEgZeroDiv = 5,
  kEgNumErr = 6,
  kEgSyntax = 7,
  kEgComplexity = 8,
  kEgMem = 11,
  kEgNoFunc = 12,
  kEgNoMethod = 13,
  kEgNoVar = 14,
  kEgNoAlias = 15,
  kEgNoVarMethod = 16,
  kEgBadAlias = 17,
  kEgDupAlias = 18,
  kEgCreate = 20,
  kEgOpen = 21,
  kEgClose = 22,
  kEgRead = 23,
  kEgWrite = 24,
  kEgPrint = 25,
  kEgUnsupported = 30,
  kEgLimit = 31,
  kEgCorruption = 32,
  kEgDataType = 33,
  kEgDataWidth = 34,
  kEgNoTable = 35,
  kEgNoOrder = 36,
  kEgShared = 37,
  kEgUnlocked = 38,
  kEgReadOnly = 39,
  kEgAppendLock = 40,
  kEgLock = 41,
  kEgDestructor = 45,
  kEgArrAccess = 46,
  kEgArrAssign = 47,
  kEgArrDimension = 48,
  kEgNotArray = 49,
  kEgCondition = 50,
};

// The English description of a generic code ("Argument error"); "" for unassigned codes.
std::string_view GenCodeDescription(int gen_code) noexcept;

// Recovery choices an error offers (the bits of the error answer's fourth number).
enum ErrorFlags : uint8_t {
  kErrCanRetry = 1,
  kErrCanSubstitute = 2,
  kErrCanDefault = 4,
};

enum Severity : int { kSevWhoCares = 0, kSevWarning = 1, kSevError = 2, kSevCatastrophic = 3 };

// Maps errno to the DOS-style code the established runtime reports (ENOENT -> 2, EEXIST -> 32).
int DosErrorCode(int errno_value) noexcept;

// ---- Error object --------------------------------------------------------------------------

// Class ERROR. Members (upper-case names for GetMember): CARGO ARGS CANRETRY CANSUBSTITUTE
// CANDEFAULT DESCRIPTION FILENAME GENCODE OPERATION OSCODE SEVERITY SUBCODE SUBSYSTEM TRIES.
class Error final : public ObjectRep {
 public:
  Value cargo;
  Value args;  // array of the operands/arguments, or NIL
  uint8_t flags = 0;
  std::string description;
  std::string filename;
  int gen_code = 0;
  std::string operation;
  int os_code = 0;
  int severity = kSevError;
  int sub_code = 0;
  std::string subsystem;
  int tries = 0;

  bool can_retry() const noexcept { return flags & kErrCanRetry; }
  bool can_substitute() const noexcept { return flags & kErrCanSubstitute; }
  bool can_default() const noexcept { return flags & kErrCanDefault; }

  std::string_view ClassName() const noexcept override { return "ERROR"; }
  bool GetMember(std::string_view name, Value* out) const override;
  bool SetMember(std::string_view name, const Value& v) override;
  std::vector<Value> InstanceValues() const override;
};
using ErrorPtr = RefPtr<Error>;

// A new error with the generic code's description filled in. `args` is an array or NIL.
ErrorPtr MakeError(int gen_code, int sub_code, std::string_view subsystem,
                   std::string_view operation, uint8_t flags, Value args = Value());

// A BASE error whose args are the given operands (an array is built from them).
ErrorPtr MakeBaseError(int gen_code, int sub_code, std::string_view operation, uint8_t flags,
                       std::initializer_list<const Value*> operands);

// "BASE/1081 Argument error: + (gencode 1)"-style one-line text used by tools and logs:
// subsystem/subCode, description, then ": " and the file name or the operation.
std::string ErrorSummary(const Error& e);

// ---- Raising -------------------------------------------------------------------------------

enum class ErrorAction : uint8_t { kBreak, kRetry, kDefault, kSubstitute };

struct ErrorReply {
  ErrorAction action = ErrorAction::kBreak;
  Value value;  // the substitute value
};

// A C++ error handler for a thread (the server installs its DEFERROR equivalent here).
// It may also throw BreakSignal itself. `context` is the pointer given with it.
using ErrorHandlerFn = ErrorReply (*)(Error& error, void* context);

// Calls the thread's error handler: the C++ handler when one is set, else the xBase error block
// (.T. = retry, .F. = default, other values = substitute), else break. Returns only a reply the
// error's flags allow (a retry also counts `tries`); anything else throws BreakSignal with the
// error object.
ErrorReply RaiseError(const ErrorPtr& error);

// For operations that can only substitute: the substitute value, or BreakSignal.
Value RaiseForSubstitute(const ErrorPtr& error);

// ---- BREAK ---------------------------------------------------------------------------------

class BreakSignal {
 public:
  explicit BreakSignal(Value value) : value_(std::move(value)) {}
  // The value given to BREAK (the error object for a runtime error).
  const Value& value() const noexcept { return value_; }
  // The error object when the value is one, else null.
  Error* error() const noexcept;

 private:
  Value value_;
};

// BREAK(value): unwinds to the nearest recover frame.
[[noreturn]] void Break(Value value);

}  // namespace rilo::runtime

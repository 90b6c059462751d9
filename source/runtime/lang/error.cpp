/*
 * Builds error objects, exposes their fields to lookup by name, and decides what happens when one
 * is raised. A raised error goes to the handler held in the current thread's state, and the reply
 * is honoured only if the error's own flags permit that action. Any other outcome leaves by
 * throwing a BreakSignal that carries the error. The thread state also holds a nesting count that
 * limits how deep errors raised inside handlers may go.
 */
#include "runtime/lang/error.h"

#include <cerrno>

#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"

namespace rilo::runtime {

// The table position is the code itself, so 5 gives "Zero divisor" and 20 gives "Create error".
// Adding or removing an entry in the middle would shift every later text; new ones belong at the
// end.
std::string_view GenCodeDescription(int gen) noexcept {
  static constexpr std::string_view kTexts[] = {"Unknown error",
                                                "Argument error",
                                                "Bound error",
                                                "String overflow",
                                                "Numeric overflow",
                                                "Zero divisor",
                                                "Numeric error",
                                                "Syntax error",
                                                "Operation too complex",
                                                "",
                                                "",
                                                "Memory low",
                                                "Undefined function",
                                                "No exported method",
                                                "Variable does not exist",
                                                "Alias does not exist",
                                                "No exported variable",
                                                "Illegal characters in alias",
                                                "Alias already in use",
                                                "",
                                                "Create error",
                                                "Open error",
                                                "Close error",
                                                "Read error",
                                                "Write error",
                                                "Print error",
                                                "",
                                                "",
                                                "",
                                                "",
                                                "Operation not supported",
                                                "Limit exceeded",
                                                "Corruption detected",
                                                "Data type error",
                                                "Data width error",
                                                "Workarea not in use",
                                                "Workarea not indexed",
                                                "Exclusive required",
                                                "Lock required",
                                                "Write not allowed",
                                                "Append lock failed",
                                                "Lock Failure",
                                                "",
                                                "",
                                                "",
                                                "Object destructor failure",
                                                "array access",
                                                "array assign",
                                                "array dimension",
                                                "not an array",
                                                "conditional"};
  // The table has 51 entries, so 50 is the last valid code. The size is cast to int so that the
  // comparison stays signed.
  if (gen < 0 || gen >= static_cast<int>(std::size(kTexts))) return "";
  return kTexts[gen];
}

// Folds errno values into a smaller set of codes, so several causes can share one result: EACCES,
// ETXTBSY and EPERM all become 5. The mapping cannot be reversed.
int DosErrorCode(int e) noexcept {
  switch (e) {
    case 0:
      return 0;
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case ETXTBSY:
    case EPERM:
      return 5;
    case EBADF:
      return 6;
    case ENOMEM:
      return 8;
    case EFAULT:
      return 9;
    case EINVAL:
      return 13;
    case EROFS:
      return 19;
    case ESPIPE:
      return 25;
    case ENOSPC:
    case EPIPE:
      return 29;
    case EEXIST:
      return 32;
    case EAGAIN:
      return 33;
    // An errno without a mapping passes through unchanged.
    default:
      return e;
  }
}

// ---- Error members -------------------------------------------------------------------------

bool Error::GetMember(std::string_view n, Value* out) const {
  // Names are compared exactly, so callers must pass them in upper case. On an unknown name the
  // result is false and *out is left untouched.
  if (n == "CARGO")
    *out = cargo;
  else if (n == "ARGS")
    *out = args;
  else if (n == "CANRETRY")
    *out = Value::Logical(can_retry());
  else if (n == "CANSUBSTITUTE")
    *out = Value::Logical(can_substitute());
  else if (n == "CANDEFAULT")
    *out = Value::Logical(can_default());
  else if (n == "DESCRIPTION")
    *out = Value::String(description);
  else if (n == "FILENAME")
    *out = Value::String(filename);
  else if (n == "GENCODE")
    *out = Value::Integer(gen_code);
  else if (n == "OPERATION")
    *out = Value::String(operation);
  else if (n == "OSCODE")
    *out = Value::Integer(os_code);
  else if (n == "SEVERITY")
    *out = Value::Integer(severity);
  else if (n == "SUBCODE")
    *out = Value::Integer(sub_code);
  else if (n == "SUBSYSTEM")
    *out = Value::String(subsystem);
  else if (n == "TRIES")
    *out = Value::Integer(tries);
  else
    return false;
  return true;
}

// Returns false both for an unknown name and for a value of the wrong type, so the caller cannot
// tell the two apart.
bool Error::SetMember(std::string_view n, const Value& v) {
  // The three helpers check the type before writing, so a rejected value leaves the field as it
  // was.
  auto num = [&](int* dst) {
    if (!v.IsNumeric()) return false;
    *dst = static_cast<int>(v.AsNumber());
    return true;
  };
  auto str = [&](std::string* dst) {
    if (!v.IsString()) return false;
    *dst = std::string(v.Str());
    return true;
  };
  auto flag = [&](uint8_t bit) {
    if (!v.IsLogical()) return false;
    // Sets or clears just the one bit, leaving the other permissions in the shared flags byte
    // alone.
    flags = v.AsLogical() ? (flags | bit) : (flags & ~bit);
    return true;
  };
  if (n == "CARGO") {
    cargo = v;
    // Must follow the assignment, because it acts on the error's own copy; v is const.
    cargo.MakeOwned();
    return true;
  }
  if (n == "ARGS") {
    args = v;
    return true;
  }
  if (n == "CANRETRY") return flag(kErrCanRetry);
  if (n == "CANSUBSTITUTE") return flag(kErrCanSubstitute);
  if (n == "CANDEFAULT") return flag(kErrCanDefault);
  if (n == "DESCRIPTION") return str(&description);
  if (n == "FILENAME") return str(&filename);
  if (n == "GENCODE") return num(&gen_code);
  if (n == "OPERATION") return str(&operation);
  if (n == "OSCODE") return num(&os_code);
  if (n == "SEVERITY") return num(&severity);
  if (n == "SUBCODE") return num(&sub_code);
  if (n == "SUBSYSTEM") return str(&subsystem);
  if (n == "TRIES") return num(&tries);
  return false;
}

// Storage order of the established runtime's ERROR class: cargo, args, flags, description,
// filename, genCode, operation, osCode, severity, subCode, subSystem, tries.
std::vector<Value> Error::InstanceValues() const {
  // The three permissions travel as one integer here, whereas GetMember reports them as separate
  // logicals. Position is the only key, so the order must not change.
  return {cargo,
          args,
          Value::Integer(flags),
          Value::String(description),
          Value::String(filename),
          Value::Integer(gen_code),
          Value::String(operation),
          Value::Integer(os_code),
          Value::Integer(severity),
          Value::Integer(sub_code),
          Value::String(subsystem),
          Value::Integer(tries)};
}

// Fills in the description from gen_code. Fields not assigned here, such as filename, os_code,
// severity and tries, keep what the Error constructor gave them, so callers set them afterwards if
// needed.
ErrorPtr MakeError(int gen_code, int sub_code, std::string_view subsystem,
                   std::string_view operation, uint8_t flags, Value args) {
  ErrorPtr e = ErrorPtr::Adopt(new Error());
  e->gen_code = gen_code;
  e->sub_code = sub_code;
  e->subsystem = std::string(subsystem);
  e->operation = std::string(operation);
  e->description = std::string(GenCodeDescription(gen_code));
  e->flags = flags;
  e->args = std::move(args);
  return e;
}

ErrorPtr MakeBaseError(int gen_code, int sub_code, std::string_view operation, uint8_t flags,
                       std::initializer_list<const Value*> operands) {
  Value args = Value::NewArray();
  // A null operand is stored as an empty Value rather than skipped, so each later operand keeps
  // its position in the array.
  for (const Value* v : operands) args.Array().Append(v ? *v : Value());
  return MakeError(gen_code, sub_code, "BASE", operation, flags, std::move(args));
}

// Subsystem "BASE", sub code 1340, description "Zero divisor" and operation "/" give "BASE/1340
// Zero divisor: /". A filename takes the place of the operation when both are set.
std::string ErrorSummary(const Error& e) {
  std::string s = e.subsystem.empty() ? "???" : e.subsystem;
  s += '/';
  s += std::to_string(e.sub_code);
  s += ' ';
  s += e.description;
  if (!e.filename.empty()) {
    s += ": ";
    s += e.filename;
  } else if (!e.operation.empty()) {
    s += ": ";
    s += e.operation;
  }
  return s;
}

// ---- Raising -------------------------------------------------------------------------------

namespace {
// Handlers can run at depths 0 to 7; an error raised while eight are already active breaks without
// asking one.
constexpr int kMaxHandlerDepth = 8;

// Undoes the increment in the destructor because a handler may leave by exception, as Break does;
// otherwise the count would stay too high for the rest of the thread's life.
struct DepthGuard {
  explicit DepthGuard(ThreadState& t) : t_(t) { ++t_.error_depth; }
  ~DepthGuard() { --t_.error_depth; }
  ThreadState& t_;
};

// A native handler takes precedence, and the block is evaluated only when there is none.
ErrorReply AskHandler(ThreadState& t, Error& e, const ErrorPtr& ptr) {
  if (t.error_handler) return t.error_handler(e, t.error_context);
  if (t.error_block.IsBlock()) {
    Value arg = Value::FromObject(RefPtr<ObjectRep>::Share(ptr.get()));
    Value r = EvalBlock(t.error_block, &arg, 1);
    // A logical result is always read as a decision: true means retry, false means default. A
    // block therefore cannot supply a logical as the substitute value; any other type becomes the
    // substitute.
    if (r.IsLogical()) return {r.AsLogical() ? ErrorAction::kRetry : ErrorAction::kDefault, {}};
    return {ErrorAction::kSubstitute, std::move(r)};
  }
  return {};
}
}  // namespace

// Returns only when the handler chose an action the error allows; otherwise it throws. It does not
// repeat the failed operation itself, so on kRetry the caller has to do that.
ErrorReply RaiseError(const ErrorPtr& error) {
  ThreadState& t = Thread();
  if (t.error_depth >= kMaxHandlerDepth)
    Break(Value::FromObject(RefPtr<ObjectRep>::Share(error.get())));
  ErrorReply reply;
  {
    // The inner scope keeps the count raised only while the handler runs.
    DepthGuard guard(t);
    reply = AskHandler(t, *error, error);
  }
  // The permissions are read after the handler has returned, so changes it made to the error's
  // flags count here.
  switch (reply.action) {
    case ErrorAction::kRetry:
      if (error->can_retry()) {
        // Counts only retries that were granted; a refused one falls through to Break with tries
        // unchanged.
        ++error->tries;
        return reply;
      }
      break;
    case ErrorAction::kDefault:
      if (error->can_default()) return reply;
      break;
    case ErrorAction::kSubstitute:
      if (error->can_substitute()) return reply;
      break;
    case ErrorAction::kBreak:
      break;
  }
  Break(Value::FromObject(RefPtr<ObjectRep>::Share(error.get())));
}

// For callers that need a value to carry on with. A break never reaches the test below, since
// RaiseError throws in that case.
Value RaiseForSubstitute(const ErrorPtr& error) {
  ErrorReply r = RaiseError(error);
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  if (r.action == ErrorAction::kSubstitute) return std::move(r.value);
  // Retry or default on an operator error: the established runtime yields NIL.
  return Value();
}

// Gives null when the break carries a plain value or an object of another class. The pointer takes
// no reference of its own, so it should not be kept beyond the signal that holds the object.
Error* BreakSignal::error() const noexcept {
  if (!value_.IsObject()) return nullptr;
  return dynamic_cast<Error*>(value_.Object());
}

// Accepts any Value, not just an error. Control never returns to the caller, which is why
// RaiseError can end with this call and no return statement.
void Break(Value value) { throw BreakSignal(std::move(value)); }

}  // namespace rilo::runtime

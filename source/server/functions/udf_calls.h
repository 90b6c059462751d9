// Calls of user functions from clients: the fields of the requests "U" and "n", what a name may
// reach, the parameter block, and running the call inside an error frame.
//
// Reach: a name sent by a client reaches the functions of the loaded module and the functions
// open to client text (the client context), never a function refused to clients (processes,
// files, process-wide state). A text that names no such function is compiled as an expression
// in the client context. Module code itself runs trusted.
// Parameter block: n bytes after the ";" that ends the n field, checked against the bytes
// received; one item serialized by the runtime's serializer, whose elements are the arguments
// when it is an array (at most 65535).
// Threads: the connection's (or task's) own thread. Layer: server/functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/item/value.h"
#include "runtime/lang/function_table.h"

struct USERSTRU;

namespace rilo::server {

inline constexpr uint32_t kMaxUdfArgs = 65535;

// The fields of a "U" or "n" request.
struct UdfRequest {
  char code = 0;                // '3' exists, '9' task, other: call now
  bool set_deleted = false;     // "n": the d field was "A"
  uint32_t recno = 0;           // "n": the record to stand on
  std::string_view function;    // name, or (calls) an expression
  bool exclusive = false;       // the T/F field was "T"
  std::string_view parameters;  // the parameter block (empty for none)
};

// Splits a request text (everything after "U;", or after the area id of "n"). Returns an empty
// view when the request is well formed, else the answer that refuses it ("-002").
std::string_view rilo_ParseUdfRequest(std::string_view text, bool on_area, UdfRequest* out);

// The function a client may reach under that exact name (any case): a module function or a
// function open to client text. Null when there is none.
const runtime::FunctionEntry* rilo_FindUdfFunction(std::string_view name);

// The arguments the parameter block carries: false when the block does not deserialize whole
// or holds more than kMaxUdfArgs elements.
bool rilo_UdfArguments(std::string_view block, std::vector<runtime::Value>* args);

// What a call runs: a function, or the code block of an expression.
struct UdfTarget {
  const runtime::FunctionEntry* entry = nullptr;
  runtime::Value block;
  explicit operator bool() const noexcept { return entry != nullptr || block.IsBlock(); }
};

// The target of a call: the function of that name, else the text compiled as an expression in
// the client context (an empty target when it does not compile).
UdfTarget rilo_UdfTarget(USERSTRU* user, std::string_view text);

// Calls the target with the arguments inside an error frame, with the connection's stored
// error cleared first. True when it returned (result set); false after a runtime error, whose
// text is stored in the connection (iHbError, szHbError).
bool rilo_RunUdf(USERSTRU* user, const UdfTarget& target, std::vector<runtime::Value>& args,
                 runtime::Value* result);

}  // namespace rilo::server

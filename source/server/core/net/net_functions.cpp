/*
 * Gives server-side code access to the calling thread's connection record through three functions
 * in the global function table; outside a connection the two query functions answer -1 and false.
 */
#include "server/core/net/net_functions.h"

#include "runtime/lang/function_table.h"
#include "server/core/error_handler.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

using runtime::CallArgs;
using runtime::Value;

// A non-numeric argument counts as 0 and a fraction is cut off.
int IntArg(const CallArgs& a, uint32_t i) { return a[i].IsNumeric() ? int(a[i].AsNumber()) : 0; }

Value GetUStruId(CallArgs) {
  USERSTRU* u = rilo_GetUStru();
  return Value::Integer(u ? u->iUserStru : -1);
}

Value UdfMustQuit(CallArgs) {
  USERSTRU* u = rilo_GetUStru();
  return Value::Logical(u != nullptr && u->bCloseConnection != 0);
}

// Arguments of the wrong type become 0, false or empty text, so the call still goes through.
Value SetHrbError(CallArgs a) {
  RILO_SETHRBERROR(IntArg(a, 0), IntArg(a, 1), IntArg(a, 2), IntArg(a, 3),
                   a[4].IsLogical() && a[4].AsLogical(), a[5].IsString() ? a[5].Str() : "");
  return Value();
}

}  // namespace

void rilo_RegisterNetFunctions() {
  auto& t = runtime::FunctionTable::Global();
  t.Register("RILO_GETUSTRUID", GetUStruId);
  t.Register("RILO_UDFMUSTQUIT", UdfMustQuit);
  // Changes the connection's stored error: server-side code only, never client text.
  t.Register("RILO_SETHRBERROR", SetHrbError, runtime::kFnClientRefused);
}

}  // namespace rilo::server

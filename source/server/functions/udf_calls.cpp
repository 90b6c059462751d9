#include "server/functions/udf_calls.h"

#include <charconv>
#include <string>

#include "runtime/item/serialize.h"
#include "runtime/lang/eval.h"
#include "server/core/net/answer.h"
#include "server/core/user_stru.h"
#include "server/functions/udf_module.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/locks/connection_write_rules.h"

namespace rilo::server {

namespace {

using runtime::Value;

// The next ";"-ended field of text from *pos; false when no ";" is left.
bool NextField(std::string_view text, size_t* pos, std::string_view* field) {
  const size_t end = text.find(';', *pos);
  if (end == std::string_view::npos) return false;
  *field = text.substr(*pos, end - *pos);
  *pos = end + 1;
  return true;
}

bool ParseCount(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string_view rilo_ParseUdfRequest(std::string_view text, bool on_area, UdfRequest* out) {
  size_t pos = 0;
  std::string_view code, deleted, recno, tf, count;
  if (!NextField(text, &pos, &code) || code.empty()) return kAnsBadParams;
  out->code = code[0];
  if (on_area) {
    if (!NextField(text, &pos, &deleted) || !NextField(text, &pos, &recno)) return kAnsBadParams;
    out->set_deleted = !deleted.empty() && deleted[0] == 'A';
    if (!recno.empty() && !ParseCount(recno, &out->recno)) return kAnsBadParams;
  }
  if (!NextField(text, &pos, &out->function) || out->function.empty()) return kAnsBadParams;
  if (out->code == '3') return {};
  uint32_t n = 0;
  if (!NextField(text, &pos, &tf) || !NextField(text, &pos, &count) || !ParseCount(count, &n))
    return kAnsBadParams;
  out->exclusive = !tf.empty() && tf[0] == 'T';
  // The block must lie wholly inside the bytes received.
  if (n > text.size() - pos) return kAnsBadParams;
  out->parameters = text.substr(pos, n);
  return {};
}

const runtime::FunctionEntry* rilo_FindUdfFunction(std::string_view name) {
  const runtime::FunctionEntry* entry = runtime::FunctionTable::Global().Find(name);
  if (entry == nullptr) return nullptr;
  const uint32_t flags = entry->flags.load(std::memory_order_relaxed);
  if ((flags & runtime::kFnModule) == 0 && (flags & runtime::kFnClientRefused) != 0)
    return nullptr;
  return entry;
}

bool rilo_UdfArguments(std::string_view block, std::vector<Value>* args) {
  args->clear();
  if (block.empty()) return true;
  Value item;
  size_t used = 0;
  if (!runtime::Deserialize(block, &item, &used) || used != block.size()) return false;
  if (!item.IsArray()) return true;
  const runtime::ArrayRep& items = item.Array();
  if (items.size() > kMaxUdfArgs) return false;
  args->assign(items.items().begin(), items.items().end());
  return true;
}

UdfTarget rilo_UdfTarget(USERSTRU* user, std::string_view text) {
  UdfTarget target;
  target.entry = rilo_FindUdfFunction(text);
  if (target.entry) return target;
  // The text is an expression: an array written "{1, 2}" is not a block. A text already
  // written as a block ("{|x| ...}") is taken as it is.
  const bool block_form = text.size() > 1 && text[0] == '{' && text.find_first_not_of(' ', 1) != std::string_view::npos &&
                          text[text.find_first_not_of(' ', 1)] == '|';
  const std::string expression = block_form ? std::string(text) : "{||" + std::string(text) + "}";
  target.block = rilo_TryCompileBlock(user, expression, runtime::CompileContext::kClient);
  // A text that does not compile is no call: its error is not the call's outcome.
  if (!target.block.IsBlock()) user->iHbError = 0;
  return target;
}

bool rilo_RunUdf(USERSTRU* user, const UdfTarget& target, std::vector<Value>& args,
                 Value* result) {
  user->iHbError = 0;
  const uint32_t argc = static_cast<uint32_t>(args.size());
  Value* argv = args.empty() ? nullptr : args.data();
  // Module code writes under the lock rules of the write requests.
  ConnectionWriteRulesScope rules(user);
  const bool returned = rilo_ErrorFrame(user, [&] {
    if (target.entry) {
      *result = rilo_CallModuleAware(target.entry, argv, argc);
    } else {
      *result = runtime::EvalBlock(target.block, argv, argc);
    }
  });
  if (!returned) *result = Value();
  return returned && user->iHbError == 0;
}

}  // namespace rilo::server

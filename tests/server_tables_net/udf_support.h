// Pieces the user-function wire tests share: building "U" and "n" requests with a serialized
// parameter block, and reading the packed, serialized result of an answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/packed_value.h"
#include "common/traffic_codec.h"
#include "runtime/item/serialize.h"
#include "runtime/item/value.h"

namespace rilo::testing {

// The parameter block of an argument list: one serialized array (empty for none).
inline std::string ParamBlock(const std::vector<runtime::Value>& args) {
  runtime::Value a = runtime::Value::NewArray(0);
  for (const auto& v : args) a.Array().Append(v);
  return runtime::Serialize(a, runtime::kSerializeNumSize);
}

// "U;code;function;F;n;" and the block.
inline std::string UdfRequest(char code, std::string_view function, std::string_view block = {}) {
  return "U;" + std::string(1, code) + ";" + std::string(function) + ";F;" +
         std::to_string(block.size()) + ";" + std::string(block);
}

// "n;area;code;d;recno;function;F;n;" and the block.
inline std::string UdfAreaRequest(const std::string& area, char code, uint32_t recno,
                                  std::string_view function, std::string_view block = {}) {
  return "n;" + area + ";" + std::string(1, code) + ";N;" + std::to_string(recno) + ";" +
         std::string(function) + ";F;" + std::to_string(block.size()) + ";" + std::string(block);
}

// The value of a "+" answer with a packed, serialized result; nullopt for any other answer.
inline std::optional<runtime::Value> UdfResult(const std::optional<std::string>& answer) {
  if (!answer || answer->empty() || (*answer)[0] != '+') return std::nullopt;
  std::string body = answer->substr(1);
  body.push_back('\0');  // the writable byte behind the value
  uint8_t* p = reinterpret_cast<uint8_t*>(body.data());
  uint8_t* target = nullptr;
  uint32_t target_len = 0;
  const common::UnpackedValue u =
      common::UnpackValue(p, p + body.size() - 1, &target, &target_len, 1u << 26);
  std::optional<runtime::Value> out;
  runtime::Value v;
  if (u.data &&
      runtime::Deserialize(std::string_view(reinterpret_cast<const char*>(u.data), u.length), &v))
    out = v;
  common::BufferRelease(&target, &target_len);
  return out;
}

}  // namespace rilo::testing

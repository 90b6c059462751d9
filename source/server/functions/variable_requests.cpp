// The request "V": sub-request, group, name and value field, each ended by ";".
//
// Value field (raw bytes, read against the end of what was received):
//   OFFSET | SIZE | MEANING
//   0      | 1    | type '1'..'5'
//   1      | 1    | flags, 0x20..0x7F: 0x01 create, 0x02 owned, 0x04 no change, 0x08 hidden
//   2      | 1    | options: 0x10 answers the value before the change
//   3      | 1    | not read
//   4      | 1    | n < 10: length form, n bytes of little-endian length L, then L bytes;
//          |      | 10 and above: text form, the value is the text up to the next ";"
// The length form's bytes may hold ";" and zero bytes: they are taken by count, never split.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/base/bytes.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/user_stru.h"
#include "server/functions/variables.h"

namespace rilo::server {
namespace {

constexpr uint8_t kOptPrevious = 0x10;
constexpr uint32_t kMaxNumWidth = 255;  // widths and decimals kept for a double

// The parsed value field of "s", "i" and "d".
struct ValueField {
  bool present = false;
  char type = 0;
  uint8_t flags = 0;
  uint8_t options = 0;
  bool length_form = false;
  bool bad = false;        // a length that runs past the received bytes
  std::string_view value;  // the value bytes (length form) or the text (text form)
  std::string_view text;   // the text from byte 4 to the end of the field
};

// rest: every byte after the name's ";" up to the end of the request.
ValueField ParseValueField(std::string_view rest) {
  ValueField f;
  f.present = rest.find(';') != std::string_view::npos;
  if (!f.present) return f;
  auto at = [&](size_t i) -> uint8_t { return i < rest.size() ? uint8_t(rest[i]) : 0; };
  f.type = char(at(0));
  f.flags = at(1);
  f.options = at(2);
  // The text of the field from byte 4: up to the next ";" at or after it.
  if (rest.size() > 4) {
    const size_t end = rest.find(';', 4);
    f.text = rest.substr(4, end == std::string_view::npos ? std::string_view::npos : end - 4);
  }
  const uint8_t b4 = (rest.size() > 4 && rest[4] != ';') ? at(4) : 0;
  if (b4 < 10) {
    f.length_form = true;
    const size_t n = b4;
    if (n == 0) return f;  // no length bytes: an empty value
    if (n > 4 || 5 + n > rest.size()) {
      f.bad = true;
      return f;
    }
    const uint32_t len =
        base::BytesToNum(reinterpret_cast<const uint8_t*>(rest.data()) + 5, int(n));
    if (uint64_t(5) + n + len > rest.size()) {
      f.bad = true;
      return f;
    }
    f.value = rest.substr(5 + n, len);
  } else {
    f.value = f.text;
  }
  return f;
}

// The leading decimal number of a text as atof reads it (0 when there is none).
double ParseDouble(std::string_view text) {
  std::string s(text.substr(0, 400));
  return std::strtod(s.c_str(), nullptr);
}

int32_t ParseInt32(std::string_view text) {
  std::string s(text.substr(0, 64));
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

// Width and decimals of a numeric text with a ".": its length and the digits after the ".".
void DoubleShape(std::string_view text, int32_t* width, uint16_t* dec) {
  const size_t dot = text.find('.');
  *width = int32_t(std::clamp<size_t>(text.size(), 1, kMaxNumWidth));
  *dec = dot == std::string_view::npos
             ? 0
             : uint16_t(std::min<size_t>(text.size() - 1 - dot, kMaxNumWidth));
}

// Stores a numeric text into a variable of type '2'.
void StoreNumber(VARSTRU& v, std::string_view text) {
  if (text.find('.') != std::string_view::npos) {
    DoubleShape(text, &v.iWidth, &v.uiDec);
    v.dValue = ParseDouble(text);
  } else if (v.iWidth != 0) {
    v.iWidth = int32_t(std::clamp<size_t>(text.size(), 1, kMaxNumWidth));
    v.uiDec = 0;
    v.dValue = ParseDouble(text);
  } else {
    v.iValue = ParseInt32(text);
  }
}

bool FlagsOk(uint8_t flags) { return flags >= 0x20 && flags < 0x80; }

// The variable at pos, or a new one of the request's type when the create flag is given and
// the value fits (a new character, array or date variable is sized before it is created). Null with
// the answer set: "-004" for a variable of another type, "-003" for one that is missing and is not
// created.
VARSTRU* Target(USERSTRU* user, VarPos pos, std::string_view group, std::string_view name,
                const ValueField& f, bool fits, std::string* out) {
  VARSTRU* v = rilo_VarAt(pos);
  if (v != nullptr) {
    // A variable that has no value yet (a function stored a type it cannot keep) takes the
    // request's type; one that has a type keeps it.
    if (v->cType == 0) v->cType = f.type;
    if (v->cType == f.type) return v;
    out->assign(kAnsNotNow);
    return nullptr;
  }
  if ((f.flags & kVarCreate) && fits)
    v = rilo_VarAt(rilo_VarAdd(user, pos.group, group, name, f.flags, true));
  if (v == nullptr) {
    out->assign(kAnsFailed);
    return nullptr;
  }
  v->cType = f.type;
  return v;
}

void SubSet(USERSTRU* user, VarPos pos, std::string_view group, std::string_view name,
            const ValueField& f, std::string* out) {
  if (!f.present || f.bad || group.empty() || name.empty() || f.type < '1' || f.type > '5' ||
      !FlagsOk(f.flags) || (f.length_form && f.value.empty() && f.type != '3')) {
    out->assign(kAnsBadParams);
    return;
  }
  const bool buffer_type = f.type >= '3';
  // Character, array and date values travel in the length form; the text form counts as empty.
  const std::string_view bytes = buffer_type && !f.length_form ? std::string_view() : f.value;
  const VARSTRU* found = rilo_VarAt(pos);
  const char type_before = found != nullptr ? found->cType : 0;
  VARSTRU* v =
      Target(user, pos, group, name, f, !buffer_type || rilo_VarSizeFits(bytes.size(), 0), out);
  if (v == nullptr) return;
  if (buffer_type) {
    if (!rilo_VarSizeFits(bytes.size(), v->ulLength)) {
      // A refused value leaves the variable as it was: one without a value keeps no type.
      v->cType = type_before;
      out->assign(kAnsFailed);
      return;
    }
    out->assign(kAnsDone);
    rilo_VarStoreBytes(*v, bytes);
  } else {
    if (f.options & kOptPrevious) {
      rilo_VarToAnswer(*v, 0, out);
    } else {
      out->assign(kAnsDone);
    }
    if (f.type == '1') {
      v->iValue = (f.value.empty() || f.value[0] != '0') ? 1 : 0;
    } else {
      StoreNumber(*v, f.value);
    }
  }
  rilo_VarCache(rilo_VarToItem(*v));
}

void SubIncr(USERSTRU* user, VarPos pos, std::string_view group, std::string_view name,
             const ValueField& f, bool down, std::string* out) {
  if (!f.present || group.empty() || name.empty() || f.type != '2' || !FlagsOk(f.flags)) {
    out->assign(kAnsBadParams);
    return;
  }
  const std::string_view step_text = f.text;
  const double step = step_text.empty() ? 1.0 : ParseDouble(step_text);
  const bool created = rilo_VarAt(pos) == nullptr;
  VARSTRU* v = Target(user, pos, group, name, f, true, out);
  if (v == nullptr) return;
  if (created && step_text.find('.') != std::string_view::npos)
    DoubleShape(step_text, &v->iWidth, &v->uiDec);
  if (f.options & kOptPrevious) rilo_VarToAnswer(*v, 0, out);
  rilo_VarAddStep(*v, step, down);
  if (!(f.options & kOptPrevious)) rilo_VarToAnswer(*v, 0, out);
  rilo_VarCache(rilo_VarToItem(*v));
}

void SubDelete(VarPos pos, std::string_view name, std::string* out) {
  if (pos.group < 0 || (!name.empty() && pos.index < 0)) {
    out->assign(kAnsFailed);
    return;
  }
  if (name.empty()) {
    rilo_VarDelGroup(pos.group);
  } else {
    rilo_VarDel(pos.group, pos.index);
  }
  out->assign(kAnsDone);
}

void AppendNumber(std::string* out, uint32_t n) { out->append(std::to_string(n)); }

}  // namespace

// Whether a listing shows the variable to the connection in that slot.
bool rilo_VarListed(const VARSTRU& v, int slot) {
  const uint8_t both = kVarOwned | kVarHidden;
  return !((v.cFlag & both) == both && v.uiUser != 0 && v.uiUser != slot);
}

void rilo_VarList(int slot, VarPos pos, std::string_view limit_field, bool limit_present,
                  std::string* out) {
  const VARGROUPSTRU* g = rilo_VarGroupAt(pos.group);
  if (g == nullptr) {
    out->assign(kAnsBadParams);
    return;
  }
  long limit = -1;
  if (limit_present && !limit_field.empty() && limit_field.size() <= 7)
    limit = std::atol(std::string(limit_field).c_str());
  std::string body;
  uint32_t count = 0;
  std::string value;
  for (uint16_t i = 0, seen = 0; i < g->uiAlloc && seen < g->uiItems; ++i) {
    const VARSTRU& v = g->pItems[i];
    if (v.szName.empty()) continue;
    ++seen;
    if (!rilo_VarListed(v, slot)) continue;
    ++count;
    body.append(v.szName);
    body.push_back(';');
    if (limit < 0) continue;
    value.clear();
    if (limit > 0 && v.cType == '4') {
      value = "+4;{ ... }";
    } else {
      rilo_VarToAnswer(v, limit > 0 ? uint32_t(limit) : 0, &value);
    }
    const std::string_view shown = std::string_view(value).substr(3);
    body.push_back(v.cType);
    body.push_back(';');
    uint8_t len[4];
    const int n = base::NumToBytes(len, uint32_t(shown.size()));
    body.push_back(char(n));
    body.append(reinterpret_cast<const char*>(len), size_t(n));
    body.append(shown);
  }
  out->assign("+");
  AppendNumber(out, count);
  out->push_back(';');
  out->append(body);
  out->push_back('\0');
}

void rilo_VariableAnswer(USERSTRU* user, std::string_view request, std::string* out) {
  out->clear();
  // Sub-request, group and name: three ";"-ended fields.
  std::string_view fields[3];
  size_t p = 0;
  for (auto& field : fields) {
    const size_t semi = request.find(';', p);
    if (semi == std::string_view::npos) {
      out->assign(kAnsBadParams);
      return;
    }
    field = request.substr(p, semi - p);
    p = semi + 1;
  }
  const std::string_view rest = request.substr(p);
  const std::string_view group = fields[1], name = fields[2];
  const char sub = fields[0].empty() ? '\0' : fields[0][0];
  const int slot = user != nullptr ? user->iUserStru : 0;
  const bool changes = sub == 's' || sub == 'i' || sub == 'd' || sub == 'r';
  if (changes && user != nullptr && !rilo_MayWriteData(user)) return out->assign(kAnsAccess), void();

  base::SpinLockGuard guard(rilo_VarsLock());
  VarPos pos;
  if (!group.empty()) pos = rilo_VarFind(group, name, slot);
  switch (sub) {
    case 's':
      return SubSet(user, pos, group, name, ParseValueField(rest), out);
    case 'g': {
      const VARSTRU* v = group.empty() ? nullptr : rilo_VarAt(pos);
      if (v == nullptr) return out->assign(kAnsFailed), void();
      return rilo_VarToAnswer(*v, 0, out);
    }
    case 'i':
    case 'd':
      return SubIncr(user, pos, group, name, ParseValueField(rest), sub == 'd', out);
    case 'r':
      return SubDelete(pos, name, out);
    case 'l': {
      if (group.empty()) {
        std::string names;
        uint32_t count = 0;
        for (int i = 0; i < rilo_VarGroupsAllocated(); ++i) {
          if (const VARGROUPSTRU* g = rilo_VarGroupAt(i)) {
            names.append(g->szName);
            names.push_back(';');
            ++count;
          }
        }
        out->assign("+");
        AppendNumber(out, count);
        out->push_back(';');
        out->append(names);
        return;
      }
      const size_t semi = rest.find(';');
      return rilo_VarList(slot, pos, rest.substr(0, semi), semi != std::string_view::npos, out);
    }
    default:
      out->assign(kAnsBadParams);
      return;
  }
}

void rilo_Variable(USERSTRU* user, char* text) {
  std::string_view request;
  if (user->pBuffer != nullptr && text != nullptr) {
    const char* begin = reinterpret_cast<const char*>(user->pBuffer);
    const char* end = begin + user->ulRecvLen;
    if (text >= begin && text <= end) request = std::string_view(text, size_t(end - text));
  }
  std::string answer;
  rilo_VariableAnswer(user, request, &answer);
  // The answer reflects the store as of this change; it is sent after the lock is released so
  // that a slow client never holds every other thread's variable access.
  rilo_SendAnswer(user, answer);
}

}  // namespace rilo::server

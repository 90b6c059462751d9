// Navigation transcripts (tests/fixtures/harbour/navigation): steps recorded from the
// established runtime with the state after each one.  A replayer performs every step its own way
// (through the runtime, or over the wire) and reports what it saw as an Observed; Compare lists
// the steps that differ.
//
// Values are compared as tagged texts: "L:T", "N:12", "C:TCODE", "D:20240101", "U" for NIL and
// "A[...]" for arrays, so a type change is a difference as much as a value change.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fixture_json.h"
#include "support/nav_rule_steps.h"

namespace rilo::test {

struct Observed {
  bool has_ret = false;
  std::string ret;  // tagged text
  double recno = 0;
  bool bof = false, eof = false, found = false;
};

inline std::string NumberText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "N:%.10g", v);
  return buf;
}

// The tagged text of an expected value.
inline std::string JsonText(const Json& j) {
  switch (j.kind) {
    case Json::Kind::kNull:
      return "U";
    case Json::Kind::kBool:
      return j.b ? "L:T" : "L:F";
    case Json::Kind::kNumber:
      return NumberText(j.num);
    case Json::Kind::kString:
      return "C:" + j.str;
    case Json::Kind::kArray: {
      std::string out = "A[";
      for (size_t i = 0; i < j.arr.size(); ++i) out += (i ? "," : "") + JsonText(j.arr[i]);
      return out + "]";
    }
    case Json::Kind::kObject:
      if (j.Has("date")) return "D:" + j["date"].str;
      return "?";
  }
  return "?";
}

inline std::string TranscriptPath(const std::string& driver) {
  std::string lower;
  for (char c : driver) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return std::string(RILO_FIXTURE_DIR) + "/navigation/nav_" + lower + ".json";
}

// The rule steps (nav_rule_steps.h) as a transcript of the given driver.
inline Json RuleSteps(const std::string& driver) {
  Json j = JsonParser(kNavRuleSteps).Parse();
  std::string ext = ".cdx";
  if (driver == "DBFNTX") ext = ".ntx";
  if (driver == "DBFNSX") ext = ".nsx";
  j.obj["driver"].kind = Json::Kind::kString;
  j.obj["driver"].str = driver;
  j.obj["index_ext"].kind = Json::Kind::kString;
  j.obj["index_ext"].str = ext;
  return j;
}

// One line per differing field of a step ("" when it matches).
inline std::string CompareStep(const Json& step, const Observed& got) {
  const Json& e = step["expect"];
  std::string diff;
  auto add = [&](const char* what, const std::string& want, const std::string& have) {
    diff += std::string(" ") + what + " want " + want + " got " + have + ";";
  };
  if (e.Has("ret")) {
    const std::string want = JsonText(e["ret"]);
    const std::string have = got.has_ret ? got.ret : "(none)";
    if (want != have) add("ret", want, have);
  }
  if (e["recno"].num != got.recno) add("recno", NumberText(e["recno"].num), NumberText(got.recno));
  if (e["bof"].b != got.bof) add("bof", e["bof"].b ? "T" : "F", got.bof ? "T" : "F");
  if (e["eof"].b != got.eof) add("eof", e["eof"].b ? "T" : "F", got.eof ? "T" : "F");
  if (e["found"].b != got.found) add("found", e["found"].b ? "T" : "F", got.found ? "T" : "F");
  if (diff.empty()) return diff;
  return "seq " + std::to_string(step["seq"].Int()) + " " + step["xbase"].str + ":" + diff;
}

// Replays every step through perform(step) -> Observed and answers the differing steps, one
// line each, with the number of differing steps first.
template <class Perform>
std::vector<std::string> ReplayTranscript(const Json& transcript, Perform perform) {
  std::vector<std::string> diffs;
  const Json& steps = transcript["steps"];
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string d = CompareStep(steps[i], perform(steps[i]));
    if (!d.empty()) diffs.push_back(d);
  }
  return diffs;
}

inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace rilo::test

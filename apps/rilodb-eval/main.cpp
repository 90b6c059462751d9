// rilodb-eval: evaluates the expressions of a TSV file (columns exact, expr, ...) in a fixed
// environment and prints one line per expression in the same columns: exact, expr, valtype,
// [printed value] or [error text], [source form].
//
//   rilodb-eval [--table FILE.dbf --driver NAME --recno N] --tsv FILE
//
// The environment, set again before every row so that no row sees what an earlier one did:
// SET DATE yyyy.mm.dd with CENTURY ON, EPOCH 1950, DECIMALS 2, FIXED OFF, DELETED OFF,
// SOFTSEEK OFF, EXACT from the row's first column; the memory variables M_S, M_N, M_D, M_L, M_A
// and M_E; the table (when given) open under the alias CUSTOMERS in area 1, selected, with no
// controlling order, scope, filter or relation, on record N. A line "# table: ..." tells
// whether the table could be opened.
//
// Values are escaped as the fixture files write them: a TAB as \t; every other byte below
// 0x20, every byte from 0x7F up and the backslash as \xNN.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/item/date_format.h"
#include "runtime/item/num_format.h"
#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/db_functions.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime/rdd/ntx/ntx_order.h"

#include "runtime/lib/standard_functions.h"

namespace rt = rilo::runtime;

namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> cols;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return cols;
}

std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string Text(const rt::Value& v) { return rt::lib::ValueToText(v); }
std::string Exp(const rt::Value& v) { return rt::lib::ValueToExp(v); }

rt::ErrorReply BreakOnError(rt::Error&, void*) { return {}; }

namespace rdd = rt::rdd;

// The table's area and the record it starts every row on (null when no table is open).
rdd::WorkArea* g_table = nullptr;
uint32_t g_recno = 1;

void ResetEnvironment(const std::string& exact) {
  rt::ThreadState& t = rt::Thread();
  t.sets.Set(rt::kSetDateFormat, rt::Value::String("yyyy.mm.dd"));
  t.sets.Set(rt::kSetEpoch, rt::Value::Integer(1950));
  t.sets.Set(rt::kSetDecimals, rt::Value::Integer(2));
  t.sets.Set(rt::kSetFixed, rt::Value::Logical(false));
  t.sets.Set(rt::kSetDeleted, rt::Value::Logical(false));
  t.sets.Set(rt::kSetSoftSeek, rt::Value::Logical(false));
  t.sets.Set(rt::kSetTimeFormat, rt::Value::String("hh:mm:ss.fff"));
  t.sets.Set(rt::kSetExact, rt::Value::Logical(exact == "ON"));
  t.error_handler = BreakOnError;
  // The memory variables, written as literals so that they get the literal widths.
  t.memvars.Clear();
  const std::pair<const char*, const char*> kVars[] = {
      {"M_S", "\"Hello World\""},         {"M_N", "123.456"}, {"M_D", "0d20240229"}, {"M_L", ".T."},
      {"M_A", "{10, \"x\", 0d20240101}"}, {"M_E", "\"\""}};
  for (const auto& [name, literal] : kVars) {
    *t.memvars.Private(name) = rt::MacroEval(literal, rt::CompileContext::kTrusted);
  }
  rdd::AreaTable& areas = rdd::AreaTable::ForThread();
  areas.SelectArea(1);
  if (!g_table) return;
  g_table->ClearFilter();
  g_table->ClearRelations();
  for (size_t i = 1; i <= g_table->OrderCount(); ++i) {
    if (rdd::Order* o = g_table->OrderAt(i)) {
      (void)o->SetScope(rdd::ScopeSide::kTop, nullptr);
      (void)o->SetScope(rdd::ScopeSide::kBottom, nullptr);
    }
  }
  (void)g_table->SetOrder(0);
  (void)g_table->GoTo(g_recno);
}

std::string EvaluateRow(const std::string& exact, const std::string& expr) {
  try {
    ResetEnvironment(exact);
    rt::Value v = rt::MacroEval(expr, rt::CompileContext::kClient);
    return std::string(1, v.TypeLetter()) + "\t[" + Escape(Text(v)) + "]\t[" + Escape(Exp(v)) + "]";
  } catch (const rt::BreakSignal& b) {
    const rt::Error* e = b.error();
    if (!e) return "ERR\t[BREAK]\t";
    return "ERR\t[" + Escape(rt::ErrorSummary(*e)) + " (gencode " + std::to_string(e->gen_code) +
           ")]\t";
  }
}

// Opens the table shared and read-only under the alias CUSTOMERS and goes to record `recno`.
bool OpenTable(const std::string& file, const std::string& driver, long recno, std::string* err) {
  rdd::dbf::RegisterDbfDrivers();
  rt::ntx::RegisterNtxFormat();
  rt::cdx::RegisterCdxFormat();
  rt::nsx::RegisterNsxFormat();
  rdd::OpenInfo oi;
  oi.file = file;
  oi.alias = "CUSTOMERS";
  oi.shared = true;
  oi.read_only = true;
  auto area = rdd::OpenTable(driver, oi);
  if (!area.ok()) {
    *err = "open error " + std::to_string(area.status().gen_code()) + "/" +
           std::to_string(area.status().sub_code());
    return false;
  }
  rdd::WorkArea* wa = area->get();
  auto slot = rdd::AreaTable::ForThread().Insert(std::move(*area));
  if (!slot.ok()) {
    *err = "cannot take a work area";
    return false;
  }
  if (!wa->GoTo(static_cast<uint32_t>(recno)).ok()) {
    *err = "cannot go to record " + std::to_string(recno);
    return false;
  }
  g_table = wa;
  g_recno = static_cast<uint32_t>(recno);
  return true;
}

constexpr char kUsage[] =
    "usage: rilodb-eval [--table FILE.dbf --driver NAME --recno N] --tsv FILE\n"
    "  Evaluates the expressions of a TSV file (the columns of the expression fixtures) and\n"
    "  prints the type and value of each; with --table, on record N of that table.\n"
    "       rilodb-eval --help | --version\n";

// A mistaken command line: the usage on standard error, exit status 2.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tsv, table, driver = "DBFCDX";
  long recno = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::puts("rilodb-eval 3.00 (RiloDBx runtime)");
      return 0;
    }
    if (a == "--tsv")
      tsv = value();
    else if (a == "--table")
      table = value();
    else if (a == "--driver")
      driver = value();
    else if (a == "--recno")
      recno = std::strtol(value().c_str(), nullptr, 10);
    else
      return Usage();
  }
  if (tsv.empty()) return Usage();
  std::ifstream in(tsv, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "rilodb-eval: cannot read %s\n", tsv.c_str());
    return 1;
  }
  rt::lib::RegisterStandardFunctions(rt::FunctionTable::Global());
  rt::rdd::RegisterDbFunctions(rt::FunctionTable::Global());
  std::string table_state = "none";
  if (!table.empty()) {
    std::string err;
    table_state = OpenTable(table, driver, recno, &err) ? "CUSTOMERS" : "unavailable (" + err + ")";
  }
  std::cout << "# table: " << table_state << "\n";
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (header) {
      header = false;
      std::cout << line << "\n";
      continue;
    }
    if (line.empty()) continue;
    std::vector<std::string> cols = SplitTabs(line);
    if (cols.size() < 2) continue;
    std::cout << cols[0] << "\t" << cols[1] << "\t" << EvaluateRow(cols[0], cols[1]) << "\n";
  }
  return 0;
}

// rilo-example-client: connects to a RiloDBx server, logs in, opens a table, prints its first
// records, seeks a key in an order and changes one field of the record found under a record
// lock. A starting point for programs that use the client library.
//
//   rilo-example-client [--host 127.0.0.1] [--port 2812] [--user NAME] [--limit 10]
//                       [--order TAG --seek KEY] [--set FIELD=VALUE] TABLE
//
// The password is read from the environment variable RILO_PASSWORD (a password on the command
// line would be visible to every user of the machine); the internal password, when the server
// has a setting of its own, from RILO_INTERNAL_PASSWORD.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/connection.h"
#include "client/table.h"

namespace {

using rilo::client::FieldValue;
using rilo::client::Table;
using rilo::client::WriteValue;

struct Args {
  std::string host = "127.0.0.1";
  int port = 2812;
  std::string user;
  int limit = 10;
  std::string order, seek, set, table;
  bool help = false;
};

void Usage(FILE* to) {
  std::fputs(
      "usage: rilo-example-client [--host ADDRESS] [--port N] [--user NAME] [--limit N]\n"
      "                           [--order TAG --seek KEY] [--set FIELD=VALUE] TABLE\n"
      "The password is taken from RILO_PASSWORD.\n",
      to);
}

bool ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view w = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string n;
    if (w == "--help" || w == "-h") {
      a->help = true;
    } else if (w == "--host") {
      if (!value(&a->host)) return false;
    } else if (w == "--port") {
      if (!value(&n)) return false;
      a->port = std::atoi(n.c_str());
    } else if (w == "--user") {
      if (!value(&a->user)) return false;
    } else if (w == "--limit") {
      if (!value(&n)) return false;
      a->limit = std::atoi(n.c_str());
    } else if (w == "--order") {
      if (!value(&a->order)) return false;
    } else if (w == "--seek") {
      if (!value(&a->seek)) return false;
    } else if (w == "--set") {
      if (!value(&a->set)) return false;
    } else if (!w.empty() && w[0] == '-') {
      return false;
    } else if (a->table.empty()) {
      a->table = std::string(w);
    } else {
      return false;
    }
  }
  return a->help || !a->table.empty();
}

// One record on one line: its number, its flags and every field that has a value to show.
void PrintRecord(const Table& t) {
  std::printf("%6u%s", t.recno(), t.deleted() ? " *" : "  ");
  for (size_t i = 0; i < t.fields().size(); ++i) {
    const auto& f = t.fields()[i];
    const FieldValue v = *t.Field(i);
    std::string shown;
    switch (f.type) {
      case 'M': case 'P': case 'W': case 'G':
        shown = v.HasMemo() ? "<memo>" : "";
        break;
      case 'C': case 'N': case 'F': case 'L': case 'D':
        shown = v.Text();
        break;
      default:
        if (auto n = v.Number()) shown = std::to_string(*n);
    }
    std::printf(" %s=%s", f.name.c_str(), shown.c_str());
  }
  std::printf("\n");
}

// The value of "--set" in the form the field's type takes.
WriteValue ValueFor(char type, const std::string& text) {
  switch (type) {
    case 'N': case 'F':
      return WriteValue::NumberText(text);
    case 'L':
      return WriteValue::Logical(!text.empty() && (text[0] == 'T' || text[0] == 't'));
    case 'D':
      return WriteValue::Date(text);
    case 'I': case 'B': case 'Y':
      return WriteValue::Number(std::strtod(text.c_str(), nullptr));
    default:
      return WriteValue::Text(text);
  }
}

int Fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "rilo-example-client: %s: %s\n", what, why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, &args)) {
    Usage(stderr);
    return 2;
  }
  if (args.help) {
    Usage(stdout);
    return 0;
  }

  rilo::client::Options options;
  options.host = args.host;
  options.port = args.port;
  if (const char* p = std::getenv("RILO_INTERNAL_PASSWORD")) options.internal_password = p;
  rilo::client::Connection c;
  if (!c.Connect(options)) return Fail("connect", c.error());
  std::printf("connected: %s\n", c.greeting().text.substr(0, c.greeting().text.find(';')).c_str());

  rilo::client::LoginRequest login;
  login.program = "rilo-example-client";
  login.user = args.user;
  if (const char* p = std::getenv("RILO_PASSWORD")) login.password = p;
  auto answer = c.Login(login);
  if (!answer) return Fail("login", c.error());
  if (rilo::client::IsErrorAnswer(*answer))
    return Fail("login", rilo::client::ParseErrorAnswer(*answer).message);
  std::printf("logged in\n");

  Table t(c);
  if (!t.Open(args.table)) return Fail("open", t.error().message);
  std::printf("table %s: %zu fields, %u records, %zu orders\n", args.table.c_str(),
              t.fields().size(), t.reccount(), t.orders().size());

  if (!t.GoTop()) return Fail("go top", t.error().message);
  for (int n = 0; n < args.limit && !t.eof(); ++n) {
    PrintRecord(t);
    if (!t.Skip()) return Fail("skip", t.error().message);
  }

  if (!args.order.empty() && !t.SetOrder(args.order)) return Fail("order", t.error().message);
  if (!args.seek.empty()) {
    if (!t.Seek(args.seek)) return Fail("seek", t.error().message);
    if (!t.found()) {
      std::printf("seek %s: not found\n", args.seek.c_str());
      return 3;
    }
    std::printf("seek %s: found record %u\n", args.seek.c_str(), t.recno());
    PrintRecord(t);
  }

  if (!args.set.empty()) {
    const size_t eq = args.set.find('=');
    if (eq == std::string::npos) return Fail("set", "expected FIELD=VALUE");
    const std::string field = args.set.substr(0, eq);
    const int index = t.FieldIndex(field);
    if (index < 0) return Fail("set", "no field " + field);
    if (t.eof()) return Fail("set", "no current record");
    if (!t.LockRecord()) return Fail("lock", t.error().message);
    const bool written =
        t.Update({{field, ValueFor(t.fields()[size_t(index)].type, args.set.substr(eq + 1))}});
    const std::string why = t.error().message;
    // The lock is given back whether the update went through or not.
    if (!t.UnlockRecord()) return Fail("unlock", t.error().message);
    if (!written) return Fail("update", why);
    std::printf("updated record %u\n", t.recno());
    PrintRecord(t);
  }

  if (!t.Close()) return Fail("close", t.error().message);
  std::printf("closed\n");
  return 0;
}

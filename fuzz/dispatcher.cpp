// Fuzz target: the whole request dispatcher on hostile request bodies, as a logged-in
// connection with a table open (a copy of the customers CDX fixture in a scratch data
// directory, own work areas). Every handler the server installs is reachable, except those
// that end or lock the whole process (stop, module reload, administration) or remove the
// table the inputs work on (drop). Answers go nowhere: the connection has no socket.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/traffic_codec.h"
#include "server/core/error_handler.h"
#include "server/core/hooks.h"
#include "server/core/net/dispatcher.h"
#include "server/core/options.h"
#include "server/core/shared_data.h"
#include "server/core/user_stru.h"
#include "server/server_parts.h"

namespace {

namespace fs = std::filesystem;
using namespace rilo::server;

USERSTRU* s_User = nullptr;
std::string s_Scratch;  // removed when the process ends

void RemoveScratch() {
  std::error_code ec;
  fs::remove_all(s_Scratch, ec);
}

// Runs one request body through the dispatcher as the connection thread would.
void Dispatch(std::string_view body) {
  USERSTRU* u = s_User;
  if (body.size() + 1 >= u->ulBufferLen)
    rilo::common::BufferResize(&u->pBuffer, &u->ulBufferLen, uint32_t(body.size() + 1));
  std::memcpy(u->pBuffer, body.data(), body.size());
  u->pBuffer[body.size()] = 0;
  u->ulRecvLen = uint32_t(body.size());
  u->bAnswerSent = 0;
  u->ulBytesSent = 0;
  (void)rilo_ParseCommand(u);
  u->bCloseConnection = 0;
  u->iHbError = 0;
}

void OpenTheTable() { Dispatch("O;customers_cdx;;TF;;;1;"); }

bool Setup() {
  rilo_InstallServerParts();
  rilo_InstallPlugins();
  rilo_InitCmdHandlers();
  ERRORSYS();
  char scratch[] = "/tmp/rilo_fuzz_dispatch_XXXXXX";
  if (mkdtemp(scratch) == nullptr) return false;
  const fs::path dir = scratch;
  s_Scratch = scratch;
  std::atexit(RemoveScratch);
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "logs");
  for (const char* ext : {".dbf", ".cdx", ".fpt"}) {
    fs::copy_file(fs::path(RILO_FIXTURE_DIR) / (std::string("customers_cdx") + ext),
                  dir / "data" / (std::string("customers_cdx") + ext));
    fs::permissions(dir / "data" / (std::string("customers_cdx") + ext),
                    fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
  }
  RILO_SETDIRBASE((dir / "logs").string() + "/");
  std::vector<OptionArg> options(kOptionCount);
  options[0] = (dir / "data").string();
  options[10] = true;  // NO_SAVE_WA: the connection's own work areas
  RILO_SETAPPOPTIONS(options);
  rilo_InitThreadSets();
  RILO_CREATEDATA(CreateDataArgs{});
  rilo_AllocUsers(rilo_UsersMax());
  s_User = rilo_InitUser(-1);
  if (s_User == nullptr) return false;
  rilo::common::BufferResize(&s_User->pBuffer, &s_User->ulBufferLen, rilo::common::kStdBufferLen);
  rilo::common::BufferResize(&s_User->pSendBuffer, &s_User->ulSndBufLen,
                             rilo::common::kStdBufferLen);
  Dispatch("J;3.0;fuzz;fuzz;;;;FFT1;");
  OpenTheTable();
  return s_User->uiAreasOpen == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Setup();
  if (!ready) __builtin_trap();
  if (size < 2 || size > 4096) return 0;
  switch (data[0]) {
    case 'X':  // stop
    case 'K':  // module reload
    case 'A':  // administration: accounts, users file, server and backup locks
    case 'D':  // drop: the table the inputs work on
      return 0;
    default:
      break;
  }
  Dispatch(std::string_view(reinterpret_cast<const char*>(data), size));
  // Whatever the input closed, the next one finds the table open again.
  if (s_User->uiAreasOpen == 0) OpenTheTable();
  return 0;
}

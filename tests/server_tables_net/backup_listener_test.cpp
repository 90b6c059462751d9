// The backup lock end to end with the listener running in this process: while a connection
// holds the lock (BACKUP_INFO on), a new client that is not local gets "-LCK:SRV_LOCKED" and is
// sent away, a local one is admitted; after the release both are admitted. The listener binds
// 127.0.0.2, so clients from 127.0.0.3 are not local.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "../server_net/server_fixture.h"
#include "client/connection.h"
#include "server/core/listener.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/server.h"
#include "server/core/stop_flag.h"
#include "server/core/user_stru.h"
#include "server/tables/backup_lock.h"

namespace rilo::testing {
namespace {

namespace fs = std::filesystem;
using namespace rilo::server;

// The record of the one logged-in connection from this address, or null.
USERSTRU* UserFrom(const char* address) {
  base::SpinLockGuard guard(rilo_UsersLock());
  for (int i = 0; i < rilo_UsersCapacity(); ++i) {
    USERSTRU* u = rilo_UserAt(i);
    if (u && u->iUserStru && u->szAddr && std::string(u->szAddr) == address) return u;
  }
  return nullptr;
}

TEST(BackupListener, RemoteClientsAreRefusedWhileTheBackupLockIsHeld) {
  char tmpl[] = "/tmp/rilo-backup-net-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  fs::create_directories(dir / "data");
  rilo_ResetOptions();
  rilo_ResetStop();
  AppOptions& o = rilo_OptionsForStart();
  o.data_path = (dir / "data").string();
  o.backup_info = true;
  o.users_max = 8;
  ASSERT_TRUE(RILO_SETDIRBASE((dir / "").string()));
  rilo_BackupReset();
  rilo_InstallBackupHooks();
  const int port = FreePortPair();
  ServerArgs args;
  args.port = port;
  args.addr = "127.0.0.2";
  auto server = std::async(std::launch::async, [&] { return RILO_SERVER(args); });

  client::Options local;
  local.host = "127.0.0.2";
  local.port = port;
  local.local_address = "127.0.0.2";
  local.timeout_ms = 5000;
  client::Options remote = local;
  remote.local_address = "127.0.0.3";
  client::Connection tool;
  bool up = false;
  for (int i = 0; i < 250 && !up; ++i) {
    up = tool.Connect(local);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << tool.error();
  auto login = tool.Login(client::LoginRequest{});
  ASSERT_TRUE(login && (*login)[0] == '+') << login.value_or("<none>");
  USERSTRU* owner = UserFrom("127.0.0.2");
  ASSERT_NE(owner, nullptr);

  // Taken in-process through the entry the administration request calls.
  ASSERT_EQ(rilo_BackupLock(owner, true, 1, 0), 1);
  EXPECT_EQ(rilo_ServerLocked(0), 1);
  {
    client::Connection refused;
    EXPECT_FALSE(refused.Connect(remote));
    EXPECT_NE(refused.error().find("-LCK:SRV_LOCKED"), std::string::npos) << refused.error();
  }
  {
    client::Connection admitted;
    EXPECT_TRUE(admitted.Connect(local)) << "local clients are not refused";
  }
  ASSERT_EQ(rilo_BackupLock(owner, false, 0, 0), 0);
  EXPECT_EQ(rilo_ServerLocked(0), 0);
  {
    client::Connection admitted;
    EXPECT_TRUE(admitted.Connect(remote)) << admitted.error();
  }
  tool.Close();
  rilo_RequestStop();
  EXPECT_TRUE(server.get());
  rilo_ResetStop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace rilo::testing

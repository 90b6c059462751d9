// The backup lock end to end with the listener and the table requests running in this process,
// the lock taken through the entry that the administration request calls. The listener binds
// 127.0.0.2, so clients from 127.0.0.2 are local and clients from 127.0.0.3 are not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "../server_net/server_fixture.h"
#include "client/connection.h"
#include "server/core/net/listener.h"
#include "server/core/options.h"
#include "server/core/server.h"
#include "server/core/shared_data.h"
#include "server/core/stop_flag.h"
#include "server/core/user_stru.h"
#include "server/tables/locks/backup_lock.h"
#include "server/tables/tables_plugin.h"

namespace rilo::testing {
namespace {

namespace fs = std::filesystem;
using namespace rilo::server;

class BackupListener : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rilo-backup-net-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "data");
    rilo_ResetOptions();
    rilo_ResetStop();
    AppOptions& o = rilo_OptionsForStart();
    o.data_path = (dir_ / "data").string();
    o.backup_info = true;
    o.users_max = 8;
    o.tables_max = 10;
    ASSERT_TRUE(RILO_SETDIRBASE((dir_ / "").string()));
    rilo_InstallTablesPlugins();
    rilo_InstallTableRequests();
    RILO_CREATEDATA(CreateDataArgs{});
    rilo_BackupReset();
    const int port = FreePortPair();
    ServerArgs args;
    args.port = port;
    args.addr = "127.0.0.2";
    server_ = std::async(std::launch::async, [args] { return RILO_SERVER(args); });
    local_.host = "127.0.0.2";
    local_.port = port;
    local_.local_address = "127.0.0.2";
    local_.timeout_ms = 5000;
    remote_ = local_;
    remote_.local_address = "127.0.0.3";
    tool_ = Login();
    ASSERT_NE(tool_, nullptr);
    owner_ = UserAtPort(tool_->local_port());
    ASSERT_NE(owner_, nullptr);
  }
  void TearDown() override {
    if (owner_) rilo_BackupLock(owner_, false, 0, 0);
    tool_.reset();
    rilo_RequestStop();
    if (server_.valid()) EXPECT_TRUE(server_.get());
    // The exit procedure's release, as the program runs it: later tests of this process (and
    // servers forked from it) start from empty arrays and an unattached table service.
    RILO_RELEASEDATA();
    rilo_ResetStop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A logged-in local client (the listener may still be starting).
  std::unique_ptr<client::Connection> Login() {
    auto c = std::make_unique<client::Connection>();
    bool up = false;
    for (int i = 0; i < 250 && !(up = c->Connect(local_)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!up) return nullptr;
    auto login = c->Login(client::LoginRequest{});
    if (!login || login->empty() || (*login)[0] != '+') return nullptr;
    return c;
  }
  // The connection record of the client whose own port this is.
  static USERSTRU* UserAtPort(int port) {
    base::SpinLockGuard guard(rilo_UsersLock());
    for (int i = 0; i < rilo_UsersCapacity(); ++i) {
      USERSTRU* u = rilo_UserAt(i);
      if (u && u->iUserStru && u->iPort == port) return u;
    }
    return nullptr;
  }

  fs::path dir_;
  std::future<bool> server_;
  client::Options local_, remote_;
  std::unique_ptr<client::Connection> tool_;
  USERSTRU* owner_ = nullptr;
};

TEST_F(BackupListener, RemoteClientsAreRefusedWhileTheBackupLockIsHeld) {
  ASSERT_EQ(rilo_BackupLock(owner_, true, 1, 0), 1);
  EXPECT_EQ(rilo_ServerLocked(0), 1);
  {
    client::Connection refused;
    EXPECT_FALSE(refused.Connect(remote_));
    EXPECT_NE(refused.error().find("-LCK:SRV_LOCKED"), std::string::npos) << refused.error();
  }
  {
    client::Connection admitted;
    EXPECT_TRUE(admitted.Connect(local_)) << "local clients are not refused";
  }
  ASSERT_EQ(rilo_BackupLock(owner_, false, 0, 0), 0);
  EXPECT_EQ(rilo_ServerLocked(0), 0);
  client::Connection admitted;
  EXPECT_TRUE(admitted.Connect(remote_)) << admitted.error();
}

// With BACKUP_INFO off the tool becomes the owner once no shared table holds a lock; meanwhile
// the others' opens answer "-LCK", their record locks "-004" and their file locks "-002",
// unless they paused.
TEST_F(BackupListener, TableRequestsOfOthersAreRefusedUntilTheyPause) {
  const fs::path fixture = fs::path(RILO_FIXTURE_DIR) / "customers_cdx.dbf";
  if (!fs::exists(fixture)) GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
  for (const char* ext : {".dbf", ".cdx", ".fpt"})
    fs::copy_file(fs::path(RILO_FIXTURE_DIR) / (std::string("customers_cdx") + ext),
                  dir_ / "data" / (std::string("customers_cdx") + ext));
  rilo_OptionsForStart().backup_info = false;
  auto other = Login();
  ASSERT_NE(other, nullptr);
  USERSTRU* other_user = UserAtPort(other->local_port());
  ASSERT_NE(other_user, nullptr);
  auto opened = other->Request("O;customers_cdx;;TF;;;1;").value_or("-");
  ASSERT_EQ(opened[0], '+') << opened;
  const std::string id = std::to_string(std::stoul(opened.substr(1)));
  ASSERT_EQ(other->Request("l;" + id + ";r;5;").value_or("-")[0], '+');
  EXPECT_EQ(rilo_BackupLock(owner_, true, 0, 0), 0) << "a shared table holds a record lock";
  EXPECT_EQ(rilo_BackupOwner(), -1);
  ASSERT_EQ(other->Request("k;" + id + ";f").value_or(""), "++++");
  ASSERT_EQ(rilo_BackupLock(owner_, true, 1, 0), 1);
  EXPECT_EQ(rilo_ServerLocked(0), 0) << "no server lock without BACKUP_INFO";
  EXPECT_EQ(other->Request("O;customers_cdx;B2;TF;;;2;").value_or(""), "-LCK");
  EXPECT_EQ(other->Request("l;" + id + ";r;5;").value_or(""), "-004");
  EXPECT_EQ(other->Request("l;" + id + ";f;").value_or(""), "-002");
  ASSERT_TRUE(rilo_BackupPause(other_user, 'T'));  // what "locks" with "T" does
  EXPECT_EQ(other->Request("l;" + id + ";r;5;").value_or("-")[0], '+');
  EXPECT_EQ(other->Request("O;customers_cdx;B2;TF;;;2;").value_or("-")[0], '+');
  ASSERT_TRUE(rilo_BackupPause(other_user, 'F'));
  ASSERT_EQ(rilo_BackupLock(owner_, false, 0, 0), 0);
  EXPECT_EQ(rilo_BackupOwner(), -1);
}

}  // namespace
}  // namespace rilo::testing

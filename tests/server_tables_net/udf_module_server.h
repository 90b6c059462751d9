// A server whose program directory holds a user-function module: the test gives the module's
// source, the server process writes it as "riloudf.hrb" into its program directory (the test's
// temporary directory) and starts as the shipped program does.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "server/core/startup.h"
#include "server/server_parts.h"
#include "table_server.h"

namespace rilo::testing {

// The module source the next server starts with (copied into the forked server process).
inline std::string& ModuleSourceForNextServer() {
  static std::string source;
  return source;
}

inline std::filesystem::path ModulePath(const TableServer& server) {
  return server.dir() / "riloudf.hrb";
}

inline int ServerWithModule(const std::string& ini) {
  const std::filesystem::path dir = std::filesystem::path(ini).parent_path();
  std::ofstream(dir / "riloudf.hrb", std::ios::binary) << ModuleSourceForNextServer();
  server::rilo_SetProgramDir(dir.string());
  server::rilo_InstallServerParts();
  std::string program = "rilodb-console", word = "config", path = ini;
  char* argv[] = {program.data(), word.data(), path.data(), nullptr};
  return server::rilo_Run(3, argv, server::Build::kConsole);
}

// A server in the given mode with ALLOW_UDF on and the module given.
class ModuleServer : public TableServer {
 public:
  ModuleServer(std::map<std::string, std::string> ini, const std::vector<std::string>& tables,
               const std::string& module)
      : TableServer(WithUdf(std::move(ini), module), tables, &ServerWithModule) {}

 private:
  static std::map<std::string, std::string> WithUdf(std::map<std::string, std::string> ini,
                                                    const std::string& module) {
    ModuleSourceForNextServer() = module;
    ini.emplace("ALLOW_UDF", "1");
    return ini;
  }
};

// The main log of a server.
inline std::string MainLog(const TableServer& server) {
  std::ifstream in(server.dir() / "logs" / "rilodbx.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace rilo::testing

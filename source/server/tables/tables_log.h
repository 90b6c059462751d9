// Log lines of the table service. Lines go to a sink that the server installs at start-up (the
// connection logs and the main log); without one they are dropped. Format outside every lock.
// Layer: server tables.
#pragma once

#include <functional>
#include <string_view>

namespace rilo::server {

// slot: the connection's slot number (iUserStru), or 0 for the main log.
using TablesLogSink = std::function<void(int slot, std::string_view line)>;
void rilo_SetTablesLogSink(TablesLogSink sink);

void rilo_TablesLog(int slot, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

}  // namespace rilo::server

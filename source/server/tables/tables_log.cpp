/*
 * Formats a log line on the caller's stack, then hands it to the installed sink under a mutex, so
 * replacing the sink waits for a running call.
 */
#include "server/tables/tables_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace rilo::server {

namespace {
std::mutex g_sink_mutex;
TablesLogSink& Sink() {
  static TablesLogSink sink;
  return sink;
}
}  // namespace

void rilo_SetTablesLogSink(TablesLogSink sink) {
  std::lock_guard<std::mutex> guard(g_sink_mutex);
  Sink() = std::move(sink);
}

void rilo_TablesLog(int slot, const char* fmt, ...) noexcept {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the untruncated length: 2000 here means 1023 characters were kept.
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  try {
    std::lock_guard<std::mutex> guard(g_sink_mutex);
    if (Sink()) Sink()(slot, std::string_view(line, len));
  } catch (...) {
  }
}

}  // namespace rilo::server

/*
 * Counts failed logins per address text and turns the count into a wait that doubles from the
 * configured base. rilo_NoteLoginFailure only computes the wait and rilo_LoginDelay sleeps it, so
 * the mutex is free in between; rilo_NoteLoginSuccess erases the entry.
 */
#include "server/core/net/login_delay.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "server/core/options.h"
#include "server/core/stop_flag.h"

namespace rilo::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kForgetAfter = std::chrono::minutes(15);
// Addresses remembered at most; past it the failures of quiet addresses are dropped first.
constexpr size_t kMaxAddresses = 4096;

struct Failures {
  int count = 0;
  Clock::time_point last;
};

std::mutex s_Lock;
std::unordered_map<std::string, Failures> s_Failures;  // guarded by s_Lock

// The caller holds s_Lock and calls this with a full table. If no entry has gone quiet, the one
// with the oldest failure goes, so there is room for one more.
void DropQuiet(Clock::time_point now) {
  for (auto it = s_Failures.begin(); it != s_Failures.end();)
    it = now - it->second.last > kForgetAfter ? s_Failures.erase(it) : std::next(it);
  if (s_Failures.size() < kMaxAddresses) return;
  auto oldest = s_Failures.begin();
  for (auto it = s_Failures.begin(); it != s_Failures.end(); ++it)
    if (it->second.last < oldest->second.last) oldest = it;
  s_Failures.erase(oldest);
}

}  // namespace

int rilo_NoteLoginFailure(std::string_view address) {
  const int base = rilo_Options().login_fail_delay_ms;
  if (base <= 0) return 0;
  const Clock::time_point now = Clock::now();
  int count;
  {
    std::lock_guard<std::mutex> guard(s_Lock);
    auto it = s_Failures.find(std::string(address));
    if (it == s_Failures.end()) {
      if (s_Failures.size() >= kMaxAddresses) DropQuiet(now);
      it = s_Failures.emplace(std::string(address), Failures{}).first;
    } else if (now - it->second.last > kForgetAfter) {
      it->second.count = 0;
    }
    count = ++it->second.count;
    it->second.last = now;
  }
  long long delay = base;
  // With a base of 500 the first failure costs 500 ms, the third 2000, and the sixth would reach
  // 16000 and is cut to 10000. Stopping at the cap also keeps a large count from overflowing.
  for (int i = 1; i < count && delay < kMaxLoginDelayMs; ++i) delay *= 2;
  return static_cast<int>(delay < kMaxLoginDelayMs ? delay : kMaxLoginDelayMs);
}

void rilo_NoteLoginSuccess(std::string_view address) {
  std::lock_guard<std::mutex> guard(s_Lock);
  s_Failures.erase(std::string(address));
}

void rilo_LoginDelay(int ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (!rilo_StopRequested() && Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // Short slices let a server stop end the wait within about 50 ms.
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
  }
}

}  // namespace rilo::server

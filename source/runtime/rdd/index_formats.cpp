/*
 * Keeps index formats by exact, case-sensitive name under one mutex, replacing an entry in place
 * when its name is registered again.
 */
#include <mutex>
#include <deque>

#include "runtime/rdd/order_bag.h"

namespace rilo::runtime::rdd {
namespace {

std::mutex& FormatsMutex() {
  static std::mutex mu;
  return mu;
}
std::deque<IndexFormat>& Formats() {
  // A deque leaves its elements in place on push_back, so pointers from FindIndexFormat stay
  // valid.
  static std::deque<IndexFormat> v;
  return v;
}

}  // namespace

void RegisterIndexFormat(const IndexFormat& format) {
  std::lock_guard<std::mutex> g(FormatsMutex());
  for (auto& f : Formats()) {
    if (f.name == format.name) {
      f = format;
      return;
    }
  }
  Formats().push_back(format);
}

const IndexFormat* FindIndexFormat(std::string_view name) {
  std::lock_guard<std::mutex> g(FormatsMutex());
  for (auto& f : Formats())
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace rilo::runtime::rdd

/*
 * Keeps one rules pointer per thread; each scope saves the previous pointer and restores it, so
 * scopes must nest.
 */
#include "runtime/rdd/write_rules.h"

namespace rilo::runtime::rdd {

namespace {
thread_local WriteRules* t_rules = nullptr;
}  // namespace

WriteRules* ThreadWriteRules() noexcept { return t_rules; }

WriteRulesScope::WriteRulesScope(WriteRules* rules) noexcept : saved_(t_rules) { t_rules = rules; }

WriteRulesScope::~WriteRulesScope() { t_rules = saved_; }

}  // namespace rilo::runtime::rdd

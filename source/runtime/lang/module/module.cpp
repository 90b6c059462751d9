// The public side of modules: compiling, the names a module defines, installing it in the
// function table, and calls into it.
#include "runtime/lang/module.h"

#include <mutex>
#include <shared_mutex>

#include "runtime/lang/error.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/module/module_code.h"
#include "runtime/lang/module/module_compiler.h"
#include "runtime/lang/names.h"

namespace rilo::runtime {

namespace {

std::shared_mutex g_installed_lock;
ModulePtr g_installed;                      // guarded by g_installed_lock
std::vector<std::string> g_registered;      // names registered for g_installed

// BASE/1001, as a call of an undefined function raises; the handler's substitute is the result.
Value NoSuchFunction(std::string_view name, const Value* args, uint32_t argc) {
  Value list = Value::NewArray();
  for (uint32_t i = 0; i < argc; ++i) list.Array().Append(args[i]);
  return RaiseForSubstitute(
      MakeError(kEgNoFunc, 1001, "BASE", name, kErrCanSubstitute, std::move(list)));
}

// The function table's entry for a public module function: the installed module at the time
// of the call runs it, held for the length of the call.
Value InstalledThunk(CallArgs args) {
  ModulePtr m = InstalledModule();
  const detail::ModuleFunction* fn = m ? m->Find(args.entry()->name) : nullptr;
  if (!fn || fn->is_static) return NoSuchFunction(args.entry()->name, args.data(), args.size());
  return detail::RunModuleFunction(*fn, args.data(), args.size(), args.data());
}

}  // namespace

namespace detail {

// The module's own entries (calls inside the module, STATIC functions included): the
// function is bound at compile time and lives as long as the code calling it.
Value ModuleEntryThunk(CallArgs args) {
  const auto* fn = static_cast<const ModuleFunction*>(args.entry()->data.load(std::memory_order_relaxed));
  return RunModuleFunction(*fn, args.data(), args.size(), args.data());
}

}  // namespace detail

Module::Module(ExprPtr code) : code_(std::move(code)) {}
Module::~Module() = default;

const detail::ModuleCodeImpl& Module::code() const noexcept {
  return static_cast<const detail::ModuleCodeImpl&>(*code_->module_code);
}

const detail::ModuleFunction* Module::Find(std::string_view name) const {
  const auto& by_name = code().by_name;
  auto it = by_name.find(UpperAscii(name));
  return it == by_name.end() ? nullptr : it->second;
}

std::string FormatDiagnostic(const ModuleDiagnostic& d) {
  return d.file + "(" + std::to_string(d.line) + ":" + std::to_string(d.column) + "): " + d.message;
}

ModulePtr CompileModule(std::string_view source, std::string_view file_name,
                        std::vector<ModuleDiagnostic>* diagnostics) {
  if (LooksLikeForeignBinaryModule(source)) {
    if (diagnostics)
      diagnostics->push_back({std::string(file_name), 1, 1,
                              "binary module of another runtime, not loadable (a source module is expected)"});
    return ModulePtr();
  }
  ExprPtr code = detail::CompileModuleCode(source, file_name, diagnostics);
  if (!code) return ModulePtr();
  return ModulePtr::Adopt(new Module(std::move(code)));
}

bool LooksLikeForeignBinaryModule(std::string_view bytes) {
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0xC0 && bytes.substr(1, 3) == "HRB";
}

std::vector<std::string> ModuleFunctionNames(const Module& module) {
  std::vector<std::string> names;
  for (const detail::ModuleFunction& fn : module.code().functions)
    if (!fn.is_static) names.push_back(fn.name);
  return names;
}

bool ModuleHasFunction(const Module& module, std::string_view name) {
  const detail::ModuleFunction* fn = module.Find(name);
  return fn && !fn->is_static;
}

std::string_view ModuleFileName(const Module& module) { return module.code().file; }

void InstallModule(ModulePtr module) {
  FunctionTable& table = FunctionTable::Global();
  std::vector<std::string> names;
  if (module) {
    for (const std::string& name : ModuleFunctionNames(*module)) {
      // The program's own functions keep their definition.
      const FunctionEntry* e = table.Find(name);
      if (e && !(e->flags.load(std::memory_order_relaxed) & kFnModule)) continue;
      names.push_back(name);
    }
  }
  ModulePtr old;
  {
    std::unique_lock lock(g_installed_lock);
    old = std::move(g_installed);
    g_installed = module;
    for (const std::string& name : names) table.Register(name, &InstalledThunk, kFnModule);
    for (const std::string& name : g_registered) {
      bool kept = false;
      for (const std::string& n : names) kept = kept || n == name;
      if (!kept) table.Unregister(name);
    }
    g_registered = std::move(names);
  }
  // `old` is released here, after the lock; calls running in it hold their own reference.
}

void UninstallModule() { InstallModule(ModulePtr()); }

ModulePtr InstalledModule() {
  std::shared_lock lock(g_installed_lock);
  return g_installed;
}

Value CallModuleFunction(const Module& module, std::string_view name, const Value* args,
                         uint32_t argc) {
  const detail::ModuleFunction* fn = module.Find(name);
  if (!fn || fn->is_static) return NoSuchFunction(UpperAscii(name), args, argc);
  ModulePtr hold = ModulePtr::Share(const_cast<Module*>(&module));
  return detail::RunModuleFunction(*fn, args, argc);
}

}  // namespace rilo::runtime

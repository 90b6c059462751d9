/*
 * Runs a user function as a background task in a detached thread, under a connection record
 * created for it. rilo_StartUdfTask works in the requester's thread: it checks the function and
 * its arguments, fills the new record with settings taken from the requester's, and passes both on
 * in a TaskStart. From then on rilo_TaskThread owns them: it binds the record to its thread, runs
 * the function and closes the record. pTask points at the TaskStart only while that object lives,
 * so both ends clear it.
 */
#include "server/functions/udf_tasks.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/rdd/area_table.h"
#include "runtime/rdd/db_functions.h"
#include "server/core/error_handler.h"
#include "server/core/helpers.h"
#include "server/core/logs.h"
#include "server/core/net/answer.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"

namespace rilo::server {

namespace {

using runtime::Value;

constexpr std::string_view kAnsTaskStarted = "+321";
constexpr size_t kTaskExeName = 20;

// What a task owns from its start on.
struct TaskStart {
  USERSTRU* task = nullptr;
  std::string function;
  std::vector<Value> args;
};

void rilo_TaskThread(std::unique_ptr<TaskStart> start) {
  USERSTRU* task = start->task;
  const char* name = start->function.c_str();
  // The record was made in the requester's thread, so its thread identity can only be filled in
  // here. Once it is set as this thread's record, functions that ask rilo_GetUStru, such as
  // RILO_VARSET, act for the task and not for the requester.
  task->ulThreadID = rilo_ThreadId();
  task->hThread = pthread_self();
  ERRORSYS();
  rilo_InitThreadSets();
  task->llLastAct = base::MilliSec();
  rilo_SetUStru(task);
  // Looked up again: a reload may have taken the function away since the start.
  if (const runtime::FunctionEntry* entry = rilo_FindUdfFunction(start->function)) {
    if (rilo_DebugLevel() > 10) rilo_WriteLog(-1, "INFO: task %s() started ..", name);
    task->bUdfRunning = 1;
    if (task->szDriver[0]) runtime::rdd::SetDefaultDriver(task->szDriver);
    UdfTarget target;
    target.entry = entry;
    Value result;
    (void)rilo_RunUdf(task, target, start->args, &result);
    // The outcome is read from the record, not from the call's result. An error is logged at every
    // debug level, a success only above level 1.
    if (task->iHbError) {
      rilo_WriteLog(-1, "ERROR task %s() ended with ERROR: %s", name,
                    task->szHbError ? task->szHbError : "??");
    } else if (rilo_DebugLevel() > 1) {
      rilo_WriteLog(-1, "INFO: task %s() SUCCESSFUL", name);
    }
    task->bUdfRunning = 0;
  }
  start->args.clear();
  // The TaskStart dies when this function returns, so the record must stop pointing at it first.
  task->pTask = nullptr;
  rilo_SetUStru(nullptr);
  rilo_CloseUser(task);
  (void)runtime::rdd::AreaTable::ForThread().CloseAll();
}

}  // namespace

void rilo_StartUdfTask(USERSTRU* user, const UdfRequest& req) {
  auto start = std::make_unique<TaskStart>();
  if (!rilo_FindUdfFunction(req.function) || !rilo_UdfArguments(req.parameters, &start->args)) {
    rilo_SendAnswer(user, kAnsBadParams);
    return;
  }
  user->bUdfOption = req.exclusive ? 1 : 0;
  USERSTRU* task = rilo_InitUser(-1);
  if (task == nullptr) {
    rilo_SendAnswer(user, kAnsAccess);
    return;
  }
  task->cdpage = user->cdpage;
  task->uiDriver = user->uiDriver;
  std::snprintf(task->szDriver, sizeof task->szDriver, "%s", user->szDriver);
  // The precision keeps the read within the name's own length, so the name needs no terminating
  // zero.
  std::snprintf(task->szExename, sizeof task->szExename, "%.*s",
                static_cast<int>(std::min(req.function.size(), kTaskExeName)), req.function.data());
  std::snprintf(task->szLastCmd, sizeof task->szLastCmd, "%.*s",
                static_cast<int>(std::min(req.function.size(), sizeof task->szLastCmd - 1)),
                req.function.data());
  start->task = task;
  start->function.assign(req.function);
  task->pTask = start.get();
  std::lock_guard<std::recursive_mutex> own(*user->critSect);
  // The log line below needs the name after start has been moved into the thread.
  const std::string function = start->function;
  bool started = false;
  try {
    std::thread(rilo_TaskThread, std::move(start)).detach();
    started = true;
  } catch (const std::system_error&) {
  }
  if (!started) {
    // No thread took the record over, so it has to be closed here or its slot would stay occupied.
    task->pTask = nullptr;
    rilo_CloseUser(task);
    rilo_SendAnswer(user, kAnsNotNow);
    return;
  }
  if (rilo_DebugLevel() > 0) {
    rilo_WriteUserLog(
        user, -1, "INFO: rilo_Udf threadstart with task %s() from %s:%d  connect-ID %d",
        function.c_str(), user->szAddr ? user->szAddr : "", user->iPort, user->iUserStru);
  }
  rilo_SendAnswer(user, kAnsTaskStarted);
}

}  // namespace rilo::server

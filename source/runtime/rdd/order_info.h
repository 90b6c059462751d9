// Order information: the DBOI codes of dbOrderInfo()/ordInfo() on a work area, and the order
// moves behind them (key counts and positions under SET DELETED and the filter, going to a key
// position, skipping to the next unique key, scopes, the run-time direction).  The ORD*
// functions and the table service's order requests both ask through OrderInfo.
//
// Where the drivers differ the rule is chosen by the table's index format: CDX counts and
// places keys within the filter, NTX and NSX within the scopes only.
// Threads: the thread that holds the work area.  Layer: rdd.
#pragma once

#include <cstddef>

#include "runtime/item/value.h"
#include "runtime/rdd/db_error.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::rdd {

// DBOI_ codes.
enum OrderInfoCode : int {
  kDboiCondition = 1,
  kDboiExpression = 2,
  kDboiPosition = 3,
  kDboiRecNo = 4,
  kDboiName = 5,
  kDboiNumber = 6,
  kDboiBagName = 7,
  kDboiBagExt = 8,
  kDboiOrderCount = 9,
  kDboiFileHandle = 10,
  kDboiIsCond = 11,
  kDboiIsDesc = 12,
  kDboiUnique = 13,
  kDboiFullPath = 20,
  kDboiKeyType = 24,
  kDboiKeySize = 25,
  kDboiKeyCount = 26,
  kDboiSetCodeBlock = 27,
  kDboiKeyDec = 28,
  kDboiHpLocking = 29,
  kDboiLockOffset = 35,
  kDboiKeyAdd = 36,
  kDboiKeyDelete = 37,
  kDboiKeyVal = 38,
  kDboiScopeTop = 39,
  kDboiScopeBottom = 40,
  kDboiScopeTopClear = 41,
  kDboiScopeBottomClear = 42,
  kDboiCustom = 45,
  kDboiSkipUnique = 46,
  kDboiKeysIncluded = 50,
  kDboiKeyNoRaw = 51,
  kDboiKeyCountRaw = 52,
  kDboiOptLevel = 53,
  kDboiStrictRead = 60,
  kDboiOptimize = 61,
  kDboiAutoOpen = 62,
  kDboiAutoOrder = 63,
  kDboiAutoShare = 64,
  kDboiSkipEval = 100,
  kDboiSkipEvalBack = 101,
  kDboiSkipRegex = 102,
  kDboiSkipRegexBack = 103,
  kDboiSkipWild = 104,
  kDboiSkipWildBack = 105,
  kDboiScopeEval = 106,
  kDboiFindRec = 107,
  kDboiFindRecCont = 108,
  kDboiScopeSet = 109,
  kDboiScopeClear = 110,
  kDboiBagCount = 111,
  kDboiBagNumber = 112,
  kDboiBagOrder = 113,
  kDboiIsMultiTag = 114,
  kDboiIsSortRecNo = 115,
  kDboiLargeFile = 116,
  kDboiTemplate = 117,
  kDboiMultiKey = 118,
  kDboiChgOnly = 119,
  kDboiPartial = 120,
  kDboiShared = 121,
  kDboiIsReadOnly = 122,
  kDboiReadLock = 123,
  kDboiWriteLock = 124,
  kDboiUpdateCounter = 125,
  kDboiEvalStep = 126,
  kDboiIsReindex = 127,
  kDboiIBagName = 128,
  kDboiITagName = 129,
  kDboiRelKeyPos = 130,
  kDboiUseCurrent = 131,
  kDboiIndexType = 132,
  kDboiResetPos = 133,
  kDboiIndexPageSize = 134,
};

// An order number that names no order (a name or number the caller could not find).
inline constexpr size_t kNoSuchOrder = static_cast<size_t>(-1);

// Asks, or with new_value sets, the order information `code` of order n (1-based; 0 = the
// controlling order).  *result gets the answer: NIL for a code without an answer; without such
// an order the natural order's (key count and position: the record count and number); for the
// codes that set a flag or a scope, the value before the change; a logical for the steps that
// move (true: done).  A failed driver step is returned.
DbStatus OrderInfo(WorkArea& wa, size_t n, int code, const Value* new_value, Value* result);

}  // namespace rilo::runtime::rdd

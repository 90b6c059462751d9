// The functions that user functions and client expressions call on the server for search,
// evaluation, totals and joins: MIXKEY, RILO_FTS, RILO_DBEVAL, RILO_DBLOCATE, RILO_DBCONTINUE,
// RILO_DBTOTAL and RILO_DBJOIN. They act on the calling thread's current work area and, where
// they need it (expressions, locks, rights, aliases, logs), on the connection of the thread's
// connection slot. Conditions and expressions come as code blocks or as texts, which are
// compiled for the connection (aliases rewritten, client context). Failures answer .F. or 0
// and leave lines in the connection's log; runtime errors inside blocks are stored in the
// connection by the error handler.
//
//   MIXKEY(cText, nDigits, nLen)       a key of nLen characters: the digits of the text (leading
//                                      zeros and blanks dropped) right-aligned in the first
//                                      nDigits positions ("0" when none), then its other
//                                      characters; both numbers cut to 16
//   RILO_FTS(cText, [lNoCase], [lNoMemo])  .T. when the raw record (or, unless lNoMemo, one of
//                                      its memo fields) holds cText; without cText the raw
//                                      record; .F. at the end of the table
//   RILO_DBEVAL(xBlock, [xFor], [xWhile], [nNext], [nRecord], [lRest], [lResult], [lLocks],
//               [lDesc], [lFlag], [cJoin])  rilo_dbEval's result(s), .F. on failure
//   RILO_DBLOCATE([xFor], [xWhile], [nNext], [nRecord], [lRest])  the record found, 0 when none
//                                      (filter ignored, deleted records included; xFor and
//                                      xWhile may also be {block, text})
//   RILO_DBCONTINUE()                  the next record found, 0 when none
//   RILO_DBTOTAL(cFile, xKey, aFields, [xFor], [xWhile], ...)  __DBTOTAL into cFile mapped
//                                      under the data directory; .F. on failure, for a name
//                                      outside it, without the data-write right and while
//                                      another connection holds the backup lock
//   RILO_DBJOIN(cArea1, cArea2, aExprs, [cFor])  appends to the current work area one record per
//                                      pair of records of the two areas (named by alias) for
//                                      which cFor holds, field j from aExprs[j]; .T. when done
// Threads: the calling connection's or task's thread. Layer: server functions.
#pragma once

namespace rilo::server {

void rilo_RegisterDataFunctions();

}  // namespace rilo::server

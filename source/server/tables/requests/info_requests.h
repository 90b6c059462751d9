// The information requests: dbinfo "b" (a work-area request about the connection's table) and
// rddinfo "Y" (a connection request naming a driver, about driver-wide and connection-wide
// switches). Only the codes listed here are served.
//
// dbinfo, text after the area id: code ";" [value ";" [value ";"]]
//   8  DBI_GETLOCKARRAY  "+" count ";" then each record number ";" in ascending order: this
//                        connection's locks (its lock list of a lent table, the driver's locks
//                        of its own work area)
//   31 DBI_LOCKCOUNT     "+" count ";"
//   131, 140, 141        password, encrypt, decrypt: the value is the password as upper-case hex
//                        of Blowfish blocks under the connection key. "-002" for a table with a
//                        memo file, for encrypting an encrypted or decrypting a plain table, for
//                        a missing value and when the driver refuses (this runtime has no table
//                        encryption); "-001" when the value deciphers to nothing.
//   132 DBI_ISENCRYPTED  "++++" encrypted, "-001" not
//   138 DBI_TRIGGER      ".T"/".F" switch the table's trigger on or off, a name installs that
//                        function; "++++", or "-004" (TRIGGER setting in force, empty value,
//                        unknown name)
//   146 DBI_LOCKTEST     "+" number ";", "-001" when the driver refuses
//   148 DBI_TRANSREC     "-004": the runtime's transfers have no target flag to set
//   202 DBS_BLOB_LEN     value: field number; "+" stored length ";" of a memo field, else "-004"
//   1003, 1004           DBS_COUNTER / DBS_STEP of a field; "-004" when the driver gives none
//   1005                 order check (the server's own): "+" count ";" then per order that
//                        disagrees with the table bag ";" tag ";" keys ";" records ";" T|F ";"
//                        (F: its pages are out of key order); see order_faults.h
//   other codes "-004"; no ";" at all "-003"; no current work area "-002".
// rddinfo, text after "Y;": driver ";" code ";" [value ";"]
//   switches answer "+T;"/"+F;" and numbers "+" number ";", the value before the change; a
//   logical value is taken only from a one-character field ("T" true), a number from a non-empty
//   one. Codes: 19 TRIGGER ("+" and the setting's text), 20 AUTOLOCK (uiFlags bit 0),
//   21 STRUCTORD, 24 OPTIMIZE, 25 FORCEOPT, 26 AUTOPEN, 27 AUTORDER (the thread's SETs),
//   29 MULTITAG, 110 debug level (server-wide), 111 iLockTimeOut, 113 bDbEvalAllowed,
//   114 ulDbEvalTimeout (values below 10 become 10). "-002" malformed, "-001" unknown driver,
//   "-003" other codes.
// A password is never logged: its hex is overwritten in the request buffer once read, and the
// deciphered text is wiped before it is released.
// Threads: the connection's own thread. Layer: server tables.
#pragma once

#include "server/core/user_stru.h"

namespace rilo::server {

void rilo_DbInfo(USERSTRU* user, char* text);
void rilo_RddInfo(USERSTRU* user, char* text);

}  // namespace rilo::server

// The sum request "j" and the group request "h": the server scans a table in an order of the
// client's choice, within optional scope keys and under an optional filter, and answers only
// the totals.
//
//   j;<area id>;<tag>;<columns>;<filter>;<scope part>
//   h;<area id>;<tag>;<group>;<columns>;<filter>;<scope part>
//
// tag: one of the connection's orders of the table, empty for natural order; it stays the
// connection's current order after the request (none when the connection has no such order).
// columns: entries separated by ",": "#" counts records, a field name adds up the field, any
// other entry is a numeric expression (client compile context: refused functions do not exist
// for it). group: a field name or an expression. filter: a logical expression or empty.
// scope part (binary, read by its length bytes so that key bytes may hold ";"): byte 0 "A" for
// SET DELETED on (left so on the thread afterwards), byte 1 unused, byte 2 the top key length,
// the top key, one byte with the bottom key length, the bottom key.
//
// Answers:
//   j  "+" the totals in column order separated by ",", then ";"
//   h  "+" groups ";" columns ";" type letter ";", per group its value and "," total per
//      column then ";", and a final ";" (groups in the order first met)
//   "-002" malformed request, no current work area, scope keys without a current order or not
//          convertible to its key type; h also without a usable column or group
//   "-004" with the stored error text when compiling or evaluating raised a runtime error, or
//          when the filter of j does not yield a logical value
// Totals with decimals are written with exactly the column's decimals; integer totals and
// counts are 32-bit and wrap. A request's filter and scope keys live only for the request: a
// lent work area leaves without them, an own work area gets the connection's own back.
// Threads: the connection's own thread, holding the work area. Layer: server tables.
#pragma once

#include "server/core/user_stru.h"

namespace rilo::server {

// Request "j".
void rilo_Sum(USERSTRU* user, char* text);
// Request "h".
void rilo_Group(USERSTRU* user, char* text);

}  // namespace rilo::server

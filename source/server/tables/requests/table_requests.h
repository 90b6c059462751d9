// The open ("O"), close ("C"), close-all ("L") and drop ("D") requests, and rilo_CloseArea,
// the one way a connection's work area ends.
// Open answer: "+" area id ";" driver flag (1 for NTX drivers) ";" table information, the last
// update as a day number ";", the field count ";", per field name;type;length;decimals;, the
// order list, then the encoded current record.
// Drop answers: "+T;0;" dropped, "+F;0;" the driver failed, "+F;1;" in use, "+F;2;" no such
// file, "-002" a bad request.
// Threads: the connection's own thread; registry steps inside the tables section.
// Layer: server tables.
#pragma once

#include <string_view>

#include "server/core/user_stru.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

void rilo_OpenTable(USERSTRU* user, char* text);
void rilo_CloseT(USERSTRU* user, char* text);
void rilo_CloseAll(USERSTRU* user, char* text);
void rilo_Drop(USERSTRU* user, char* text);

// Closes one area of the connection: 1 done, 0 failed.
int rilo_CloseArea(USERSTRU* user, AREASTRU* area);
// Closes every area of the connection (management, end of the connection).
void rilo_CloseAll4Us(USERSTRU* user);

// The text of a work-area request as received: from text to the end of the request.
std::string_view rilo_RequestText(const USERSTRU* user, const char* text) noexcept;

}  // namespace rilo::server

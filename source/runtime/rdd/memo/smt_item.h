// Values other than strings in SMT memo files: one item each, whose first byte is also the
// type word of the field's reference.
//
//   FIRST BYTE | MEANING | FOLLOWING BYTES
//            0 | NIL     | none
//            1 | string  | uint16 length, bytes (inside arrays; a memo string itself is raw)
//            2 | integer | int32
//            3 | double  | width byte (whole width: digits, point and decimals), decimals
//              |         | byte, LE double
//            4 | date    | uint32 Julian day
//            5 | logical | 1 byte, non-zero = true
//            6 | array   | uint16 element count, then the elements
// Integers outside int32 are stored as doubles.
//
// Owns: nothing.  Threads: any.  Layer: rdd drivers.
#pragma once

#include <string>
#include <string_view>

#include "runtime/item/value.h"

namespace rilo::runtime::rdd::memo {

// Appends v as an item to out; false for a value no item holds (blocks, objects, hashes,
// strings inside arrays longer than 65535 bytes, arrays nested too deep or of more than 65535
// elements).
bool EncodeSmtItem(const Value& v, std::string* out);

// Reads the item at the start of bytes; false when the bytes end inside it.  An unknown first
// byte reads as NIL.
bool DecodeSmtItem(std::string_view bytes, Value* out);

}  // namespace rilo::runtime::rdd::memo

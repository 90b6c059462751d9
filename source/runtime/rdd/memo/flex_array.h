// Arrays in memo fields of FlexFile FPT files (block type 1002): the block data is the array's
// uint16 element count, then each element as a tag byte and its payload.
//
//   TAG       | PAYLOAD                                   | WRITTEN FOR
//   0x00      | none                                      | NIL and values no tag holds
//   0x01/0x02 | unsigned / signed byte                    | (read only)
//   0x03/0x04 | int16 / uint16                            | (read only)
//   0x05      | int32                                     | (read only)
//   0x07      | uint16 length, bytes                      | strings of 1 to 65535 bytes
//   0x09      | LE double                                 | (read only)
//   0x0A/0x0E | uint32 Julian day                         | dates and timestamps (0x0E)
//   0x0B      | logical byte                              | (read only)
//   0x0C      | uint16 element count, the elements        | arrays
//   0x0F      | width byte, decimals byte, LE double      | doubles, integers beyond int32
//   0x11/0x12 | unsigned / signed byte, width byte        | integers fitting int8 (0x12)
//   0x13/0x14 | int16 / uint16, width byte                | integers fitting int16 (0x13)
//   0x15      | int32, width byte                         | integers fitting int32
//   0x18      | none                                      | the empty string
//   0x19/0x1A | none                                      | true / false
//   0x1B      | 10-byte long double                       | (read only, as 0)
//   0x1C-0x21 | byte, signed byte, int16, uint16, int32, uint32; width and decimals bytes | (read only)
//
// Owns: nothing.  Threads: any.  Layer: rdd drivers.
#pragma once

#include <string>
#include <string_view>

#include "runtime/item/value.h"

namespace rilo::runtime::rdd::memo {

// The block data of an array; false when it nests too deep or an array or string is longer
// than 65535.
bool EncodeFlexArray(const Value& array, std::string* out);

// Reads block data back into an array; false when the bytes end inside an element or hold an
// unknown tag.
bool DecodeFlexArray(std::string_view bytes, Value* out);

}  // namespace rilo::runtime::rdd::memo

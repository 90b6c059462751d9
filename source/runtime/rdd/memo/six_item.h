// Values other than strings in FPT files of the SIX layout ("SIxMemo"): each is an item of a
// 14-byte head, and the block's type is the item's type word.
//
//   OFFSET | SIZE | MEANING
//        0 |    2 | type: 0 NIL, 0x0002 int32, 0x0008 double, 0x0020 date, 0x0080 logical,
//          |      | 0x0400 string, 0x8000 array
//        2 |    4 | string: length; array: element count (16 bits count); numbers: uint16
//          |      | width at 2, uint16 decimals at 4
//        6 |    8 | int32 / LE double / uint32 Julian day / logical (non-zero = true)
// A string item is followed by its bytes, an array item by its elements (items again).
//
// Owns: nothing.  Threads: any.  Layer: rdd drivers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/item/value.h"

namespace rilo::runtime::rdd::memo {

inline constexpr uint32_t kSixNil = 0x0000;
inline constexpr uint32_t kSixInteger = 0x0002;
inline constexpr uint32_t kSixDouble = 0x0008;
inline constexpr uint32_t kSixDate = 0x0020;
inline constexpr uint32_t kSixLogical = 0x0080;
inline constexpr uint32_t kSixString = 0x0400;
inline constexpr uint32_t kSixArray = 0x8000;

// True for the block types that hold a SIX item (NIL aside, whose type 0 is also the
// picture type and reads as bytes).
bool IsSixItemType(uint32_t type) noexcept;

// Appends v as an item to out; false for a value no item holds (blocks, objects, hashes),
// and for arrays nested deeper than the established runtime writes.
bool EncodeSixItem(const Value& v, std::string* out);

// Reads the item at the start of bytes into out; false when the bytes end inside it.
bool DecodeSixItem(std::string_view bytes, Value* out);

}  // namespace rilo::runtime::rdd::memo

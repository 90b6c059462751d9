// Splits module source into logical statements: comments removed (// && /* */, * or NOTE at
// the start of a line), lines ending in ';' joined with the next, several statements on a line
// separated by ';'. Every statement remembers where each of its pieces came from, so that
// errors name the line and column of the source.
// Layer: lang (internal to the module compiler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rilo::runtime::detail {

struct SourcePos {
  uint32_t line = 0, column = 0;  // 1-based
};

struct SourceStatement {
  std::string text;
  // Pieces of `text` in order: text from `offset` on starts at line:column of the source.
  struct Piece {
    size_t offset;
    SourcePos pos;
  };
  std::vector<Piece> pieces;

  // The source position of offset `at` of text.
  SourcePos PosAt(size_t at) const;
};

struct SourceSplit {
  std::vector<SourceStatement> statements;
  // Set when a /* comment or a string is never closed.
  bool unterminated = false;
  SourcePos unterminated_at;
};

SourceSplit SplitSource(std::string_view source);

}  // namespace rilo::runtime::detail

// Order lists: keeping a table's INDEXSTRU records and a connection's ORDERSTRU list in step
// with the orders its work area has open, and the texts the open and index answers carry.
//
// Order-list text, every field ended by ";": the number of entries, the controlling order's
// number (0 when corrected), then per entry "*" (production bag) or " " directly followed by
// bag name; tag; key; FOR condition; key type; key size; "T"/"F" descending; unique; custom.
// No entry at all: "0;".
// Table-information text: bag extension; memo extension; memo type; memo version; memo block
// size; lock scheme (0 or less sent as 1).
// Threads: the thread that holds the work area; the registry steps take the tables section one
// order at a time. Layer: server tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/tables/table_registry.h"

namespace rilo::server {

// One open order as the driver reports it.
struct OrderFacts {
  std::string tag;        // DBOI_NAME
  std::string bag;        // DBOI_BAGNAME (for log lines)
  std::string full_path;  // DBOI_FULLPATH
  std::string key;        // DBOI_EXPRESSION
  std::string condition;  // DBOI_CONDITION
  char key_type = 'C';
  uint32_t key_size = 0;
  bool descending = false, unique = false, custom = false;
  bool shared = false;    // DBOI_SHARED
  bool compound = false;  // the bag holds several tags
};

// What the order-list builder asks of a work area.
class OrderSource {
 public:
  virtual ~OrderSource() = default;
  virtual size_t OrderCount() = 0;         // DBOI_ORDERCOUNT
  virtual size_t ControllingOrder() = 0;   // DBOI_NUMBER, 0 natural order
  virtual OrderFacts Facts(size_t n) = 0;  // 1-based
  virtual void SelectNaturalOrder() = 0;
  virtual bool DriverOpensProductionBag() = 0;  // RDDI_STRUCTORD of the table's driver
};

// The bag name clients see for a bag's full path: relative to the data directory.
std::string rilo_BagNameOf(std::string_view full_path);

// Whether bag_path is the production bag of the table whose server path is table_path.
bool rilo_IsProductionBag(std::string_view table_path, std::string_view bag_path);

// Builds the order-list text for the area's connection (slot for its log lines), adding
// INDEXSTRU and ORDERSTRU records as the orders are taken. bag_filter is a bag name, or a text
// beginning with "*" for every order.
std::string rilo_IndexesInfo(int slot, AREASTRU* area, std::string_view bag_filter,
                             OrderSource& src);

struct TableFacts {
  std::string bag_ext;       // DBOI_BAGEXT
  bool has_memo_ext = true;  // the driver answered DBI_MEMOEXT
  std::string memo_ext;
  int memo_type = 0, memo_version = 0, memo_block_size = 0, lock_scheme = 0;
};

std::string rilo_TableInfo(const TableFacts& facts);

}  // namespace rilo::server

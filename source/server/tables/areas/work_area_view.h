// The table service's view of a runtime work area: what the record encoder, the navigation
// requests and the order-list builder read and do, answered by the runtime's WorkArea.
// Borrows: the work area (held by the calling thread for the request). Views of the record image
// are valid until the area moves. Layer: server tables.
#pragma once

#include <string>
#include <vector>

#include "runtime/item/value.h"
#include "runtime/rdd/work_area.h"
#include "server/tables/areas/navigation.h"
#include "server/tables/orders/order_list.h"

namespace rilo::server {

class WorkAreaView final : public NavArea, public OrderSource {
 public:
  explicit WorkAreaView(runtime::rdd::WorkArea* area) : area_(area) {}
  runtime::rdd::WorkArea* area() const noexcept { return area_; }

  // RecordSource
  uint16_t FieldCount() override;
  EncodeField Field(uint16_t index) override;
  const uint8_t* RecordImage() override;
  uint16_t RecordLength() override;
  uint32_t RecNo() override;
  bool Bof() override;
  bool Eof() override;
  bool Found() override;
  uint32_t KnownRecCount() override;
  uint32_t RereadRecCount() override;
  uint32_t KeyPosition() override;
  uint32_t KeyCount() override;
  VariantValue Variant(uint16_t index) override;

  // NavArea
  bool GoTo(uint32_t recno) override;
  bool GoTop() override;
  bool GoBottom() override;
  bool Skip(int64_t n) override;
  bool HasCurrentOrder() override;
  SeekOutcome Seek(std::string_view key, bool soft_seek, bool find_last) override;
  bool Zap() override;
  bool Pack() override;
  bool ThreadDeleted() override;
  void SetThreadDeleted(bool on) override;
  bool BeginReadBatch(uint32_t expected_reads) override {
    return Check(area_->BeginReadBatch(expected_reads));
  }
  void EndReadBatch() override { area_->EndReadBatch(); }

  // OrderSource
  size_t OrderCount() override;
  size_t ControllingOrder() override;
  OrderFacts Facts(size_t n) override;
  void SelectNaturalOrder() override;
  bool DriverOpensProductionBag() override;

  TableFacts TableInformation();
  // The last driver error of a failed step, or none.
  const runtime::rdd::DbStatus& last_status() const noexcept { return status_; }

 private:
  bool Check(runtime::rdd::DbStatus s);

  runtime::rdd::WorkArea* area_;
  runtime::rdd::DbStatus status_;
  runtime::Value variant_;
  std::string variant_text_;
  uint16_t record_len_ = 0;
  // The fields as the encoder sees them, read from the area at the first ask of the request
  // (every record of a read-ahead answer asks for each).
  std::vector<EncodeField> fields_;
  uint32_t known_count_ = 0;
  bool count_known_ = false;
};

// A key sent by a client as a runtime value of the key type: C the bytes, D a date from
// YYYYMMDD, L true for "T", N a number with the width and decimals of its text, T a timestamp
// from "YYYY-MM-DD hh:mm:ss.fff" or "YYYYMMDDhhmmssfff". NIL when the
// type is not supported or a logical key is empty.
runtime::Value rilo_KeyToItem(std::string_view key, char key_type);

// The runtime's field type code of a DBF field type letter and length.
FieldCode rilo_FieldCodeOf(char type, uint16_t len) noexcept;

}  // namespace rilo::server

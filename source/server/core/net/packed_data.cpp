#include "server/core/net/packed_data.h"

#include "common/packed_value.h"
#include "server/core/net/net_settings.h"
#include "server/core/user_stru.h"

namespace rilo::server {

uint32_t rilo_PackData(USERSTRU* user, const uint8_t* value, uint32_t n, uint32_t pos) {
  // Frames are compressed as a whole once the client chose a level; values then travel plain.
  return common::PackValue(&user->pZipBuffer, &user->ulZipBufLen, pos, value, n,
                           user->iZipRecord <= 0);
}

const uint8_t* rilo_UnpackData(uint8_t** target, uint32_t* target_size, uint32_t* len, uint8_t* v,
                               uint8_t* end) {
  const common::UnpackedValue u =
      common::UnpackValue(v, end, target, target_size, rilo_NetSettings().max_frame);
  *len = u.data ? u.length : 0;
  return u.data;
}

}  // namespace rilo::server

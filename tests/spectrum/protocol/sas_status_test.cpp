// The status texts of the spectrum service: every status a server can
// answer has one, in either of its forms.
#include <gtest/gtest.h>

#include "sas_protocol.h"

namespace {

TEST(SasStatusText, EveryAnsweredStatusHasItsText) {
  const struct {
    int32_t code;
    const char* text;
  } cases[] = {
      {0, "OK"},
      {4, "Pathname invalid"},
      {0x01010004, "Pathname invalid"},
      {9, "Count too small"},
      {0xFFFF, "RPC error"},
      {0x22, "Store area claim failed"},
      {0x01010022, "Store area claim failed"},
      {0x23, "Store layout failed"},
      {0x01010023, "Store layout failed"},
      {0x24, "No counts in the store"},
      {0x01010024, "No counts in the store"},
      {0x01010000, "Unknown error"},
      {10, "Unknown error"},
      {0x21, "Unknown error"},
      {0x25, "Unknown error"},
      {-1, "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_STREQ(soapsasErrMsg(c.code), c.text) << std::hex << c.code;
}

}  // namespace

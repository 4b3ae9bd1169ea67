// The masking of the PIN and PUK in the commands and lines the driver reports.

#include <gtest/gtest.h>

#include "uGSMModem.h"

TEST(GSMMaps, MaskSecrets) {
  EXPECT_EQ(MaskSecrets("AT+CPIN=1234"), "AT+CPIN=****");
  EXPECT_EQ(MaskSecrets("AT+CPIN=12345678,1234"), "AT+CPIN=****,****");
  EXPECT_EQ(MaskSecrets("AT+CLCK=\"SC\",1,\"1234\""), "AT+CLCK=\"SC\",1,\"****\"");
  EXPECT_EQ(MaskSecrets("AT+CLCK=\"SC\",2"), "AT+CLCK=\"SC\",2");
  EXPECT_EQ(MaskSecrets("AT+CPIN?"), "AT+CPIN?");
}

/*
 * Pins the accepted form of a device token: exactly 64 characters from 0-9 and a-f, so 63 or 65
 * characters, a capital A, a trailing g and the empty string are refused.
 */
#include "base/device_token.h"

#include <gtest/gtest.h>

#include <string>

namespace molvex {
namespace {

TEST(DeviceToken, SixtyFourLowerCaseHexDigits) {
  const std::string ok(64, 'a');
  EXPECT_TRUE(validDeviceToken(ok));
  EXPECT_TRUE(validDeviceToken("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validDeviceToken(std::string(63, 'a')));
  EXPECT_FALSE(validDeviceToken(std::string(65, 'a')));
  EXPECT_FALSE(validDeviceToken(std::string(64, 'A')));
  EXPECT_FALSE(validDeviceToken(std::string(63, 'a') + "g"));
  EXPECT_FALSE(validDeviceToken(""));
}

}  // namespace
}  // namespace molvex

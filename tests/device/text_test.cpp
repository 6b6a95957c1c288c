/*
 * Checks that decoding version bytes drops everything from the first zero on, even later letters.
 */
#include "device/text.h"

#include <gtest/gtest.h>

#include "device/loader_device.h"

namespace vantor {
namespace {

TEST(TextTest, VersionTextStopsAtTheFirstZero) {
    const std::uint8_t bytes[] = {'A', 'B', 0, 'C'};
    EXPECT_EQ(DecodeVersionText(bytes), L"AB");
}

}  // namespace
}  // namespace vantor

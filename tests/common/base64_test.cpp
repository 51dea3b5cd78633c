// The strict base64 decoder against its own encoder over every tail length, and the length it
// promises before decoding. The refusal texts are covered where users meet them (attachments).
#include "common/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Base64, RoundTripsEveryTailLengthAndKnowsTheLengthBeforeDecoding) {
  std::mt19937 random(7);
  for (size_t length = 0; length < 100; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    const std::string text = common::base64::encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(common::base64::decoded_length_if_valid(text), length);
    EXPECT_TRUE(common::base64::check(text)) << text;
    auto decoded = common::base64::decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(common::base64::encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(*common::base64::decode("+/8="), "\xfb\xff");
}

TEST(Base64, CheckAndDecodeNameTheSameFirstFault) {
  for (std::string text : {"QUI", "QU JD", "QR==", "Q", "QUJD=", "a:cd:", "QUJD!QUJD"}) {
    auto checked = common::base64::check(text);
    auto decoded = common::base64::decode(text);
    ASSERT_FALSE(checked) << text;
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(checked.error(), decoded.error()) << text;
  }
}

}  // namespace

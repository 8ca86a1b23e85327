/*
 * Holds two base64 decoders, URL-safe without padding and standard with padding, to one canonical
 * spelling per byte string. Tables of texts go through a shared helper that compares either the
 * decoded bytes or the exact error message, including the offset it names. A last test decodes all
 * 256 byte values with both decoders from a single reference text.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::base64 {
namespace {

struct Case {
  std::string text;
  // The expected bytes when `ok` is true, otherwise the full error message.
  std::string decoded_or_error;
  bool ok;
};

// Takes the decoder as a plain function pointer, so both must keep this same signature. A failed
// ASSERT leaves the helper and skips the remaining cases.
void expect_cases(Result<std::string> (*decoder)(std::string_view),
                  const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Result<std::string> result = decoder(c.text);
    if (c.ok) {
      // Must come before the dereference below; the message, which reads the error, is evaluated
      // only when the assertion fails.
      ASSERT_TRUE(result) << c.text << ": " << result.error().message();
      EXPECT_EQ(*result, c.decoded_or_error) << c.text;
    } else {
      ASSERT_FALSE(result) << c.text << " decoded to " << *result;
      EXPECT_EQ(result.error().message(), c.decoded_or_error) << c.text;
    }
  }
}

TEST(Base64UrlSafe, DecodesCanonicalUnpaddedTexts) {
  expect_cases(decode_url_safe_unpadded,
               {
                   {"", "", true},
                   {"Zg", "f", true},
                   {"Zm8", "fo", true},
                   {"Zm9v", "foo", true},
                   {"Zm9vYmFy", "foobar", true},
                   {"-_8", "\xfb\xff", true},
                   {"eyJzdWIiOiJzZW5zb3IifQ", "{\"sub\":\"sensor\"}", true},
               });
}

// Symbols are reported by byte value, unsigned, so 0xc3 reads as 195. A trailing '=' is a padding
// error, an inner one a foreign symbol. Five symbols leave one over, whose 6 bits cannot fill a
// byte. Bits past the last whole byte must be zero: 'g' is 100000 and passes in "Zg", while 'h' is
// 100001 and fails in "Zh". The text with a NUL needs its explicit length, or it would end at
// "Zm".
TEST(Base64UrlSafe, RefusesPaddingForeignSymbolsAndLooseBits) {
  expect_cases(decode_url_safe_unpadded,
               {
                   {"Zg==", "Invalid padding", false},
                   {"Zm8=", "Invalid padding", false},
                   {"Zm9v+A", "Invalid symbol 43, offset 4.", false},
                   {"Zm9v/A", "Invalid symbol 47, offset 4.", false},
                   {"Zm=v", "Invalid symbol 61, offset 2.", false},
                   {"Zm9 v", "Invalid symbol 32, offset 3.", false},
                   {"Zm9vY", "Invalid input length.", false},
                   {"Zh", "Invalid last symbol 104, offset 1.", false},
                   {"Zm9", "Invalid last symbol 57, offset 2.", false},
                   {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2.", false},
                   {"Zm\xc3\xa9", "Invalid symbol 195, offset 2.", false},
               });
}

TEST(Base64Standard, DecodesCanonicalPaddedTexts) {
  expect_cases(decode_standard_padded, {
                                           {"", "", true},
                                           {"Zg==", "f", true},
                                           {"Zm8=", "fo", true},
                                           {"Zm9v", "foo", true},
                                           {"+/8=", "\xfb\xff", true},
                                       });
}

// Which message wins depends on what is left without the padding: "Zm9vY===" has a full length of
// 8 but five symbols, so the length is at fault, whereas "Zm9v====" has a complete group that
// needs no padding.
TEST(Base64Standard, RequiresExactPaddingAndCanonicalBits) {
  expect_cases(decode_standard_padded, {
                                           {"Zg", "Invalid padding", false},
                                           {"Zg=", "Invalid padding", false},
                                           {"Zg===", "Invalid padding", false},
                                           {"Zm9v====", "Invalid padding", false},
                                           {"====", "Invalid padding", false},
                                           {"Zm8==", "Invalid padding", false},
                                           {"Zm9vY===", "Invalid input length.", false},
                                           {"-_8=", "Invalid symbol 45, offset 0.", false},
                                           {"Zg==Zg==", "Invalid symbol 61, offset 2.", false},
                                           {"Zh==", "Invalid last symbol 104, offset 1.", false},
                                           {"QUJDRB==", "Invalid last symbol 66, offset 5.", false},
                                       });
}

TEST(Base64, RoundTripsEveryByteValue) {
  // "AAECAwQF..." of 0..255 in both alphabets, produced by a known-good encoder.
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i));
  }
  constexpr std::string_view kStandardText =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNE"
      "RUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJ"
      "iouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3O"
      "z9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  EXPECT_EQ(decode_standard_padded(kStandardText).value(), bytes);
  // 256 bytes are 85 groups of three and one byte over, so the text ends in exactly two '=' to
  // cut. The alphabets differ in two symbols only, which the loop swaps.
  std::string url_text(kStandardText.substr(0, kStandardText.size() - 2));
  for (char& c : url_text) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  EXPECT_EQ(decode_url_safe_unpadded(url_text).value(), bytes);
}

}  // namespace
}  // namespace ondrel::base64

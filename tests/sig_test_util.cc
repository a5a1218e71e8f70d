/*
 * Test helpers that convert between document text and token-form sigs. pack_token compresses with
 * zlib and then encodes with URL base64, and unpack_token reverses both steps through inflate.
 * parse turns text into a Json::Value and records a test failure on error, while unpacking
 * failures just return an empty string.
 */
#include "tests/sig_test_util.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "codec/base64.h"
#include "sig/ticket.h"

namespace kivsig_test {

std::string inflate(const std::string& packed) {
  // The output buffer is fixed at 64 KiB, so a stream inflating to more than that makes uncompress
  // fail and yields an empty string.
  std::string text(64 * 1024, '\0');
  uLongf text_len = text.size();
  if (uncompress(reinterpret_cast<Bytef*>(&text[0]), &text_len,
                 reinterpret_cast<const Bytef*>(packed.data()),
                 static_cast<uLong>(packed.size())) != Z_OK) {
    return std::string();
  }
  text.resize(text_len);
  return text;
}

std::string unpack_token(const std::string& sig) {
  // Sized above the input length, since base64 decoding shrinks data.
  std::string packed(sig.size() + 1, '\0');
  int32_t packed_len = 0;
  if (kivsig::base64_decode_url(sig.data(), static_cast<int32_t>(sig.size()),
                                reinterpret_cast<unsigned char*>(&packed[0]), &packed_len) != 0) {
    return std::string();
  }
  packed.resize(static_cast<size_t>(packed_len));
  return inflate(packed);
}

std::string pack_token(const std::string& document) {
  std::string packed(compressBound(static_cast<uLong>(document.size())), '\0');
  uLongf packed_len = packed.size();
  // EXPECT rather than ASSERT, so a failure is recorded but a token is still returned.
  EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(&packed[0]), &packed_len,
                           reinterpret_cast<const Bytef*>(document.data()),
                           static_cast<uLong>(document.size())));
  // For example, 10 packed bytes give 4*(10/3+1)+1 = 17 characters, which covers 16 padded
  // characters plus a spare; token_len starts as this capacity and is then used as the encoded
  // length.
  std::string token(4 * (packed_len / 3 + 1) + 1, '\0');
  int32_t token_len = static_cast<int32_t>(token.size());
  EXPECT_EQ(0, kivsig::base64_encode_url(reinterpret_cast<const unsigned char*>(packed.data()),
                                         static_cast<int32_t>(packed_len), &token[0], token_len));
  token.resize(static_cast<size_t>(token_len));
  return token;
}

Json::Value parse(const std::string& text) {
  Json::Value doc;
  EXPECT_EQ(kivsig::parse_status::ok,
            kivsig::parse_document(text.data(), text.size(), kivsig::comments::keep, doc))
      << text;
  return doc;
}

}  // namespace kivsig_test

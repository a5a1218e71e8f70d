#include "codec/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kivsig {
namespace {

using namespace std::string_literals;

using encoder = int (*)(const unsigned char*, int32_t, char*, int32_t&);
using decoder = int (*)(const char*, int32_t, unsigned char*, int32_t*);

constexpr encoder std_enc = base64_encode;
constexpr encoder url_enc = base64_encode_url;
constexpr decoder std_dec = base64_decode;
constexpr decoder url_dec = base64_decode_url;

// In the length columns: pass the input's own size.
constexpr int32_t full = INT32_MIN;

int32_t length_of(const std::string& input, int32_t in_len) {
  return in_len == full ? static_cast<int32_t>(input.size()) : in_len;
}

struct encode_case {
  const char* name;
  encoder encode;
  std::string input;
  int32_t in_len;
  int32_t capacity;
  int result;
  std::string text;  // on success
};

const encode_case encode_cases[] = {
    {"abc, standard", std_enc, "abc", full, 64, 0, "YWJj"},
    {"abc, token", url_enc, "abc", full, 64, 0, "YWJj"},
    {"one byte, standard", std_enc, "a", full, 64, 0, "YQ=="},
    {"one byte, token", url_enc, "a", full, 64, 0, "YQ__"},
    {"two bytes, standard", std_enc, "\xfb\xff", full, 64, 0, "+/8="},
    {"two bytes, token", url_enc, "\xfb\xff", full, 64, 0, "*-8_"},
    {"values 62 and 63 in every position, standard", std_enc, "\xfb\xef\xbe\xff\xff\xff", full, 64,
     0, "++++////"},
    {"values 62 and 63 in every position, token", url_enc, "\xfb\xef\xbe\xff\xff\xff", full, 64, 0,
     "****----"},
    {"NUL and low bytes are data", std_enc, "\x00\x10\x83"s, full, 64, 0, "ABCD"},
    {"four bytes", std_enc, "foob", full, 64, 0, "Zm9vYg=="},
    {"five bytes", url_enc, "fooba", full, 64, 0, "Zm9vYmE_"},
    {"six bytes", std_enc, "foobar", full, 64, 0, "Zm9vYmFy"},
    {"3 bytes, capacity 4 leaves no room for the NUL", std_enc, "abc", full, 4, -1, ""},
    {"3 bytes, capacity 4, token", url_enc, "abc", full, 4, -1, ""},
    {"3 bytes, capacity 5", std_enc, "abc", full, 5, 0, "YWJj"},
    {"3 bytes, capacity 5, token", url_enc, "abc", full, 5, 0, "YWJj"},
    {"4 bytes, capacity 8 of 9", std_enc, "foob", full, 8, -1, ""},
    {"empty input, capacity 1", std_enc, "", full, 1, 0, ""},
    {"empty input, capacity 0", url_enc, "", full, 0, -1, ""},
    {"negative capacity", std_enc, "a", full, -5, -1, ""},
    {"negative input length reads nothing", std_enc, "abc", -1, 1, 0, ""},
};

TEST(Base64, Encode) {
  for (const auto& c : encode_cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> in(c.input.begin(), c.input.end());
    // Sentinel bytes beyond the capacity show any write outside the text and its NUL.
    std::vector<char> buf(static_cast<std::size_t>(std::max(c.capacity, 0)) + 8, '#');
    int32_t len = c.capacity;
    const int result = c.encode(in.data(), length_of(c.input, c.in_len), buf.data(), len);
    EXPECT_EQ(c.result, result);
    const std::string got(buf.begin(), buf.end());
    if (result != 0) {
      EXPECT_EQ(c.capacity, len);
      EXPECT_EQ(std::string(buf.size(), '#'), got);
      continue;
    }
    EXPECT_EQ(static_cast<int32_t>(c.text.size()), len);
    EXPECT_EQ(c.text + '\0' + std::string(buf.size() - c.text.size() - 1, '#'), got);
  }
}

struct decode_case {
  const char* name;
  decoder decode;
  std::string input;
  int32_t in_len;
  int result;
  std::string output;  // on success
};

const decode_case decode_cases[] = {
    {"one group", std_dec, "YWJj", full, 0, "abc"},
    {"two characters, no pad", std_dec, "YQ", full, 0, "a"},
    {"two characters, one pad", std_dec, "YQ=", full, 0, "a"},
    {"two characters, two pads", std_dec, "YQ==", full, 0, "a"},
    {"three characters, one pad", std_dec, "YWI=", full, 0, "ab"},
    {"low bits of a final partial group are dropped", std_dec, "YR", full, 0, "a"},
    {"single character dropped", std_dec, "Y", full, 0, ""},
    {"pad after one character", std_dec, "Y=", full, -1, ""},
    {"pad after a full group", std_dec, "YWJj=", full, -1, ""},
    {"pad first", std_dec, "=YWJj", full, -1, ""},
    {"empty text", std_dec, "", full, 0, ""},
    {"line break, tab and CR skipped", std_dec, "YW\r\n\tJj", full, 0, "abc"},
    {"plus", std_dec, "YW+Jj", full, 0, "ao\x89"},
    {"space reads as plus", std_dec, "YW Jj", full, 0, "ao\x89"},
    {"text after the first pad is ignored", std_dec, "YQ==YWJj", full, 0, "a"},
    {"invalid pad after the first pad is ignored", std_dec, "YWI=Y=", full, 0, "ab"},
    {"NUL inside the counted input stops", std_dec, "YW\0Jj"s, full, 0, "a"},
    {"bytes from 0x80 up are skipped", std_dec, "Y\x80W\xffJ\xc3\xa9j", full, 0, "abc"},
    {"count ends before the text", std_dec, "YWJjYQ==", 4, 0, "abc"},
    {"count ends within a group", std_dec, "YWJjYQ==", 6, 0, "abca"},
    {"negative length reads nothing", std_dec, "YWJj", -1, 0, ""},
    {"whole alphabet, standard", std_dec,
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", full, 0,
     "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71"
     "\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e"
     "\xbb\xf3\xdf\xbf"s},
    {"whole alphabet, token", url_dec,
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-", full, 0,
     "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71"
     "\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e"
     "\xbb\xf3\xdf\xbf"s},
    {"token specials and pad are skipped by the standard decoder", std_dec, "*-8_", full, 0, ""},
    {"token text", url_dec, "*-8_", full, 0, "\xfb\xff"},
    {"space reads as star", url_dec, " -8_", full, 0, "\xfb\xff"},
    {"standard specials and pad are skipped by the token decoder", url_dec, "+/8=", full, 0, ""},
    {"token pad after one character", url_dec, "Y_", full, -1, ""},
    {"standard pad does not stop the token decoder", url_dec, "YW=Jj", full, 0, "abc"},
};

TEST(Base64, Decode) {
  for (const auto& c : decode_cases) {
    SCOPED_TRACE(c.name);
    // An exact-size copy without a terminator, so a read past the input is an error under ASan.
    const std::vector<char> in(c.input.begin(), c.input.end());
    const int32_t in_len = length_of(c.input, c.in_len);
    const std::size_t n = in_len > 0 ? static_cast<std::size_t>(in_len) : 0;
    for (const bool report_len : {true, false}) {
      SCOPED_TRACE(report_len ? "with out_len" : "without out_len");
      // Exactly the capacity the decoders require.
      std::vector<unsigned char> out(3 * n / 4 + 1, 0xA5);
      ASSERT_LE(c.output.size() + 1, out.size());
      int32_t len = 777;
      const int result = c.decode(in.data(), in_len, out.data(), report_len ? &len : nullptr);
      EXPECT_EQ(c.result, result);
      if (result != 0 || !report_len) {
        EXPECT_EQ(777, len);
      } else {
        EXPECT_EQ(static_cast<int32_t>(c.output.size()), len);
      }
      if (result == 0) {
        EXPECT_EQ(c.output + '\0', std::string(out.begin(), out.begin() + c.output.size() + 1));
      }
    }
  }
}

// Every byte value at each remainder of the length, through both variants: the token text is the
// standard text with its three specials swapped, and each decodes back to the input.
TEST(Base64, RoundTripsEveryByteValue) {
  std::vector<unsigned char> bytes(258);
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<unsigned char>(k * 7 + 3);
  for (const int32_t n : {0, 1, 2, 3, 4, 5, 256, 257, 258}) {
    SCOPED_TRACE(n);
    const std::size_t text_len = (static_cast<std::size_t>(n) + 2) / 3 * 4;
    const std::vector<unsigned char> in(bytes.begin(), bytes.begin() + n);

    std::vector<char> std_text(text_len + 1), url_text(text_len + 1);
    int32_t std_len = static_cast<int32_t>(std_text.size());
    int32_t url_len = static_cast<int32_t>(url_text.size());
    ASSERT_EQ(0, base64_encode(in.data(), n, std_text.data(), std_len));
    ASSERT_EQ(0, base64_encode_url(in.data(), n, url_text.data(), url_len));
    ASSERT_EQ(static_cast<int32_t>(text_len), std_len);
    ASSERT_EQ(static_cast<int32_t>(text_len), url_len);
    EXPECT_EQ('\0', std_text[text_len]);
    EXPECT_EQ('\0', url_text[text_len]);

    std::string swapped(std_text.begin(), std_text.begin() + text_len);
    std::replace(swapped.begin(), swapped.end(), '+', '*');
    std::replace(swapped.begin(), swapped.end(), '/', '-');
    std::replace(swapped.begin(), swapped.end(), '=', '_');
    EXPECT_EQ(swapped, std::string(url_text.begin(), url_text.begin() + text_len));

    const std::pair<decoder, const std::vector<char>*> decodes[] = {{std_dec, &std_text},
                                                                    {url_dec, &url_text}};
    for (const auto& [decode, text] : decodes) {
      std::vector<unsigned char> out(3 * text_len / 4 + 1, 0xA5);
      int32_t len = -1;
      ASSERT_EQ(0, decode(text->data(), static_cast<int32_t>(text_len), out.data(), &len));
      ASSERT_EQ(n, len);
      EXPECT_EQ(in, std::vector<unsigned char>(out.begin(), out.begin() + n));
      EXPECT_EQ(0, out[n]);
    }
  }
}

}  // namespace
}  // namespace kivsig

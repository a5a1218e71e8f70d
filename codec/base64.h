// The standard and the token base64 codecs. Both share one encoding and one decoding rule and
// differ only in the last two alphabet characters, the pad and the character a space stands for:
//   standard  "...0123456789+/"  pad '='  a space reads as '+'
//   token     "...0123456789*-"  pad '_'  a space reads as '*'
// No allocation: all output goes to the caller's buffer. Safe to call from any thread.
#ifndef KIVSIG_CODEC_BASE64_H
#define KIVSIG_CODEC_BASE64_H

#include <cstdint>

namespace kivsig {

// base64_encode writes the standard-alphabet text of the `in_len` bytes at `in` to `out`, followed
// by a NUL. On entry `out_len` is the capacity of `out`; on success it is set to the text's length
// (4 * ceil(in_len / 3), NUL not counted) and 0 is returned. Returns -1 with nothing written and
// `out_len` unchanged when the capacity is below that length plus one. A negative `in_len` counts
// as 0.
int base64_encode(const unsigned char* in, int32_t in_len, char* out, int32_t& out_len);

// base64_encode_url is base64_encode with the token alphabet and pad.
int base64_encode_url(const unsigned char* in, int32_t in_len, char* out, int32_t& out_len);

// base64_decode decodes up to `in_len` bytes of standard-alphabet text into `out`. Bytes outside
// the alphabet are skipped, a space reads as '+', and decoding stops at the first '=' or NUL.
// Returns 0, writes a NUL after the decoded bytes and sets *out_len when given; returns -1 when a
// pad follows 0 or 1 characters of a group (the output is then undefined and *out_len is left
// alone). `out` must hold floor(3 * in_len / 4) + 1 bytes; the capacity is not checked. A negative
// `in_len` counts as 0.
int base64_decode(const char* in, int32_t in_len, unsigned char* out, int32_t* out_len = nullptr);

// base64_decode_url is base64_decode with the token alphabet: a space reads as '*', and decoding
// stops at the first '_'.
int base64_decode_url(const char* in, int32_t in_len, unsigned char* out,
                      int32_t* out_len = nullptr);

}  // namespace kivsig

#endif  // KIVSIG_CODEC_BASE64_H

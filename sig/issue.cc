#include "sig/issue.h"

#include <zlib.h>

#include "codec/base64.h"
#include "codec/licence.h"
#include "sig/messages.h"
#include "sig/sig_api.h"
#include "sig/ticket.h"

namespace kivsig {
namespace {

// Every stage of issuing works in a buffer of this size, which sets the limits on the signature
// (765 bytes once base64-encoded with its NUL) and on the compressed document.
constexpr size_t work_buffer_size = 1024;

int issue_from_template(uint32_t account_type, const std::string& identifier,
                        const std::string& appid_at_3rd, uint32_t sdkappid, uint32_t expire,
                        std::string& sig, const char* key, uint32_t key_len, std::string& err) {
  // A text with a NUL byte cannot be carried whole: it would be issued cut short, naming another
  // account than the caller asked for.
  if (identifier.find('\0') != std::string::npos) {
    err = msg_identifier_nul;
    return issue_bad_document;
  }
  if (appid_at_3rd.find('\0') != std::string::npos) {
    err = msg_appid_at_3rd_nul;
    return issue_bad_document;
  }
  const std::string filled =
      fill_ticket_template(account_type, identifier, appid_at_3rd, sdkappid, expire);
  if (filled.size() > template_max_len) {
    err = format_message<512>(msg_template_too_long, static_cast<int>(filled.size()));
    return issue_bad_document;
  }
  return kiv_gen_signature(filled, sig, key, key_len, err, 1);
}

}  // namespace

int issue_signature(const std::string& ticket_json, std::string& sig, const char* key,
                    uint32_t key_len, std::string& err, uint32_t format_version, std::time_t now) {
  const std::string time_text = make_time_text(format_version, now);

  // One parse serves both the serial text and the document that gets KIV.sig and KIV.time.
  Json::Value doc;
  std::string serial;
  const int serial_result = parse_document(ticket_json.data(), ticket_json.size(), doc)
                                ? value_to_serial(doc, serial, time_text)
                                : serial_no_json;
  if (serial_result != serial_ok) {
    err = ticket_json + format_message(msg_json_decode, serial_result);
    return issue_bad_document;
  }

  unsigned char signature[work_buffer_size];
  uint32_t signature_len = sizeof signature;
  int r =
      get_licence(signature, signature_len, reinterpret_cast<const unsigned char*>(serial.data()),
                  serial.size(), key, key_len);
  if (r != licence_ok) {
    err = serial + format_message(msg_get_licence, r);
    return issue_key;
  }

  char sig_text[work_buffer_size];
  int32_t sig_text_len = sizeof sig_text;
  r = base64_encode(signature, static_cast<int32_t>(signature_len), sig_text, sig_text_len);
  if (r != 0) {
    err = format_message(msg_base64_encode, r);
    return issue_limit;
  }

  doc["KIV.sig"] = Json::Value(sig_text, sig_text + sig_text_len);
  doc["KIV.time"] = Json::Value(time_text);
  std::string rendered = render_document(doc);
  if (!is_format1(format_version)) {
    sig = std::move(rendered);
    return issue_ok;
  }

  unsigned char packed[work_buffer_size];
  uLongf packed_len = sizeof packed;
  const int z = compress(packed, &packed_len, reinterpret_cast<const Bytef*>(rendered.data()),
                         static_cast<uLong>(rendered.size()));
  if (z != Z_OK) {
    sig = std::move(rendered);
    err = format_message(msg_compress, z);
    return issue_limit;
  }

  char token[work_buffer_size];
  int32_t token_len = sizeof token;
  r = base64_encode_url(packed, static_cast<int32_t>(packed_len), token, token_len);
  if (r != 0) {
    sig.assign(reinterpret_cast<const char*>(packed), packed_len);
    err = format_message(msg_base64_encode, r);
    return issue_limit;
  }
  sig.assign(token, static_cast<size_t>(token_len));
  return issue_ok;
}

}  // namespace kivsig

int kiv_gen_signature(const std::string& ticket_json, std::string& sig, const char* key,
                      uint32_t key_len, std::string& err, uint32_t format_version) {
  return kivsig::issue_signature(ticket_json, sig, key, key_len, err, format_version,
                                 std::time(nullptr));
}

int kiv_gen_signature_ex(uint32_t expire, const std::string& appid_at_3rd, uint32_t sdkappid,
                         const std::string& identifier, uint32_t account_type, std::string& sig,
                         const char* key, uint32_t key_len, std::string& err) {
  return kivsig::issue_from_template(account_type, identifier, appid_at_3rd, sdkappid, expire, sig,
                                     key, key_len, err);
}

int kiv_gen_signature_ex2_with_expire(uint32_t sdkappid, const std::string& identifier,
                                      uint32_t expire, std::string& sig, const std::string& key,
                                      std::string& err) {
  return kivsig::issue_from_template(0, identifier, "0", sdkappid, expire, sig, key.data(),
                                     static_cast<uint32_t>(key.size()), err);
}

int kiv_gen_signature_ex2(uint32_t sdkappid, const std::string& identifier, std::string& sig,
                          const std::string& key, std::string& err) {
  return kiv_gen_signature_ex2_with_expire(sdkappid, identifier, kivsig::default_expire, sig, key,
                                           err);
}

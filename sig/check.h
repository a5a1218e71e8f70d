// Checking internals: the steps of the checking flow, with the clock as a parameter so that the
// validity window can be tested at exact moments.
#ifndef KIVSIG_SIG_CHECK_H
#define KIVSIG_SIG_CHECK_H

#include <cstdint>
#include <string>

#include <json/value.h>

#include "kivsig/sig_api.h"

struct SigPublicKey;

namespace kivsig {

// verifying_key is the public key of one check: a loaded key, or PEM text read afresh. A loaded
// key given as null is no key at all, refused as an unreadable key is.
struct verifying_key {
  static verifying_key of(const SigPublicKey* loaded) { return {true, loaded, nullptr, 0}; }
  static verifying_key of_pem(const char* pem, uint32_t pem_len) {
    return {false, nullptr, pem, pem_len};
  }

  bool is_loaded;
  const SigPublicKey* loaded;
  const char* pem;
  uint32_t pem_len;
};

// A clock returns the low 32 bits of the current Unix time.
using clock_fn = uint32_t (*)();
uint32_t system_clock();

// check_signature is kiv_check_signature_ex with the clock given. It reads the clock once, after
// the signature has been verified.
int check_signature(const std::string& sig, const verifying_key& pubkey, const SigInfo& info,
                    uint32_t& expire, uint32_t& init_time, std::string& err, clock_fn clock);
int check_signature(const std::string& sig, const char* pubkey, uint32_t pubkey_len,
                    const SigInfo& info, uint32_t& expire, uint32_t& init_time, std::string& err,
                    clock_fn clock);

// check_with_app_id is kiv_check_signature_ex2: the expected identity is the decimal text of
// `sdkappid` and `identifier`, and the clock is the system's.
int check_with_app_id(const std::string& sig, const verifying_key& pubkey, uint32_t sdkappid,
                      const std::string& identifier, uint32_t& expire, uint32_t& init_time,
                      std::string& err);

// A ticket's issue time and validity in seconds, as read from KIV.time and KIV.expire_after.
struct validity_window {
  uint32_t issued;
  uint32_t validity;
};

// verify_ticket_document judges the parsed document `doc`: its shape, KIV.sig, the signature over
// its serial text with the public key, and the validity window against `clock`. Returns 0 and sets
// `window`, or one of 4 to 9 with `err` set as the result table of kiv_check_signature_ex says.
int verify_ticket_document(const Json::Value& doc, const verifying_key& pubkey, std::string& err,
                           uint32_t format, clock_fn clock, validity_window& window);

// match_ticket_identity compares the identifier and then the sdk app id of a document that
// verify_ticket_document has accepted with `info`; on a match it sets `init_time` and then `expire`
// from `window` and returns 0. Returns 13 or 14 with the mismatch text in `err`.
int match_ticket_identity(const Json::Value& doc, const SigInfo& info,
                          const validity_window& window, uint32_t& expire, uint32_t& init_time,
                          std::string& err);

// compare_sig_req returns 0 when the two texts are equal byte for byte; otherwise 1, with `err`
// set to "sig(<from_sig>) != req(<requested>)" cut to 255 bytes.
int compare_sig_req(const std::string& from_sig, const std::string& requested, std::string& err);

}  // namespace kivsig

#endif  // KIVSIG_SIG_CHECK_H

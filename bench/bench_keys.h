// What the benchmarks and the soak share: one EC P-256 key pair made at start-up (no key is kept in
// the repository) and the identity every sig is issued to.
#ifndef KIVSIG_BENCH_BENCH_KEYS_H
#define KIVSIG_BENCH_BENCH_KEYS_H

#include <cstdint>
#include <string>

#include "codec/ssl_ptr.h"

namespace kivsig_bench {

constexpr uint32_t sdk_appid = 1400001052;
constexpr char identifier[] = "kelomar";

struct key_pair {
  std::string private_pem;                // PKCS#8 "PRIVATE KEY" block
  std::string public_pem;                 // SubjectPublicKeyInfo "PUBLIC KEY" block
  kivsig::ssl_ptr<EVP_PKEY> private_key;  // parsed from private_pem
  kivsig::ssl_ptr<EVP_PKEY> public_key;   // parsed from public_pem: holds no private part
};

// make_key_pair makes a P-256 key pair into `keys`. Returns false, with a line on stderr naming
// the OpenSSL call, when reading it back fails.
bool make_key_pair(key_pair& keys);

// read_private_pem and read_public_pem parse a PEM key with OpenSSL's generic readers
// (PEM_read_bio_PrivateKey, PEM_read_bio_PUBKEY). Return the key, or null when none is read; a
// pass phrase is refused rather than prompted for.
kivsig::ssl_ptr<EVP_PKEY> read_private_pem(const std::string& pem);
kivsig::ssl_ptr<EVP_PKEY> read_public_pem(const std::string& pem);

}  // namespace kivsig_bench

#endif  // KIVSIG_BENCH_BENCH_KEYS_H

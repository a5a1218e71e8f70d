// Differential fuzz target for key reading: the fast EC readers and OpenSSL's generic readers get
// the same DER bytes, and the same bytes as a PEM block, and must agree.
//
// Input: byte 0 picks the structure (0: an "EC PRIVATE KEY", 1: a PKCS#8 "PRIVATE KEY", 2: a
// "PUBLIC KEY"); byte 1 picks how the rest is read. Even: the rest is the DER itself. Odd: the
// rest is pairs (position, mask) applied to the DER of a real P-256 key made at start-up, and a
// last odd byte cuts that DER to a length; the search then starts from keys that parse.
//
// Invariants (abort() when one breaks):
//  - a DER structure the fast reader takes is taken by the generic reader too, as the same key
//    (same public point and curve, and for private keys the same scalar); the fast reader may leave
//    to the generic one what it does not handle (explicit curves, other key types);
//  - read_private_key / read_public_key accept a PEM text exactly when the generic PEM reader does
//    (for public keys, a point at infinity refused), and read the same key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "codec/keys.h"
#include "tests/test_keys.h"

namespace {

using kivsig::ssl_ptr;

enum structure : uint8_t { traditional = 0, pkcs8 = 1, spki = 2 };

const char* const block_names[] = {"EC PRIVATE KEY", "PRIVATE KEY", "PUBLIC KEY"};

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

int refuse_pass_phrase(char*, int, int, void*) {
  return -1;
}

// The real key's DER in each structure, made once.
const std::string& seed_der(structure s) {
  static const std::string ders[] = {
      kivsig_test::der_of(kivsig_test::traditional_pem(kivsig_test::ec_key().private_pem)),
      kivsig_test::der_of(kivsig_test::ec_key().private_pem),
      kivsig_test::der_of(kivsig_test::ec_key().public_pem),
  };
  return ders[s];
}

std::string edited_seed(structure s, const uint8_t* edits, size_t n) {
  std::string der = seed_der(s);
  size_t i = 0;
  // A mask below 0x80 flips the one bit it names (so one edit can turn a tag's form), any other
  // mask is XORed in whole.
  for (; i + 1 < n; i += 2) {
    const uint8_t mask =
        edits[i + 1] < 0x80 ? static_cast<uint8_t>(1u << (edits[i + 1] % 8)) : edits[i + 1];
    der[edits[i] % der.size()] ^= static_cast<char>(mask);
  }
  if (i < n) der.resize(edits[i] % (der.size() + 1));
  return der;
}

// same_key tells whether two keys hold the same public part and parameters and, for private
// keys, the same private scalar.
bool same_key(const EVP_PKEY* a, const EVP_PKEY* b, bool with_private) {
  if (EVP_PKEY_eq(a, b) != 1) return false;
  if (!with_private) return true;
  BIGNUM* pa = nullptr;
  BIGNUM* pb = nullptr;
  const bool got_a = EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_PRIV_KEY, &pa) == 1;
  const bool got_b = EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_PRIV_KEY, &pb) == 1;
  const ssl_ptr<BIGNUM> owned_a(pa), owned_b(pb);
  return got_a == got_b && (!got_a || BN_cmp(pa, pb) == 0);
}

ssl_ptr<EVP_PKEY> generic_der(structure s, const std::string& der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  const auto len = static_cast<long>(der.size());
  switch (s) {
    case traditional:
      return ssl_ptr<EVP_PKEY>(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &in, len));
    case pkcs8: {
      const ssl_ptr<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, len));
      return ssl_ptr<EVP_PKEY>(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
    }
    case spki: {
      ssl_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &in, len));
      if (key && kivsig::ec_public_at_infinity(key.get())) key.reset();
      return key;
    }
  }
  return nullptr;
}

ssl_ptr<EVP_PKEY> fast_der(structure s, const std::string& der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  const auto len = static_cast<long>(der.size());
  switch (s) {
    case traditional:
      return kivsig::ec_key_from_traditional_der(in, len);
    case pkcs8:
      return kivsig::ec_key_from_pkcs8_der(in, len);
    case spki:
      return kivsig::ec_key_from_spki_der(in, len);
  }
  return nullptr;
}

// generic_pem reads the PEM text as OpenSSL's generic readers do: any private-key block, or the
// first "PUBLIC KEY" block as a SubjectPublicKeyInfo.
ssl_ptr<EVP_PKEY> generic_pem(structure s, const std::string& pem) {
  ssl_ptr<BIO> source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!source) return nullptr;
  if (s != spki) {
    return ssl_ptr<EVP_PKEY>(
        PEM_read_bio_PrivateKey(source.get(), nullptr, refuse_pass_phrase, nullptr));
  }
  unsigned char* der = nullptr;
  long len = 0;
  if (PEM_bytes_read_bio(&der, &len, nullptr, PEM_STRING_PUBLIC, source.get(), refuse_pass_phrase,
                         nullptr) != 1) {
    return nullptr;
  }
  const ssl_ptr<unsigned char> owned(der);
  return generic_der(spki,
                     std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto s = static_cast<structure>(data[0] % 3);
  const std::string der = data[1] % 2 == 0
                              ? std::string(reinterpret_cast<const char*>(data + 2), size - 2)
                              : edited_seed(s, data + 2, size - 2);
  const bool with_private = s != spki;

  const ssl_ptr<EVP_PKEY> fast = fast_der(s, der);
  if (fast) {
    const ssl_ptr<EVP_PKEY> generic = generic_der(s, der);
    require(generic != nullptr, "the fast reader took DER the generic reader refuses");
    require(same_key(fast.get(), generic.get(), with_private),
            "the fast and the generic reader read different keys from one DER text");
  }

  const std::string pem = kivsig_test::pem_of(block_names[s], der);
  const ssl_ptr<EVP_PKEY> generic = generic_pem(s, pem);
  ssl_ptr<EVP_PKEY> read;
  const auto pem_len = static_cast<uint32_t>(pem.size());
  const kivsig::key_read r = with_private ? kivsig::read_private_key(pem.data(), pem_len, read)
                                          : kivsig::read_public_key(pem.data(), pem_len, read);
  require((r == kivsig::key_read::ok) == (generic != nullptr),
          "the library and the generic reader disagree on a PEM text");
  if (read && generic) {
    require(same_key(read.get(), generic.get(), with_private),
            "the library and the generic reader read different keys from one PEM text");
  }
  return 0;
}

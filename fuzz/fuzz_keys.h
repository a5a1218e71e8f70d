// A fresh P-256 key pair as PEM texts, for the fuzz targets and the seed writer. No key is read
// from or written to disk here.
#ifndef KIVSIG_FUZZ_FUZZ_KEYS_H
#define KIVSIG_FUZZ_FUZZ_KEYS_H

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace kivsig_fuzz {

struct pem_pair {
  std::string private_pem;  // PKCS#8 "PRIVATE KEY" block
  std::string public_pem;   // SubjectPublicKeyInfo "PUBLIC KEY" block
};

struct openssl_free {
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// make_ec_pair generates a P-256 key pair; it aborts when OpenSSL cannot (nothing can be fuzzed
// without one).
inline pem_pair make_ec_pair() {
  const std::unique_ptr<EVP_PKEY, openssl_free> pkey(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  const std::unique_ptr<BIO, openssl_free> priv(BIO_new(BIO_s_mem()));
  const std::unique_ptr<BIO, openssl_free> pub(BIO_new(BIO_s_mem()));
  if (!pkey || !priv || !pub ||
      PEM_write_bio_PrivateKey(priv.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_PUBKEY(pub.get(), pkey.get()) != 1) {
    std::fputs("cannot generate a P-256 key pair\n", stderr);
    std::abort();
  }
  char* text = nullptr;
  pem_pair pair;
  long len = BIO_get_mem_data(priv.get(), &text);
  pair.private_pem.assign(text, static_cast<size_t>(len));
  len = BIO_get_mem_data(pub.get(), &text);
  pair.public_pem.assign(text, static_cast<size_t>(len));
  return pair;
}

}  // namespace kivsig_fuzz

#endif  // KIVSIG_FUZZ_FUZZ_KEYS_H

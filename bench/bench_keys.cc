#include "bench/bench_keys.h"

#include <cstdio>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "tests/test_keys.h"

namespace kivsig_bench {
namespace {

bool fail(const char* what) {
  std::fprintf(stderr, "key pair: %s failed\n", what);
  return false;
}

// The keys are never encrypted, and without a callback OpenSSL would ask on the terminal.
int refuse_pass_phrase(char*, int, int, void*) {
  return -1;
}

}  // namespace

kivsig::ssl_ptr<EVP_PKEY> read_private_pem(const std::string& pem) {
  kivsig::ssl_ptr<BIO> source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!source) return nullptr;
  return kivsig::ssl_ptr<EVP_PKEY>(
      PEM_read_bio_PrivateKey(source.get(), nullptr, refuse_pass_phrase, nullptr));
}

kivsig::ssl_ptr<EVP_PKEY> read_public_pem(const std::string& pem) {
  kivsig::ssl_ptr<BIO> source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!source) return nullptr;
  return kivsig::ssl_ptr<EVP_PKEY>(
      PEM_read_bio_PUBKEY(source.get(), nullptr, refuse_pass_phrase, nullptr));
}

bool make_key_pair(key_pair& keys) {
  const kivsig_test::key_pair& made = kivsig_test::ec_key();
  keys.private_pem = made.private_pem;
  keys.public_pem = made.public_pem;

  // Both parsed keys come back from the PEM texts, so every form timed holds the same key.
  keys.private_key = read_private_pem(keys.private_pem);
  if (!keys.private_key) return fail("PEM_read_bio_PrivateKey");
  keys.public_key = read_public_pem(keys.public_pem);
  if (!keys.public_key) return fail("PEM_read_bio_PUBKEY");
  return true;
}

}  // namespace kivsig_bench

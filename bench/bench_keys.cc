#include "bench/bench_keys.h"

#include <cstdio>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace kivsig_bench {
namespace {

bool fail(const char* what) {
  std::fprintf(stderr, "key pair: %s failed\n", what);
  return false;
}

// pem_text runs one PEM writer into a memory sink and sets `out` to what it wrote.
template <typename Writer>
bool pem_text(Writer write, std::string& out) {
  kivsig::ssl_ptr<BIO> sink(BIO_new(BIO_s_mem()));
  if (!sink || write(sink.get()) != 1) return false;
  char* text = nullptr;
  const long len = BIO_get_mem_data(sink.get(), &text);
  if (len <= 0) return false;
  out.assign(text, static_cast<size_t>(len));
  return true;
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
  kivsig::ssl_ptr<EVP_PKEY> generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!generated) return fail("EVP_PKEY_Q_keygen");
  if (!pem_text(
          [&](BIO* sink) {
            return PEM_write_bio_PrivateKey(sink, generated.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr);
          },
          keys.private_pem)) {
    return fail("PEM_write_bio_PrivateKey");
  }
  if (!pem_text([&](BIO* sink) { return PEM_write_bio_PUBKEY(sink, generated.get()); },
                keys.public_pem)) {
    return fail("PEM_write_bio_PUBKEY");
  }

  // Both parsed keys come back from the PEM texts, so every form timed holds the same key.
  keys.private_key = read_private_pem(keys.private_pem);
  if (!keys.private_key) return fail("PEM_read_bio_PrivateKey");
  keys.public_key = read_public_pem(keys.public_pem);
  if (!keys.public_key) return fail("PEM_read_bio_PUBKEY");
  return true;
}

}  // namespace kivsig_bench

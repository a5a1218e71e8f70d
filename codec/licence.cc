#include "codec/licence.h"

#include <climits>
#include <cstdio>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "codec/ssl_ptr.h"

namespace kivsig {
namespace {

// Keys are stored unencrypted. Without a callback OpenSSL would prompt for a pass phrase on the
// terminal and block the calling server; refusing makes an encrypted key an unreadable one.
int refuse_pass_phrase(char*, int, int, void*) {
  return -1;
}

// mem_source wraps the caller's bytes in a read-only memory BIO. BIO_new_mem_buf takes an int and
// reads a negative length as "up to the first NUL", so lengths beyond INT_MAX are refused here.
ssl_ptr<BIO> mem_source(const char* key, uint32_t key_len) {
  if (key == nullptr || key_len > static_cast<uint32_t>(INT_MAX)) return nullptr;
  return ssl_ptr<BIO>(BIO_new_mem_buf(key, static_cast<int>(key_len)));
}

}  // namespace

int get_licence(unsigned char* signature, uint32_t& signature_len, const unsigned char* data,
                size_t data_len, const char* key, uint32_t key_len) {
  ssl_ptr<EVP_PKEY> pkey;
  {
    ssl_ptr<BIO> bio = mem_source(key, key_len);
    if (!bio) {
      std::fputs("1\n", stdout);
      return licence_no_key;
    }
    pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, nullptr));
  }  // the memory source is gone before the outcome is looked at
  if (!pkey) {
    std::fputs("2\n", stdout);
    return licence_no_key;
  }
  // Signing writes up to the key's largest signature: never past the caller's buffer.
  const int max_size = EVP_PKEY_get_size(pkey.get());
  if (max_size <= 0 || static_cast<uint32_t>(max_size) > signature_len) return licence_sign_fail;

  ssl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) return licence_sign_fail;
  size_t len = signature_len;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &len, data, data_len) != 1) {
    return licence_sign_fail;
  }
  signature_len = static_cast<uint32_t>(len);
  return licence_ok;
}

int check_licence(const unsigned char* signature, uint32_t signature_len, const unsigned char* data,
                  size_t data_len, const char* key, uint32_t key_len) {
  ssl_ptr<EVP_PKEY> pkey;
  {
    ssl_ptr<BIO> bio = mem_source(key, key_len);
    if (!bio) return licence_no_key;
    pkey.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_pass_phrase, nullptr));
  }
  if (!pkey) return licence_no_key;

  ssl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) return licence_sign_fail;
  // An invalid signature (0) and an error inside the verification (negative) are not told apart.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), signature, signature_len, data, data_len) != 1) {
    return licence_sign_fail;
  }
  return licence_ok;
}

}  // namespace kivsig

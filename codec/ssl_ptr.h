// ssl_ptr<T> owns one libcrypto object and frees it with the matching *_free call, so every path
// out of a function releases what it created.
#ifndef KIVSIG_CODEC_SSL_PTR_H
#define KIVSIG_CODEC_SSL_PTR_H

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>

namespace kivsig {

struct ssl_free {
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

template <typename T>
using ssl_ptr = std::unique_ptr<T, ssl_free>;

}  // namespace kivsig

#endif  // KIVSIG_CODEC_SSL_PTR_H

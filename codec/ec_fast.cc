// EC keys on named curves, read straight from their DER structures into provider keys. The generic
// OpenSSL 3 readers try every provider decoder on the bytes, which for the P-256 keys sigs are
// issued with costs several signatures' worth of time. Anything these readers do not take whole
// is left to the generic readers, so both accept and refuse the same texts.
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "codec/keys.h"

namespace kivsig {
namespace {

// der_reader walks DER elements of one constructed value, in order.
struct der_reader {
  const unsigned char* p;
  long left;

  // The form DER gives each element read here: SEQUENCEs and the explicit [0] and [1] tags are
  // constructed, everything else (INTEGER, OCTET STRING, OBJECT IDENTIFIER, BIT STRING) primitive.
  static bool constructed_form(int tag, int tag_class) {
    return tag_class == V_ASN1_CONTEXT_SPECIFIC || tag == V_ASN1_SEQUENCE;
  }

  // peek reads the header of the next element without taking it. True when the element carries
  // `tag` in `tag_class` in its DER form with a definite length; `body` and `len` receive its
  // content.
  bool peek(int tag, int tag_class, const unsigned char*& body, long& len) const {
    if (left <= 0) return false;
    const unsigned char* q = p;
    int got_tag = 0;
    int got_class = 0;
    const int info = ASN1_get_object(&q, &len, &got_tag, &got_class, left);
    if ((info & 0x80) != 0 || (info & 0x01) != 0 || got_tag != tag || got_class != tag_class ||
        ((info & V_ASN1_CONSTRUCTED) != 0) != constructed_form(tag, tag_class)) {
      return false;
    }
    body = q;
    return true;
  }

  // next takes the next element, which must be as peek requires.
  bool next(int tag, int tag_class, const unsigned char*& body, long& len) {
    if (!peek(tag, tag_class, body, len)) return false;
    left -= static_cast<long>(body - p) + len;
    p = body + len;
    return true;
  }

  bool next_is(int tag, int tag_class) const {
    const unsigned char* body = nullptr;
    long len = 0;
    return peek(tag, tag_class, body, len);
  }

  bool done() const { return left == 0; }
};

// enter opens the constructed element of `tag` at the reader and returns a reader over its content.
bool enter(der_reader& outer, int tag, int tag_class, der_reader& inner) {
  const unsigned char* body = nullptr;
  long len = 0;
  if (!outer.next(tag, tag_class, body, len)) return false;
  inner = der_reader{body, len};
  return true;
}

// curve_name returns the short name of a named-curve OID, or null.
const char* curve_name(const unsigned char* oid, long oid_len) {
  const unsigned char* in = oid;
  ssl_ptr<ASN1_OBJECT> object(d2i_ASN1_OBJECT(nullptr, &in, oid_len));
  if (!object || in != oid + oid_len) return nullptr;
  const int nid = OBJ_obj2nid(object.get());
  return nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
}

// read_curve_oid takes an OBJECT IDENTIFIER element and returns its curve name.
const char* read_curve_oid(der_reader& r) {
  // An element's full encoding is needed for d2i_ASN1_OBJECT: take it from the reader's position.
  const unsigned char* start = r.p;
  const unsigned char* body = nullptr;
  long len = 0;
  if (!r.next(V_ASN1_OBJECT, V_ASN1_UNIVERSAL, body, len)) return nullptr;
  return curve_name(start, static_cast<long>(body - start) + len);
}

// at_infinity tells whether an encoded EC point is the point at infinity, the single octet 00.
// Anyone can make a signature that verifies against that "key".
bool at_infinity(const unsigned char* point, long len) {
  return len == 1 && point[0] == 0;
}

// bit_string_octets takes a BIT STRING element without unused bits and returns its octets.
bool bit_string_octets(der_reader& r, const unsigned char*& octets, long& len) {
  const unsigned char* body = nullptr;
  long body_len = 0;
  if (!r.next(V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, body, body_len)) return false;
  if (body_len < 2 || body[0] != 0) return false;
  octets = body + 1;
  len = body_len - 1;
  return true;
}

// ec_private_key holds the parts of an ECPrivateKey structure.
struct ec_private_key {
  const char* curve = nullptr;  // from the [0] parameters, when present
  const unsigned char* priv = nullptr;
  long priv_len = 0;
  const unsigned char* pub = nullptr;
  long pub_len = 0;
};

// parse_ec_private_key reads ECPrivateKey ::= SEQUENCE { version INTEGER (1), privateKey OCTET
// STRING, [0] ECParameters OPTIONAL (named curve only), [1] BIT STRING OPTIONAL }, which must fill
// `der_len` exactly and carry the public key.
bool parse_ec_private_key(const unsigned char* der, long der_len, ec_private_key& key) {
  der_reader top{der, der_len};
  der_reader seq{nullptr, 0};
  if (!enter(top, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, seq) || !top.done()) return false;
  const unsigned char* version = nullptr;
  long version_len = 0;
  if (!seq.next(V_ASN1_INTEGER, V_ASN1_UNIVERSAL, version, version_len) || version_len != 1 ||
      version[0] != 1) {
    return false;
  }
  if (!seq.next(V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, key.priv, key.priv_len) ||
      key.priv_len < 1 || key.priv_len > 66) {
    return false;
  }
  if (seq.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) {
    der_reader parameters{nullptr, 0};
    if (!enter(seq, 0, V_ASN1_CONTEXT_SPECIFIC, parameters)) return false;
    key.curve = read_curve_oid(parameters);
    if (key.curve == nullptr || !parameters.done()) return false;
  }
  der_reader public_key{nullptr, 0};
  if (!enter(seq, 1, V_ASN1_CONTEXT_SPECIFIC, public_key) ||
      !bit_string_octets(public_key, key.pub, key.pub_len) || !public_key.done()) {
    return false;
  }
  return seq.done();
}

// parameters_key makes a key that holds only the domain parameters of a named curve.
ssl_ptr<EVP_PKEY> parameters_key(const char* curve) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_end()};
  ssl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEY_PARAMETERS, params) != 1) {
    return nullptr;
  }
  return ssl_ptr<EVP_PKEY>(made);
}

// p256_parameters is P-256 without a key, made once and never changed. Setting up a curve's group
// from its name costs most of a public key's decoding; copying it from this key costs a tenth.
const EVP_PKEY* p256_parameters() {
  static const ssl_ptr<EVP_PKEY> parameters = parameters_key("prime256v1");
  return parameters.get();
}

// public_from_parameters makes a public key from a parameters-only key and a point.
ssl_ptr<EVP_PKEY> public_from_parameters(const EVP_PKEY* parameters, const unsigned char* pub,
                                         long pub_len) {
  ssl_ptr<EVP_PKEY> key(EVP_PKEY_dup(const_cast<EVP_PKEY*>(parameters)));
  if (!key || EVP_PKEY_set1_encoded_public_key(key.get(), pub, static_cast<size_t>(pub_len)) != 1) {
    return nullptr;
  }
  return key;
}

// from_parts makes a provider EC key from a curve name, a public point and, when given, the
// private scalar (big-endian octets).
ssl_ptr<EVP_PKEY> from_parts(const char* curve, const unsigned char* pub, long pub_len,
                             const unsigned char* priv, long priv_len) {
  ssl_ptr<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub,
                                       static_cast<size_t>(pub_len)) != 1) {
    return nullptr;
  }
  ssl_ptr<BIGNUM> scalar;
  if (priv != nullptr) {
    scalar.reset(BN_secure_new());
    if (!scalar || BN_bin2bn(priv, static_cast<int>(priv_len), scalar.get()) == nullptr ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1) {
      return nullptr;
    }
  }
  ssl_ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  ssl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  return ssl_ptr<EVP_PKEY>(made);
}

}  // namespace

bool ec_public_at_infinity(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return false;
  unsigned char point[1];
  size_t len = 0;
  // Only the point at infinity encodes in one octet; any other point fails to fit.
  const error_queue_mark mark;
  return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                         sizeof point, &len) == 1 &&
         at_infinity(point, static_cast<long>(len));
}

ssl_ptr<EVP_PKEY> ec_key_from_traditional_der(const unsigned char* der, long der_len) {
  ec_private_key key;
  if (!parse_ec_private_key(der, der_len, key) || key.curve == nullptr) return nullptr;
  return from_parts(key.curve, key.pub, key.pub_len, key.priv, key.priv_len);
}

ssl_ptr<EVP_PKEY> ec_key_from_pkcs8_der(const unsigned char* der, long der_len) {
  const unsigned char* in = der;
  ssl_ptr<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, der_len));
  if (!p8 || in != der + der_len) return nullptr;
  const ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* inner = nullptr;
  int inner_len = 0;
  const X509_ALGOR* algorithm_id = nullptr;
  if (PKCS8_pkey_get0(&algorithm, &inner, &inner_len, &algorithm_id, p8.get()) != 1 ||
      OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) {
    return nullptr;
  }
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(nullptr, &parameter_type, &parameter, algorithm_id);
  if (parameter_type != V_ASN1_OBJECT) return nullptr;
  const int nid = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter));
  const char* curve = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
  ec_private_key key;
  if (curve == nullptr || !parse_ec_private_key(inner, inner_len, key)) return nullptr;
  // Parameters repeated inside the key must name the same curve.
  if (key.curve != nullptr && key.curve != curve) return nullptr;
  return from_parts(curve, key.pub, key.pub_len, key.priv, key.priv_len);
}

ssl_ptr<EVP_PKEY> ec_key_from_spki_der(const unsigned char* der, long der_len) {
  // SubjectPublicKeyInfo ::= SEQUENCE { SEQUENCE { id-ecPublicKey, namedCurve }, BIT STRING }
  der_reader top{der, der_len};
  der_reader spki{nullptr, 0};
  der_reader algorithm{nullptr, 0};
  if (!enter(top, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, spki) ||
      !enter(spki, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, algorithm)) {
    return nullptr;
  }
  const unsigned char* oid = nullptr;
  long oid_len = 0;
  static const unsigned char ec_public_key_oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  if (!algorithm.next(V_ASN1_OBJECT, V_ASN1_UNIVERSAL, oid, oid_len) ||
      oid_len != static_cast<long>(sizeof ec_public_key_oid) ||
      std::memcmp(oid, ec_public_key_oid, sizeof ec_public_key_oid) != 0) {
    return nullptr;
  }
  const char* curve = read_curve_oid(algorithm);
  const unsigned char* pub = nullptr;
  long pub_len = 0;
  if (curve == nullptr || !algorithm.done() || !bit_string_octets(spki, pub, pub_len) ||
      !spki.done() || at_infinity(pub, pub_len)) {
    return nullptr;
  }
  if (std::strcmp(curve, "prime256v1") == 0 && p256_parameters() != nullptr) {
    return public_from_parameters(p256_parameters(), pub, pub_len);
  }
  return from_parts(curve, pub, pub_len, nullptr, 0);
}

}  // namespace kivsig

// Bad input to the exported functions: key texts that hold no usable key, deep nesting and invalid
// UTF-8 in ticket documents, random bytes as sigs, and a plain-JSON sig of ten megabytes. Each
// ends in a defined result, without a crash or a leak (`make sanitize` runs this under ASan).
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include "kivsig/sig_api.h"
#include "kivsig/sig_key.h"
#include "sig/ticket.h"
#include "tests/sig_test_util.h"
#include "tests/test_keys.h"

namespace {

using kivsig_test::ec_key;
using kivsig_test::parse;
using kivsig_test::unpack_token;

constexpr uint32_t sdkappid = 1400000001;

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// issue_ex2 issues a token sig with the exported function and captures what it prints.
int issue_ex2(const std::string& key, const std::string& identifier, std::string& sig,
              std::string& err, std::string& printed) {
  testing::internal::CaptureStdout();
  const int r = kiv_gen_signature_ex2(sdkappid, identifier, sig, key, err);
  std::fflush(stdout);
  printed = testing::internal::GetCapturedStdout();
  return r;
}

// issue_doc issues a sig of `format` from a document text with the exported function.
int issue_doc(const std::string& doc, uint32_t format, std::string& sig, std::string& err) {
  const std::string& key = ec_key().private_pem;
  return kiv_gen_signature(doc, sig, key.data(), static_cast<uint32_t>(key.size()), err, format);
}

struct check_outcome {
  int result;
  std::string err = "previous";
  uint32_t expire = 7, init_time = 7;
};

check_outcome check(const std::string& sig, const std::string& pubkey,
                    const std::string& identifier = "user1") {
  check_outcome o{0};
  o.result =
      kiv_check_signature_ex2(sig, pubkey, sdkappid, identifier, o.expire, o.init_time, o.err);
  return o;
}

std::string cut(const std::string& pem, size_t keep) {
  return pem.substr(0, keep);
}

std::string without_end_line(const std::string& pem) {
  return pem.substr(0, pem.find("-----END"));
}

TEST(BadInput, PrivateKeyTextsThatHoldNoUsableKey) {
  std::mt19937 rng(1);
  const std::string& pem = ec_key().private_pem;
  const struct {
    const char* name;
    std::string key;
  } cases[] = {
      {"random binary bytes", random_bytes(rng, 1024)},
      {"binary bytes with NULs only", std::string(512, '\0')},
      {"binary bytes after the PEM header",
       "-----BEGIN PRIVATE KEY-----\n" + random_bytes(rng, 300)},
      {"a certificate", kivsig_test::certificate_pem(pem)},
      {"truncated in the middle", cut(pem, pem.size() / 2)},
      {"truncated before the end line", without_end_line(pem)},
      {"one base64 character removed", pem.substr(0, 40) + pem.substr(41)},
      {"an encrypted key: no pass phrase is asked for", kivsig_test::encrypted_pem(pem)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sig = "previous", err, printed;
    EXPECT_EQ(-2, issue_ex2(c.key, "user1", sig, err, printed));
    EXPECT_EQ("2\n", printed);
    EXPECT_EQ("previous", sig);
    const std::string serial_head =
        "KIV.appid_at_3rd:0\nKIV.account_type:0\nKIV.identifier:user1\nKIV.sdk_appid:1400000001\n"
        "KIV.time:";
    const std::string tail = "\nKIV.expire_after:15552000\nget_licence err code:-1\n";
    EXPECT_EQ(serial_head, err.substr(0, serial_head.size()));
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(tail, err.substr(err.size() - tail.size()));
  }
}

TEST(BadInput, PrivateKeyAfterACertificateStillSigns) {
  const std::string& pem = ec_key().private_pem;
  std::string sig, err, printed;
  ASSERT_EQ(0, issue_ex2(kivsig_test::certificate_pem(pem) + pem, "user1", sig, err, printed));
  EXPECT_EQ("", printed);
  EXPECT_EQ(0, check(sig, ec_key().public_pem).result);
}

TEST(BadInput, PublicKeyTextsThatHoldNoUsableKey) {
  std::mt19937 rng(2);
  const std::string& pem = ec_key().public_pem;
  const std::string certificate = kivsig_test::certificate_pem(ec_key().private_pem);
  std::string token, plain, err;
  ASSERT_EQ(0, kiv_gen_signature_ex2(sdkappid, "user1", token, ec_key().private_pem, err));
  ASSERT_EQ(0,
            issue_doc(kivsig::fill_ticket_template(0, "user1", "0", sdkappid, 600), 0, plain, err));
  const struct {
    const char* name;
    std::string key;
    int result;
    std::string err;
  } cases[] = {
      {"random binary bytes", random_bytes(rng, 1024), 8, " check_licence failed iRet:-1"},
      {"binary bytes with NULs only", std::string(512, '\0'), 8, " check_licence failed iRet:-1"},
      {"a certificate of the right key", certificate, 8, " check_licence failed iRet:-1"},
      {"truncated in the middle", cut(pem, pem.size() / 2), 8, " check_licence failed iRet:-1"},
      {"truncated before the end line", without_end_line(pem), 8, " check_licence failed iRet:-1"},
      {"the header line only", "-----BEGIN PUBLIC KEY-----\n", 8, " check_licence failed iRet:-1"},
      {"the right key after a certificate", certificate + pem, 0, "previous"},
      {"the right key followed by binary bytes", pem + random_bytes(rng, 200), 0, "previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sig : {token, plain}) {
      const check_outcome o = check(sig, c.key);
      EXPECT_EQ(c.result, o.result);
      EXPECT_EQ(c.err, o.err);
      if (c.result != 0) {
        EXPECT_EQ(7u, o.expire);
        EXPECT_EQ(7u, o.init_time);
      }
    }
  }
}

TEST(BadInput, DeeplyNestedTicketDocuments) {
  std::string deep_objects;
  for (int i = 0; i < 30000; ++i) deep_objects += "{\"a\":";
  const std::string deep_closed = std::string(30000, '[') + std::string(30000, ']');
  const struct {
    const char* name;
    std::string doc;
  } cases[] = {
      {"50000 open brackets", std::string(50000, '[')},
      {"30000 open objects", deep_objects},
      {"30000 closed brackets", deep_closed},
      {"ticket members, then a member nested 30000 deep",
       R"({"KIV.account_type":"0","KIV.identifier":"user1","KIV.sdk_appid":"1400000001",)"
       R"("KIV.expire_after":"60","deep":)" +
           deep_closed + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const uint32_t format : {0u, 1u}) {
      std::string sig = "previous", err;
      EXPECT_EQ(-1, issue_doc(c.doc, format, sig, err));
      EXPECT_EQ(c.doc + " json decode failed, err code:-1\n", err);
      EXPECT_EQ("previous", sig);
    }
  }
}

TEST(BadInput, NestingWithinTheReadersLimitIsIssuedAndChecked) {
  const std::string nested = std::string(200, '[') + "\"x\"" + std::string(200, ']');
  const std::string doc =
      R"({"KIV.account_type":"0","KIV.identifier":"user1","KIV.sdk_appid":"1400000001",)"
      R"("KIV.expire_after":"600","nested":)" +
      nested + "}";
  std::string sig, err;
  ASSERT_EQ(0, issue_doc(doc, 0, sig, err)) << err;
  EXPECT_EQ(0, check(sig, ec_key().public_pem).result);
  EXPECT_EQ(parse(nested), parse(sig)["nested"]);
}

// Invalid UTF-8: a lone continuation byte, 0xFE and 0xFF, an overlong NUL, an encoded surrogate, a
// code point above U+10FFFF, and a sequence cut short. Every byte is carried as it is.
const std::string bad_utf8("\x80\xfe\xff\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82", 14);

TEST(BadInput, InvalidUtf8InEveryMemberRoundTrips) {
  Json::Value members(Json::objectValue);
  members["KIV.account_type"] = "0" + bad_utf8;
  members["KIV.identifier"] = "user" + bad_utf8;
  members["KIV.appid_at_3rd"] = bad_utf8;
  members["KIV.sdk_appid"] = "1400000001" + bad_utf8;
  members["KIV.expire_after"] = "600" + bad_utf8;  // reads as 600
  members["KIV.version"] = bad_utf8;
  members[bad_utf8] = bad_utf8;
  const std::string doc = kivsig::render_document(members);
  ASSERT_NE(std::string::npos, doc.find(bad_utf8));  // raw bytes, no \u escapes

  const std::string& pub = ec_key().public_pem;
  const SigInfo expected{"0", "0", "1400000001" + bad_utf8, "user" + bad_utf8};
  for (const uint32_t format : {0u, 1u}) {
    SCOPED_TRACE(format);
    std::string sig, err = "previous";
    ASSERT_EQ(0, issue_doc(doc, format, sig, err)) << err;
    EXPECT_EQ("previous", err);
    const Json::Value issued = parse(format == 1 ? unpack_token(sig) : sig);
    for (const char* name : {"KIV.account_type", "KIV.identifier", "KIV.appid_at_3rd",
                             "KIV.sdk_appid", "KIV.expire_after", "KIV.version"}) {
      EXPECT_EQ(members[name].asString(), issued[name].asString()) << name;
    }
    EXPECT_EQ(bad_utf8, issued[bad_utf8].asString());

    uint32_t expire = 0, init_time = 0;
    EXPECT_EQ(0, kiv_check_signature_ex(sig, pub.data(), static_cast<uint32_t>(pub.size()),
                                        expected, expire, init_time, err))
        << err;
    EXPECT_EQ(600u, expire);
    // The exported form with a number compares the app id text, which holds more than digits.
    err.clear();
    EXPECT_EQ(
        14, kiv_check_signature_ex2(sig, pub, sdkappid, "user" + bad_utf8, expire, init_time, err));
    EXPECT_EQ("sig(1400000001" + bad_utf8 + ") != req(1400000001)(sdk_appid not match)", err);
  }

  // Through the template: identifier and appid_at_3rd of invalid UTF-8.
  std::string sig, err;
  ASSERT_EQ(0, kiv_gen_signature_ex(600, bad_utf8, sdkappid, bad_utf8, 0, sig,
                                    ec_key().private_pem.data(),
                                    static_cast<uint32_t>(ec_key().private_pem.size()), err))
      << err;
  const check_outcome o = check(sig, pub, bad_utf8);
  EXPECT_EQ(0, o.result) << o.err;
  EXPECT_EQ(600u, o.expire);
  EXPECT_EQ(bad_utf8, parse(unpack_token(sig))["KIV.appid_at_3rd"].asString());
}

TEST(BadInput, RandomBytesAsSigs) {
  std::mt19937 rng(3);
  const std::string& pub = ec_key().public_pem;
  for (int i = 0; i < 3000; ++i) {
    std::string sig = random_bytes(rng, 1 + rng() % 1500);
    // Some start like a plain-JSON sig, some like a token (the zlib header in the token alphabet).
    if (i % 3 == 1) sig = "{\"KIV.sig\":\"" + sig;
    if (i % 3 == 2) sig = "eJ" + sig.substr(0, sig.size() % 700);
    const check_outcome o = check(sig, pub);
    ASSERT_TRUE((o.result >= 1 && o.result <= 10) || o.result == 13 || o.result == 14) << o.result;
    EXPECT_EQ(7u, o.expire);
    EXPECT_EQ(7u, o.init_time);
  }
}

TEST(BadInput, TenMegabytePlainJsonSigIsChecked) {
  const std::string pad(10 * 1024 * 1024, 'p');
  const std::string doc =
      R"({"KIV.account_type":"0","KIV.identifier":"user1","KIV.sdk_appid":"1400000001",)"
      R"("KIV.expire_after":"600","pad":")" +
      pad + "\"}";
  std::string sig, err;
  ASSERT_EQ(0, issue_doc(doc, 0, sig, err)) << err;
  EXPECT_GT(sig.size(), pad.size());
  const check_outcome o = check(sig, ec_key().public_pem);
  EXPECT_EQ(0, o.result) << o.err;
  EXPECT_EQ(600u, o.expire);
}

// A line comment ending in a blank, kept with a member of the caller's document, used to swallow
// the next member of the rendering (or its closing brace), so the issued sig did not check.
TEST(BadInput, LineCommentEndingInABlankKeepsTheRenderingWhole) {
  const std::string doc =
      "{\"KIV.account_type\":\"0\", // note \n"
      "\"KIV.identifier\":\"user1\",\"KIV.sdk_appid\":\"1400000001\",\n"
      "\"KIV.expire_after\":\"600\", \"zz\":\"last\" // \n}";
  const Json::Value before = parse(doc);
  const Json::Value after = parse(kivsig::render_document(before));
  EXPECT_EQ(before.getMemberNames(), after.getMemberNames());
  for (const uint32_t format : {0u, 1u}) {
    SCOPED_TRACE(format);
    std::string sig, err;
    ASSERT_EQ(0, issue_doc(doc, format, sig, err)) << err;
    const check_outcome o = check(sig, ec_key().public_pem);
    EXPECT_EQ(0, o.result) << o.err;
    EXPECT_EQ("last", parse(format == 1 ? unpack_token(sig) : sig)["zz"].asString());
  }
}

// A million comments on one line. jsoncpp looks back from every comment it collects to the end of
// the last value, so collecting these would take hours; checking never reads comments and issuing
// keeps at most 64.
TEST(BadInput, CommentBombsCostTimeInProportionToTheirSize) {
  std::string comments;
  for (int i = 0; i < 1000000; ++i) comments += "/**/";
  const std::string bomb = R"({"a":"b")" + comments + "}";
  const check_outcome bare = check(bomb, ec_key().public_pem);
  EXPECT_EQ(7, bare.result);  // no KIV.sig
  EXPECT_EQ("previous", bare.err);

  // The same comments inside a genuine plain sig change nothing.
  std::string sig, err;
  ASSERT_EQ(0,
            issue_doc(kivsig::fill_ticket_template(0, "user1", "0", sdkappid, 600), 0, sig, err));
  const size_t first_value_end = sig.find("\",\n");
  ASSERT_NE(std::string::npos, first_value_end);
  const std::string bombed =
      sig.substr(0, first_value_end + 1) + comments + sig.substr(first_value_end + 1);
  const check_outcome o = check(bombed, ec_key().public_pem);
  EXPECT_EQ(0, o.result) << o.err;
  EXPECT_EQ(600u, o.expire);

  for (const uint32_t format : {0u, 1u}) {
    std::string issued = "previous", why;
    EXPECT_EQ(-1, issue_doc(bombed, format, issued, why));
    EXPECT_EQ(bombed + " json decode failed, err code:-1\n", why);
    EXPECT_EQ("previous", issued);
  }
}

// Names cut at their first NUL must not let one document name two users: signed as a ticket for
// bob (the later name in byte order won) while a reader of the text sees alice.
TEST(BadInput, MemberNamesThatCollideOnceCutAreRefused) {
  const std::string doc =
      R"({"KIV.identifier\u0000":"bob","KIV.identifier":"alice","KIV.account_type":"0",)"
      R"("KIV.appid_at_3rd":"0","KIV.sdk_appid":"1400000001","KIV.expire_after":"600"})";
  for (const uint32_t format : {0u, 1u}) {
    SCOPED_TRACE(format);
    std::string sig = "previous", err;
    EXPECT_EQ(-1, issue_doc(doc, format, sig, err));
    EXPECT_EQ(doc + " json decode failed, err code:-1\n", err);
    EXPECT_EQ("previous", sig);
  }

  // A genuine sig for alice with a second identifier member added under the cut name.
  std::string plain, err;
  ASSERT_EQ(0,
            issue_doc(kivsig::fill_ticket_template(0, "alice", "0", sdkappid, 600), 0, plain, err));
  const std::string colliding = "{\n   \"KIV.identifier\\u0000\" : \"bob\"," + plain.substr(1);
  for (const std::string& sig : {colliding, kivsig_test::pack_token(colliding)}) {
    for (const char* identifier : {"alice", "bob"}) {
      SCOPED_TRACE(identifier);
      const check_outcome o = check(sig, ec_key().public_pem, identifier);
      EXPECT_EQ(10, o.result);
      EXPECT_EQ(" reader parse failed", o.err);
    }
  }
  // One name with a NUL and nothing to collide with is read cut, as always.
  const std::string alice = "\"KIV.identifier\" : \"alice\",";
  std::string single = colliding;
  single.erase(single.find(alice), alice.size());
  std::string sig;
  ASSERT_EQ(0, issue_doc(single, 0, sig, err)) << err;
  EXPECT_EQ("bob", parse(sig)["KIV.identifier"].asString());
  EXPECT_EQ(0, check(sig, ec_key().public_pem, "bob").result);
}

// What fails inside OpenSSL stays inside the call: the thread's error queue is left as the caller
// had it, so the caller's next OpenSSL call does not find the library's leftovers.
TEST(BadInput, FailuresLeaveTheOpenSslErrorQueueAsItWas) {
  const std::string& pem = ec_key().private_pem;
  const std::string& pub = ec_key().public_pem;
  std::string token, err, printed;
  ASSERT_EQ(0, kiv_gen_signature_ex2(sdkappid, "user1", token, pem, err));
  std::string damaged = unpack_token(token);
  const size_t sig_at = damaged.find("\"KIV.sig\" : \"") + 14;
  damaged[sig_at] = damaged[sig_at] == 'M' ? 'A' : 'M';  // the signature's DER header

  const struct {
    const char* name;
    std::function<int()> call;
    int result;
  } cases[] = {
      {"issuing with junk as the key",
       [&] { return issue_ex2("junk", "user1", token, err, printed); }, -2},
      {"issuing with an encrypted key",
       [&] { return issue_ex2(kivsig_test::encrypted_pem(pem), "user1", token, err, printed); },
       -2},
      {"issuing with a public key", [&] { return issue_ex2(pub, "user1", token, err, printed); },
       -2},
      {"checking with junk as the key", [&] { return check(token, "junk").result; }, 8},
      {"checking with a private key", [&] { return check(token, pem).result; }, 8},
      {"checking with another key",
       [&] { return check(token, kivsig_test::other_ec_key().public_pem).result; }, 8},
      {"checking a damaged signature", [&] { return check(damaged, pub).result; }, 8},
      {"loading junk as a private key",
       [&] {
         std::shared_ptr<const SigPrivateKey> key;
         return kiv_load_private_key("junk", 4, key);
       },
       -1},
      {"loading a private key as a public key",
       [&] {
         std::shared_ptr<const SigPublicKey> key;
         return kiv_load_public_key(pem.data(), static_cast<uint32_t>(pem.size()), key);
       },
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    EXPECT_EQ(c.result, c.call());
    EXPECT_EQ(0u, ERR_peek_error()) << ERR_error_string(ERR_peek_error(), nullptr);
    // An entry the caller had queued before the call is still there, alone.
    ERR_raise(ERR_LIB_USER, 42);
    EXPECT_EQ(c.result, c.call());
    const unsigned long left = ERR_get_error();
    EXPECT_EQ(ERR_LIB_USER, ERR_GET_LIB(left));
    EXPECT_EQ(42, ERR_GET_REASON(left));
    EXPECT_EQ(0u, ERR_get_error());
  }
}

}  // namespace

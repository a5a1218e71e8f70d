// Checking: wire-form detection, every failure with its text, the validity window and identity.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "codec/base64.h"
#include "codec/licence.h"
#include "kivsig/sig_api.h"
#include "sig/check.h"
#include "sig/issue.h"
#include "sig/ticket.h"
#include "tests/sig_test_util.h"
#include "tests/test_keys.h"

namespace {

using kivsig_test::ec_key;
using kivsig_test::pack_token;
using kivsig_test::parse;
using kivsig_test::unpack_token;

// Issue time for every sig built here unless a case passes its own. Every test that moves the
// clock starts again from this value.
constexpr uint32_t issued_at = 1450000000;
// 15552000 seconds is 180 × 86400, so 180 days. The exported generator writes this same validity,
// as the test of the exported functions expects.
constexpr uint32_t validity = 15552000;

// The clock reading shared by fixed_clock and the tests. SetUp puts it back to issued_at so that a
// test which moves it does not leak into the next one.
uint32_t fixed_now = issued_at;
// Handed to check_signature as its clock, so expiry decisions do not depend on the machine time.
// It takes no arguments, so the value it returns has to live in the global above.
uint32_t fixed_clock() {
  return fixed_now;
}

// The checks run with a fixed clock and, for plain-JSON sigs, local time in UTC.
class Check : public testing::Test {
 protected:
  // Plain-JSON sigs carry their time as local date-time text, so TZ is pinned to UTC. tzset makes
  // the C library reread the variable. Without it, issue and check could disagree by the machine's
  // offset.
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    fixed_now = issued_at;
  }
  // Removes the zone pinned in SetUp and rereads it, so the zone set by
  // PlainJsonTimesFollowTheLocalZone does not reach later tests.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  // Signs a ticket with the test EC private key at time now. Format 0 yields plain JSON and 1 a
  // packed token, as the decoding cases show. EXPECT is used instead of ASSERT because ASSERT
  // cannot return a value. On failure the error text is printed and whatever is in sig is
  // returned.
  static std::string issue(uint32_t format, const std::string& identifier = "user1",
                           uint32_t sdkappid = 1400000001, uint32_t expire = validity,
                           std::time_t now = issued_at) {
    const std::string& key = ec_key().private_pem;
    std::string sig, err;
    EXPECT_EQ(0, kivsig::issue_signature(
                     kivsig::fill_ticket_template(0, identifier, "0", sdkappid, expire), sig,
                     key.data(), static_cast<uint32_t>(key.size()), err, format, now))
        << err;
    return sig;
  }

  // expire and init_time start at 7, so a test can tell whether check_signature wrote them. Each
  // failing case expects both still to be 7.
  struct outcome {
    int result;
    std::string err;
    uint32_t expire = 7, init_time = 7;
  };

  // err starts as "previous" so that the cases can show which results leave it untouched. The
  // default identity matches what issue signs, so a check with defaults alone passes.
  static outcome check(const std::string& sig, const std::string& identifier = "user1",
                       const std::string& sdk_appid = "1400000001",
                       const std::string& pubkey = ec_key().public_pem) {
    outcome o{0, "previous"};
    const SigInfo info{"0", "0", sdk_appid, identifier};
    o.result = kivsig::check_signature(sig, pubkey.data(), static_cast<uint32_t>(pubkey.size()),
                                       info, o.expire, o.init_time, o.err, fixed_clock);
    return o;
  }

  // rewrite parses a plain-JSON sig, lets `change` edit it and renders it again.
  template <typename F>
  static std::string rewrite(const std::string& sig, F change) {
    // Parses the sig, applies the edit and renders it back to text, so each case changes one
    // member of an otherwise genuine document.
    Json::Value doc = parse(sig);
    change(doc);
    return kivsig::render_document(doc);
  }
};

// kiv_decode_signature reports which form a text is in and returns its JSON document without
// checking any signature. On failure document and format keep their sentinels "doc" and 9. On
// success err keeps "previous".
TEST_F(Check, DecodingReadsTheDocumentWithoutVerifyingIt) {
  const std::string token = issue(1);
  const std::string plain = issue(0);
  // Anyone can write a sig that decodes: one signed by nobody decodes as well as a genuine one.
  const std::string forged = R"({"KIV.identifier":"anyone","KIV.sig":"bm90IGEgc2lnbmF0dXJl"})";
  const struct {
    const char* name;
    std::string sig;
    int result;
    std::string document;
    uint32_t format;
    std::string err;
  } cases[] = {
      {"token", token, 0, unpack_token(token), 1, "previous"},
      {"plain JSON, as given", plain, 0, plain, 0, "previous"},
      {"signed by nobody", forged, 0, forged, 0, "previous"},
      {"empty", "", 1, "doc", 9, "strSig empty"},
      {"token not decodable", "_AAA", 2, "doc", 9, " base64_decode failed, data len:4,iRet:-1\n"},
      {"1024 bytes of token", std::string(1024, 'A'), 2, "doc", 9,
       " base64_decode failed, data len:1024,iRet:-1\n"},
      {"no zlib stream", "AAAA", 3, "doc", 9, "uncompress failed iRet:-3"},
      {"no members", "{}", 4, "doc", 9, " json parse filed"},
      {"an array", "[1]", 5, "doc", 9, " response.type:6 is not Json::objectValue\n"},
      {"the token's document does not parse", pack_token("hello"), 10, "doc", 9,
       " reader parse failed"},
      {"names alike once cut", R"({"a\u0000":"1","a":"2"})", 10, "doc", 9, " reader parse failed"},
  };
  // Each case starts from the same sentinels, so a value that was not written shows up as a
  // mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string document = "doc", err = "previous";
    uint32_t format = 9;
    EXPECT_EQ(c.result, kiv_decode_signature(c.sig, document, format, err));
    EXPECT_EQ(c.document, document);
    EXPECT_EQ(c.format, format);
    EXPECT_EQ(c.err, err);
    // Checking the same text stops at the same step with the same text.
    if (c.result != 0) {
      EXPECT_EQ(c.result, check(c.sig).result);
    }
  }
}

// Both forms must report the signed validity and the issue time through the output parameters, and
// leave err alone.
TEST_F(Check, IssuedSigsOfBothFormsAreValid) {
  for (const uint32_t format : {0u, 1u}) {
    SCOPED_TRACE(format);
    const outcome o = check(issue(format));
    EXPECT_EQ(0, o.result);
    EXPECT_EQ("previous", o.err);
    EXPECT_EQ(validity, o.expire);
    EXPECT_EQ(issued_at, o.init_time);
  }
}

// These entry points use the real clock, so init_time can only be bounded. The subtraction is
// unsigned, so an init_time in the future would wrap to a huge number and fail the bound.
TEST_F(Check, ExportedFunctionsAgreeWithTheClockOfTheMachine) {
  const std::string& pub = ec_key().public_pem;
  std::string sig, err = "previous";
  ASSERT_EQ(0, kiv_gen_signature_ex2(1400000001, "user1", sig, ec_key().private_pem, err));
  uint32_t expire = 0, init_time = 0;
  EXPECT_EQ(0, kiv_check_signature_ex2(sig, pub, 1400000001, "user1", expire, init_time, err));
  EXPECT_EQ("previous", err);
  EXPECT_EQ(validity, expire);
  EXPECT_LE(static_cast<uint32_t>(std::time(nullptr)) - init_time, 5u);

  // The first two fields of the expected identity are never read.
  const SigInfo info{"anything", "at all", "1400000001", "user1"};
  EXPECT_EQ(0, kiv_check_signature_ex(sig, pub.data(), static_cast<uint32_t>(pub.size()), info,
                                      expire, init_time, err));
  // The app id is compared as the unsigned decimal text of the number.
  EXPECT_EQ(14, kiv_check_signature_ex2(sig, pub, 3000000000u, "user1", expire, init_time, err));
  EXPECT_EQ("sig(1400000001) != req(3000000000)(sdk_appid not match)", err);
  EXPECT_EQ(1, kiv_check_signature_ex2("", pub, 1, "u", expire, init_time, err));
  EXPECT_EQ("strSig empty", err);
}

// One row per text: the expected result code and error text from check_signature.
struct text_case {
  const char* name;
  std::string sig;
  int result;
  std::string err;
};

// The result codes follow the order of the steps. 1 is empty input, 2 is base64 decoding, 3 is
// inflation, 4 is parsing plain JSON, 5 is the check for an object, and 10 is parsing a token's
// inner document. Zlib's -3 and -5 are its data and buffer errors; a stream inflating past 1024
// bytes gives the buffer error.
TEST_F(Check, SigTextsThatAreNoTicket) {
  const std::string long_sig = std::string(1024, 'A');
  const std::string huge_sig = std::string(10 * 1024 * 1024, 'x');
  // The 50000-bracket text fails at base64 decoding, not at JSON parsing, so it is reported as
  // data len:50000.
  const text_case cases[] = {
      {"empty", "", 1, "strSig empty"},
      {"empty object", "{}", 4, " json parse filed"},
      {"bare number", "12", 4, " json parse filed"},
      {"number then letters reads as JSON", "12abc", 4, " json parse filed"},
      {"bare string", "\"text\"", 4, " json parse filed"},
      {"true", "true", 4, " json parse filed"},
      {"null", "null", 4, " json parse filed"},
      {"non-empty array", "[1]", 5, " response.type:6 is not Json::objectValue\n"},
      {"1024 bytes of non-JSON", long_sig, 2, " base64_decode failed, data len:1024,iRet:-1\n"},
      {"10 MB of non-JSON", huge_sig, 2, " base64_decode failed, data len:10485760,iRet:-1\n"},
      {"pad as the first character of a group", "ABCD_xyz", 2,
       " base64_decode failed, data len:8,iRet:-1\n"},
      {"pad as the second character", "A_", 2, " base64_decode failed, data len:2,iRet:-1\n"},
      {"token that is no zlib stream", "QUJDRA__", 3, "uncompress failed iRet:-3"},
      {"token inflating past 1024 bytes", pack_token(std::string(2000, ' ')), 3,
       "uncompress failed iRet:-5"},
      {"token whose content is not JSON", pack_token("not json"), 10, " reader parse failed"},
      {"token holding an array", pack_token("[1,2]"), 5,
       " response.type:6 is not Json::objectValue\n"},
      {"nesting deeper than the reader allows", std::string(50000, '['), 2,
       " base64_decode failed, data len:50000,iRet:-1\n"},
      {"deep nesting inside a token", pack_token(std::string(1020, '[')), 10,
       " reader parse failed"},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    const outcome o = check(c.sig);
    EXPECT_EQ(c.result, o.result);
    EXPECT_EQ(c.err, o.err);
    EXPECT_EQ(7u, o.expire);
    EXPECT_EQ(7u, o.init_time);
  }
}

// Codes 6 and 7 come after decoding. A KIV.sig that is missing or not a string gives 7 and leaves
// err untouched, and malformed base64 gives 6. Each other missing or ill-typed member gives its
// own json_to_serial code. Removing KIV.appid_at_3rd passes that step but changes the signed text,
// so verification fails with -2.
TEST_F(Check, DocumentsWithBrokenMembers) {
  const std::string genuine = issue(0);
  const std::string long_sig_text(1024, 'A');
  const struct {
    const char* name;
    std::string sig;
    int result;
    std::string err;
  } cases[] = {
      {"KIV.sig missing: err untouched",
       rewrite(genuine, [](Json::Value& d) { d.removeMember("KIV.sig"); }), 7, "previous"},
      {"KIV.sig a number: err untouched",
       rewrite(genuine, [](Json::Value& d) { d["KIV.sig"] = 5; }), 7, "previous"},
      {"KIV.sig empty", rewrite(genuine, [](Json::Value& d) { d["KIV.sig"] = ""; }), 8,
       " check_licence failed iRet:-2"},
      {"KIV.sig of 1024 characters",
       rewrite(genuine, [&](Json::Value& d) { d["KIV.sig"] = long_sig_text; }), 6,
       " base64_decode failed iRet:-1"},
      {"KIV.sig with an early pad", rewrite(genuine, [](Json::Value& d) { d["KIV.sig"] = "A=="; }),
       6, " base64_decode failed iRet:-1"},
      {"account type missing",
       rewrite(genuine, [](Json::Value& d) { d.removeMember("KIV.account_type"); }), 7,
       " json_to_serial failed iRet:-5"},
      {"identifier a number, not a mismatch",
       rewrite(genuine, [](Json::Value& d) { d["KIV.identifier"] = 5; }), 7,
       " json_to_serial failed iRet:-6"},
      {"appid_at_3rd null", rewrite(genuine, [](Json::Value& d) { d["KIV.appid_at_3rd"] = {}; }), 7,
       " json_to_serial failed iRet:-4"},
      {"time missing", rewrite(genuine, [](Json::Value& d) { d.removeMember("KIV.time"); }), 7,
       " json_to_serial failed iRet:-8"},
      {"identifier changed",
       rewrite(genuine, [](Json::Value& d) { d["KIV.identifier"] = "user2"; }), 8,
       " check_licence failed iRet:-2"},
      {"validity changed",
       rewrite(genuine, [](Json::Value& d) { d["KIV.expire_after"] = "99999999"; }), 8,
       " check_licence failed iRet:-2"},
      {"appid_at_3rd removed",
       rewrite(genuine, [](Json::Value& d) { d.removeMember("KIV.appid_at_3rd"); }), 8,
       " check_licence failed iRet:-2"},
      {"version changed still checks",
       rewrite(genuine, [](Json::Value& d) { d["KIV.version"] = "1"; }), 0, "previous"},
      {"other member added still checks",
       rewrite(genuine, [](Json::Value& d) { d["extra"] = "x"; }), 0, "previous"},
      {"members written in another order and indentation",
       std::string(R"({"KIV.version":"201512300000",)") + R"("KIV.time":")" +
           parse(genuine)["KIV.time"].asString() + R"(","KIV.sig":")" +
           parse(genuine)["KIV.sig"].asString() +
           R"(","KIV.sdk_appid":"1400000001","KIV.identifier":"user1",)"
           R"("KIV.expire_after":"15552000","KIV.appid_at_3rd":"0","KIV.account_type":"0"})",
       0, "previous"},
  };
  // Changes to KIV.version or an added member still give 0, so neither is covered by the
  // signature. The reordered document also checks, which shows that the signed text is rebuilt
  // from member values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const outcome o = check(c.sig);
    EXPECT_EQ(c.result, o.result);
    EXPECT_EQ(c.err, o.err);
  }
}

// Another EC key and an RSA key both load, but verification fails with -2. Text that does not load
// as a public key, including the private PEM, fails with -1. The result is 8 in every case.
TEST_F(Check, KeysThatDoNotFit) {
  for (const uint32_t format : {0u, 1u}) {
    SCOPED_TRACE(format);
    const std::string sig = issue(format);
    const struct {
      const char* name;
      std::string key;
      std::string err;
    } cases[] = {
        {"another key", kivsig_test::other_ec_key().public_pem, " check_licence failed iRet:-2"},
        {"an RSA key", kivsig_test::rsa2048_key().public_pem, " check_licence failed iRet:-2"},
        {"not PEM", "not a key", " check_licence failed iRet:-1"},
        {"empty", "", " check_licence failed iRet:-1"},
        {"the private key", ec_key().private_pem, " check_licence failed iRet:-1"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const outcome o = check(sig, "user1", "1400000001", c.key);
      EXPECT_EQ(8, o.result);
      EXPECT_EQ(c.err, o.err);
    }
  }
}

// The window has no lower bound, and its end is inclusive. With now = issued_at + validity the sig
// is valid, and one second later it gives 9.
TEST_F(Check, ValidityWindowEndsAfterItsLastSecond) {
  const std::string sig = issue(1);
  const struct {
    const char* name;
    uint32_t now;
    int result;
  } cases[] = {
      {"issue time", issued_at, 0},
      {"before the issue time", issued_at - 100, 0},
      {"last second", issued_at + validity, 0},
      {"one second later", issued_at + validity + 1, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixed_now = c.now;
    const outcome o = check(sig);
    EXPECT_EQ(c.result, o.result);
    EXPECT_EQ(c.result == 0 ? "previous" : " signature expire", o.err);
  }
}

// The end of the window is computed in 32 bits. At 4294967100, after the issue time but before the
// true end, the sig is already expired. At 704, after the wrapped end, it checks.
TEST_F(Check, EndOfValidityWrapsAround) {
  const std::string sig = issue(1, "user1", 1400000001, 1000, 4294967000LL);
  fixed_now = 4294967100u;
  EXPECT_EQ(9, check(sig).result);  // 4294967000 + 1000 wraps to 704
  fixed_now = 704;
  const outcome o = check(sig);
  EXPECT_EQ(0, o.result);
  EXPECT_EQ(4294967000u, o.init_time);
  EXPECT_EQ(1000u, o.expire);
}

TEST_F(Check, PlainJsonWithDecimalSecondsReadsAsAnUnconvertibleDate) {
  // The document of a token sig, presented as plain JSON: its time text is read as a date of the
  // year 1450, which cannot be converted. Such a sig is expired whatever its validity: taken as
  // 4294967295, the issue time plus a validity of 0, or of 57 years and more, would end in 2106.
  const struct {
    const char* name;
    uint32_t validity;
  } cases[] = {
      {"180 days", validity},
      {"no validity at all", 0},
      {"60 years", 60u * 365 * 86400},
      {"88 years", 2800000000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = issue(1, "user1", 1400000001, c.validity);
    ASSERT_EQ(0, check(token).result);
    // The same document that checked as a token is now offered as plain JSON. It fails at the
    // expiry step with 9 and writes neither output.
    const outcome o = check(unpack_token(token));
    EXPECT_EQ(9, o.result);
    EXPECT_EQ(" signature expire", o.err);
    EXPECT_EQ(7u, o.expire);
    EXPECT_EQ(7u, o.init_time);
  }
}

TEST_F(Check, PlainJsonTimesFollowTheLocalZone) {
  // The time text holds no zone and is read in the current local zone.
  const std::string sig = issue(0);  // written in UTC: 2015-12-13T09:46:40
  // In December this zone is UTC-5. The stored 09:46:40 is read as 14:46:40 UTC, which is
  // issued_at + 18000 seconds. The clock is moved by the same amount so the sig is still within
  // its window.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  fixed_now = issued_at + 5 * 3600;
  const outcome o = check(sig);
  EXPECT_EQ(0, o.result);
  EXPECT_EQ(issued_at + 5 * 3600, o.init_time);
}

// Identity is compared only after verification and expiry, so an expired sig for another user
// reports 9. The identifier is compared before the app id: when both differ, 13 is reported.
TEST_F(Check, IdentityIsComparedAfterSignatureAndExpiry) {
  const std::string sig = issue(1);
  const std::string long_a(300, 'a'), long_b(300, 'b');
  const struct {
    const char* name;
    std::string sig, identifier, sdk_appid;
    uint32_t now;
    int result;
    std::string err;
  } cases[] = {
      {"another identifier", sig, "user2", "1400000001", issued_at, 13,
       "sig(user1) != req(user2)(identifier not match)"},
      {"another app id", sig, "user1", "1400000002", issued_at, 14,
       "sig(1400000001) != req(1400000002)(sdk_appid not match)"},
      {"another user of another application", sig, "user2", "1400000002", issued_at, 13,
       "sig(user1) != req(user2)(identifier not match)"},
      {"expired and another user", sig, "user2", "1400000001", issued_at + validity + 1, 9,
       " signature expire"},
      {"app id compared as text", sig, "user1", "01400000001", issued_at, 14,
       "sig(1400000001) != req(01400000001)(sdk_appid not match)"},
      {"case counts", sig, "User1", "1400000001", issued_at, 13,
       "sig(user1) != req(User1)(identifier not match)"},
      {"requested identifier with a NUL", sig, std::string("user1\0x", 7), "1400000001", issued_at,
       13, "sig(user1) != req(user1)(identifier not match)"},
      {"long values cut at 255 bytes", issue(1, long_a), long_b, "1400000001", issued_at, 13,
       ("sig(" + long_a + ") != req(" + long_b + ")").substr(0, 255) + "(identifier not match)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixed_now = c.now;
    const outcome o = check(c.sig, c.identifier, c.sdk_appid);
    EXPECT_EQ(c.result, o.result);
    EXPECT_EQ(c.err, o.err);
    // A mismatch does not write expire or init_time, even though the signature and expiry steps
    // passed.
    EXPECT_EQ(7u, o.expire);
    EXPECT_EQ(7u, o.init_time);
  }
}

// An issuer that let line feeds into signed values could be made to sign, for a user of its
// choosing, a serial text that also spells a ticket for another user.
TEST_F(Check, RepackedLineFeedForgeryIsRefused) {
  // The serial lines for the three members that follow the identifier, in the order the signed
  // text uses.
  const std::string tail =
      "KIV.sdk_appid:1400000001\nKIV.time:1450000000\nKIV.expire_after:15552000";
  const std::string attacker_identifier = "victim\n" + tail + "\nX";
  // Each member becomes "name:value\n" in a fixed order. With the embedded line feeds, this text
  // also reads as a ticket whose identifier is victim.
  const std::string signed_serial =
      "KIV.appid_at_3rd:0\nKIV.account_type:0\nKIV.identifier:" + attacker_identifier + "\n" +
      tail + "\n";
  // get_licence takes signature_len as the buffer size and writes back the signature's length.
  unsigned char signature[1024];
  uint32_t signature_len = sizeof signature;
  const std::string& key = ec_key().private_pem;
  ASSERT_EQ(
      0, kivsig::get_licence(signature, signature_len,
                             reinterpret_cast<const unsigned char*>(signed_serial.data()),
                             signed_serial.size(), key.data(), static_cast<uint32_t>(key.size())));
  char sig_text[1024];
  int32_t sig_text_len = sizeof sig_text;
  ASSERT_EQ(0, kivsig::base64_encode(signature, static_cast<int32_t>(signature_len), sig_text,
                                     sig_text_len));

  // The same serial text, spelled by a document that names the victim.
  Json::Value forged(Json::objectValue);
  forged["KIV.appid_at_3rd"] = "0";
  forged["KIV.account_type"] = "0";
  forged["KIV.identifier"] = "victim";
  forged["KIV.sdk_appid"] = "1400000001";
  forged["KIV.time"] = "1450000000";
  // Line feeds are put in KIV.expire_after instead. The serial of this document then matches
  // signed_serial byte for byte, so the signature would verify against it.
  forged["KIV.expire_after"] = "15552000\nX\n" + tail;
  forged["KIV.sig"] = std::string(sig_text, static_cast<size_t>(sig_text_len));
  const std::string document = kivsig::render_document(forged);

  // In both forms the check stops at building the serial, with -9, because a value holds a line
  // feed. The signature is never reached.
  for (const std::string& sig : {document, pack_token(document)}) {
    const outcome o = check(sig, "victim");
    EXPECT_EQ(7, o.result);
    EXPECT_EQ(" json_to_serial failed iRet:-9", o.err);
  }
  // And the issuer refuses to sign for such an identifier in the first place.
  std::string sig, err;
  // The generator refuses to sign the identifier with line feeds and returns -1.
  EXPECT_EQ(-1, kiv_gen_signature_ex2(1400000001, attacker_identifier, sig, key, err));
}

}  // namespace

// Helpers shared by the issuing and checking tests.
#ifndef KIVSIG_TESTS_SIG_TEST_UTIL_H
#define KIVSIG_TESTS_SIG_TEST_UTIL_H

#include <string>

#include <json/value.h>

namespace kivsig_test {

// inflate decompresses one zlib stream; empty when it is not one.
std::string inflate(const std::string& packed);

// unpack_token turns a token-form sig into its document text (token base64, then zlib); empty when
// either step fails.
std::string unpack_token(const std::string& sig);

// pack_token turns a document text into a token-form sig (zlib at the default level, then token
// base64), as issuing does.
std::string pack_token(const std::string& document);

// parse parses a document text or fails the calling test.
Json::Value parse(const std::string& text);

}  // namespace kivsig_test

#endif  // KIVSIG_TESTS_SIG_TEST_UTIL_H

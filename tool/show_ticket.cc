// show_ticket prints the ticket document inside a token-form sig: it reads the sig file named by
// its one argument as the kivsig tool does (one read of at most 1024 bytes), decodes the token
// alphabet and inflates the zlib stream. Built for `make demo` only; it checks nothing (that is
// `kivsig verify`'s job) and is not installed.
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec/base64.h"

namespace {

// A document inflates to at most this many bytes; the checking side sets the same limit.
constexpr uLongf document_limit = 1024;
// The sig file is read with one read of at most this many bytes, as the tool reads it; a longer
// file is cut, and the cut text is then too long for a token-form sig.
constexpr size_t read_limit = 1024;

struct file_close {
  void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    say("usage: show_ticket sig_file");
    return 2;
  }
  file_ptr in(std::fopen(argv[1], "r"));
  if (!in) {
    say(std::string("cannot open ") + argv[1]);
    return 1;
  }
  char buf[read_limit];
  const size_t got = std::fread(buf, 1, sizeof buf, in.get());
  if (got < sizeof buf && std::ferror(in.get())) {
    say(std::string("cannot read ") + argv[1]);
    return 1;
  }
  const std::string token(buf, got);
  if (token.size() >= document_limit) {
    say("sig too long for a token-form sig");
    return 1;
  }

  const auto token_len = static_cast<int32_t>(token.size());
  std::vector<unsigned char> packed(3 * token.size() / 4 + 1);
  int32_t packed_len = 0;
  if (kivsig::base64_decode_url(token.data(), token_len, packed.data(), &packed_len) != 0) {
    say("not a token-form sig");
    return 1;
  }

  std::vector<unsigned char> document(document_limit);
  uLongf document_len = document_limit;
  const int z =
      uncompress(document.data(), &document_len, packed.data(), static_cast<uLong>(packed_len));
  if (z != Z_OK) {
    say("not a zlib stream: " + std::to_string(z));
    return 1;
  }
  // The document already ends with its own line feed.
  std::fwrite(document.data(), 1, document_len, stdout);
  std::fflush(stdout);
  return 0;
}

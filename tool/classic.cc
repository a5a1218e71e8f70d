// The tool's two classic commands, `gen` and `verify`, and the usage text. Their console lines,
// files and results are fixed: scripts read them. Every message is one line on standard output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "kivsig/sig_api.h"
#include "sig/ticket.h"  // version_text, the text issued tickets carry in KIV.version
#include "tool/tool.h"

namespace kivsig_tool {
namespace {

// Validity of every sig the tool issues: 180 days.
constexpr uint32_t validity_seconds = 15552000;
// Input files are read with one read of at most this many bytes; longer files are cut.
constexpr size_t read_limit = 1024;

// Results of `gen`, printed by the dispatcher when nonzero.
enum gen_result : int {
  gen_ok = 0,
  gen_key_open_failed = -1,
  gen_key_read_failed = -2,
  gen_issue_failed = -3,
  gen_sig_open_failed = -4,
  gen_sig_write_failed = -5,
};

// Results of `verify`, printed by the dispatcher when nonzero.
enum verify_result : int {
  verify_ok = 0,
  verify_sig_open_failed = -1,
  verify_sig_read_failed = -2,
  verify_key_open_failed = -3,
  verify_key_read_failed = -4,
  verify_check_failed = -5,
};

enum class read_status { ok, open_failed, read_failed };

// read_input reads at most read_limit bytes of the file at `path` with one read and stores exactly
// the bytes that came back in `content` (untouched on failure). A short read is a failure only when
// the stream's error indicator is set; a longer file is cut without notice.
read_status read_input(const char* path, std::string& content) {
  file_ptr file(std::fopen(path, "r"));
  if (!file) return read_status::open_failed;
  char buf[read_limit];
  const size_t got = std::fread(buf, 1, sizeof buf, file.get());
  if (got < sizeof buf && std::ferror(file.get())) return read_status::read_failed;
  content.assign(buf, got);
  return read_status::ok;
}

// read_reported reads one of a command's input files. On failure it prints the command's line
// ("open file <path>" followed by `open_tail`, or "read file <path> failed") and returns
// `open_result` or `read_result`; it returns 0 when the file was read.
int read_reported(const char* path, std::string& content, const char* open_tail, int open_result,
                  int read_result) {
  switch (read_input(path, content)) {
    case read_status::open_failed:
      say(std::string("open file ") + path + open_tail);
      return open_result;
    case read_status::read_failed:
      say(std::string("read file ") + path + " failed");
      return read_result;
    case read_status::ok:
      break;
  }
  return 0;
}

// appid_like_atoi converts `text` as atoi does where `long` has 32 bits: strtol in base 10, clamped
// to the 32-bit signed range, then taken as the unsigned 32-bit app id (so -1 gives 4294967295 and
// 4294967295 gives 2147483647).
uint32_t appid_like_atoi(const char* text) {
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

// appid_from_stream extracts an unsigned 32-bit decimal from `text` with a string stream: leading
// white space skipped, an optional sign, '-' negating modulo 2^32, digits up to the first other
// character. A text without digits or a value above 4294967295 fails the extraction; that gives 0.
uint32_t appid_from_stream(const char* text) {
  std::istringstream in(text);
  uint32_t value = 0;
  if (!(in >> value)) return 0;
  return value;
}

}  // namespace

void print_usage(const std::string& program) {
  say(std::string("current version: ") + kivsig::version_text);
  say("Usage:");
  say("\tget sig: " + program + " gen pri_key_file sig_file sdkappid identifier");
  say("\tget sig e.g.: " + program + " gen ec_key.pem sig 1400001052 kelomar");
  say("\tverify sig: " + program + " verify pub_key_file sig_file sdkappid identifier");
  say("\tverify sig e.g.: " + program + " verify public.pem sig 1400001052 kelomar");
}

int cmd_gen(char** argv) {
  const char* key_path = argv[2];
  const char* sig_path = argv[3];

  std::string key;
  if (const int r =
          read_reported(key_path, key, " failed", gen_key_open_failed, gen_key_read_failed)) {
    return r;
  }

  std::string sig;
  std::string err;
  const int issued = kiv_gen_signature_ex2_with_expire(appid_like_atoi(argv[4]), argv[5],
                                                       validity_seconds, sig, key, err);
  if (issued != 0) {
    // The sig file is not opened here, so an existing one keeps its content.
    say("error msg: " + err + " return " + std::to_string(issued));
    return gen_issue_failed;
  }

  file_ptr out(std::fopen(sig_path, "w+"));
  if (!out) {
    say(std::string("open file ") + sig_path + "failed");  // sic: no blank before "failed"
    return gen_sig_open_failed;
  }
  // Unbuffered, so that the one write below reaches the file at once and its failure (a full
  // disk, say) shows in its count and in the error indicator rather than unseen at the close.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  const size_t written = std::fwrite(sig.data(), 1, sig.size(), out.get());
  if (written < sig.size() && std::ferror(out.get())) {
    say("write sig content failed");
    return gen_sig_write_failed;
  }
  say("generate sig ok");
  return gen_ok;
}

int cmd_verify(char** argv) {
  const char* key_path = argv[2];
  const char* sig_path = argv[3];

  // The sig file is read before the key file: with both missing, the sig file is reported.
  std::string sig;
  if (const int r =
          read_reported(sig_path, sig, " failed", verify_sig_open_failed, verify_sig_read_failed)) {
    return r;
  }
  std::string key;
  // sic: " faild" is the tool's fixed spelling for this file.
  if (const int r =
          read_reported(key_path, key, " faild", verify_key_open_failed, verify_key_read_failed)) {
    return r;
  }

  uint32_t expire = 0;
  uint32_t init_time = 0;
  std::string err;
  const int checked = kiv_check_signature_ex2(sig, key, appid_from_stream(argv[4]), argv[5], expire,
                                              init_time, err);
  if (checked != 0) {
    say("check sig faild: " + err);  // sic: the tool's fixed spelling; the code is not shown
    return verify_check_failed;
  }
  say("verify sig ok");
  say("expire " + std::to_string(expire) + " init time " + std::to_string(init_time));
  return verify_ok;
}

}  // namespace kivsig_tool

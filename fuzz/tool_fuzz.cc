// Fuzz target for the console tool's argument and file handling, through the tool's dispatcher
// (kivsig_tool::run, what its `main` calls). Every path handed to it names a file in a private
// folder made with mkdtemp at start-up and removed at exit, so nothing outside that folder is
// touched. The tool's standard output is taken into a file of that folder for each run.
//
// The input, read with FuzzedDataProvider: a mode byte, an argument count byte, the command text,
// the app id text, the identifier, the key file's bytes, and the rest as the sig file's bytes.
// The mode byte:
//   bits 0-1  the command: `gen`, `verify`, the fuzzed command text, or `verify` of a sig this
//             target issues first with its private key, for the app id `gen` would read and the
//             identifier (the fuzzed sig bytes when that issuing fails);
//   bits 2-3  the key file: the fuzzed bytes, the private key, the public key, or no file;
//   bit 4     no sig file;
//   bits 5-7  7: the argument count is the count byte modulo 8; 6: the sig path names a folder;
//             otherwise six arguments.
//
// Invariants (abort() when one breaks):
//  - after the usage text the tool returns -1, after running a command 0;
//  - `gen` prints what its inputs call for: issuing with the first 1024 bytes of the key file for
//    the app id read like atoi (clamped to 32 bits) gives the same result and error text as the
//    tool reports (KIV.time values aside); when it prints "generate sig ok" the sig file holds a
//    sig alone, which checks with the public key for that app id and the identifier; when it fails
//    before writing (-1 to -4) the sig file is as it was;
//  - `verify` prints what kiv_check_signature_ex2 gives for the first 1024 bytes of each file and
//    the app id read as an unsigned 32-bit number (white space and a sign allowed, '-' negating
//    modulo 2^32, no digits or a value above 4294967295 giving 0);
//  - no command changes the key file, and `verify` changes no file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include "kivsig/sig_api.h"
#include "tests/test_keys.h"
#include "tool/tool.h"

namespace {

kivsig_test::key_pair keys;
std::string folder;
std::string key_path;
std::string sig_path;
std::string out_path;

constexpr size_t read_limit = 1024;      // the tool reads this much of each file
constexpr uint32_t validity = 15552000;  // what `gen` issues
constexpr char unwritten[] = "sig file before the command";
constexpr char usage_head[] = "current version: 201512300000\nUsage:\n";

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "tool_fuzz invariant broken: %s\n", what);
  std::abort();
}

// require_text is require for a text the tool printed, showing both texts when they differ.
void require_text(const std::string& got, const std::string& want, const char* what) {
  if (got == want) return;
  std::fprintf(stderr, "tool_fuzz: %s\n--- want:\n%s\n--- got:\n%s\n---\n", what, want.c_str(),
               got.c_str());
  require(false, what);
}

void remove_path(const std::string& path) {
  if (unlink(path.c_str()) != 0) rmdir(path.c_str());
}

void remove_folder() {
  remove_path(key_path);
  remove_path(sig_path);
  remove_path(out_path);
  rmdir(folder.c_str());
}

void write_file(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr, "cannot write into the temporary folder");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

std::string read_file(const std::string& path) {
  std::string content;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return content;
  char buf[4096];
  size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, got);
  std::fclose(f);
  return content;
}

// path_state describes what is at a path: "missing", "folder", or "file:" and its content.
std::string path_state(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) return "folder";
  return "file:" + read_file(path);
}

// stdout_capture sends standard output (descriptor 1) into out_path from construction until
// finish(), which returns what was written; the destructor puts descriptor 1 back if finish() was
// not called.
class stdout_capture {
 public:
  stdout_capture() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    require(saved_ >= 0 && fd >= 0 && dup2(fd, 1) == 1, "cannot take standard output");
    close(fd);
  }
  stdout_capture(const stdout_capture&) = delete;
  stdout_capture& operator=(const stdout_capture&) = delete;
  ~stdout_capture() { restore(); }

  std::string finish() {
    restore();
    return read_file(out_path);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
};

// c_text is what a process would see of `s` as an argument: the bytes up to the first NUL.
std::string c_text(const std::string& s) {
  return std::string(s.c_str());
}

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// appid_like_atoi reads `text` as atoi does where `long` has 32 bits: blanks, a sign, decimal
// digits up to the first other byte, the value clamped to the 32-bit signed range, then taken as
// an unsigned 32-bit number.
uint32_t appid_like_atoi(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > (int64_t{1} << 32)) magnitude = int64_t{1} << 32;  // past any clamp
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<uint32_t>(value);
}

// appid_unsigned reads `text` as an unsigned 32-bit number: blanks, a sign, decimal digits up to
// the first other byte; '-' negates modulo 2^32; no digits, or a value above 4294967295, gives 0.
uint32_t appid_unsigned(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t first_digit = i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > UINT32_MAX) return 0;
  }
  if (i == first_digit) return 0;
  return static_cast<uint32_t>(negative ? 0 - value : value);
}

// mask_times replaces the digits after each "KIV.time:" by T: issuing puts the clock in its
// error texts.
std::string mask_times(std::string text) {
  static const std::string tag = "KIV.time:";
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
    const size_t digits = at + tag.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.replace(digits, end - digits, "T");
  }
  return text;
}

bool is_token_text(const std::string& s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '*' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string usage_text(const std::string& program) {
  return std::string(usage_head) + "\tget sig: " + program +
         " gen pri_key_file sig_file sdkappid identifier\n\tget sig e.g.: " + program +
         " gen ec_key.pem sig 1400001052 kelomar\n\tverify sig: " + program +
         " verify pub_key_file sig_file sdkappid identifier\n\tverify sig e.g.: " + program +
         " verify public.pem sig 1400001052 kelomar\n";
}

// expected_gen returns what `gen` must print. `key` is the key file's content (`has_key` false when
// there is none); sets `issued` when issuing succeeds.
std::string expected_gen(bool has_key, const std::string& key, const std::string& appid,
                         const std::string& identifier, bool sig_is_folder, bool& issued) {
  issued = false;
  if (!has_key) return "open file " + key_path + " failed\ncmd gen return -1\n";
  std::string sig, err;
  stdout_capture capture;  // issuing prints a line of its own when it cannot read the key
  const int r =
      kiv_gen_signature_ex2_with_expire(appid_like_atoi(c_text(appid)), c_text(identifier),
                                        validity, sig, key.substr(0, read_limit), err);
  const std::string printed = capture.finish();
  if (r != 0) {
    return printed + "error msg: " + err + " return " + std::to_string(r) + "\ncmd gen return -3\n";
  }
  issued = true;
  if (sig_is_folder) return printed + "open file " + sig_path + "failed\ncmd gen return -4\n";
  return printed + "generate sig ok\n";
}

// expected_verify returns what `verify` must print.
std::string expected_verify(bool has_key, const std::string& key, const std::string& sig_before,
                            const std::string& appid, const std::string& identifier) {
  if (sig_before == "missing") return "open file " + sig_path + " failed\ncmd verify return -1\n";
  if (sig_before == "folder") return "read file " + sig_path + " failed\ncmd verify return -2\n";
  if (!has_key) return "open file " + key_path + " faild\ncmd verify return -3\n";
  const std::string sig = sig_before.substr(std::strlen("file:")).substr(0, read_limit);
  uint32_t expire = 0, init_time = 0;
  std::string err;
  stdout_capture capture;
  const int r =
      kiv_check_signature_ex2(sig, key.substr(0, read_limit), appid_unsigned(c_text(appid)),
                              c_text(identifier), expire, init_time, err);
  const std::string printed = capture.finish();
  if (r != 0) return printed + "check sig faild: " + err + "\ncmd verify return -5\n";
  return printed + "verify sig ok\nexpire " + std::to_string(expire) + " init time " +
         std::to_string(init_time) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kivsig_tool_fuzz.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  require(mkdtemp(name.data()) != nullptr, "mkdtemp failed");
  folder = name.data();
  key_path = folder + "/key.pem";
  sig_path = folder + "/sig";
  out_path = folder + "/stdout";
  std::atexit(remove_folder);
  keys = kivsig_test::ec_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  const uint8_t argc_choice = in.ConsumeIntegral<uint8_t>();
  const std::string command_text = in.ConsumeRandomLengthString(16);
  const std::string appid = in.ConsumeRandomLengthString(24);
  const std::string identifier = in.ConsumeRandomLengthString(400);
  const std::string key_bytes = in.ConsumeRandomLengthString(2048);
  const std::string sig_bytes = in.ConsumeRemainingBytesAsString();

  const int command_choice = mode & 3;
  static const char* const commands[] = {"gen", "verify", nullptr, "verify"};
  const std::string command = command_choice == 2 ? command_text : commands[command_choice];
  const int key_source = (mode >> 2) & 3;  // fuzz bytes, private key, public key, no file
  const bool sig_missing = (mode & 0x10) != 0;
  const int argc = (mode & 0xE0) == 0xE0 ? argc_choice % 8 : 6;
  const bool sig_is_folder = (mode & 0xE0) == 0xC0;

  // `serve` listens on a socket until it is signalled; its request handlers have a target of
  // their own (serve_fuzz).
  if (c_text(command) == "serve") return 0;
  remove_path(key_path);
  remove_path(sig_path);
  const bool has_key = key_source != 3;
  const std::string key = key_source == 0   ? key_bytes
                          : key_source == 1 ? keys.private_pem
                          : key_source == 2 ? keys.public_pem
                                            : std::string();
  if (has_key) write_file(key_path, key);
  const bool gen = c_text(command) == "gen";
  std::string sig_content = gen ? std::string(unwritten) : sig_bytes;
  if (command_choice == 3) {
    std::string issued, err;
    if (kiv_gen_signature_ex2(appid_like_atoi(c_text(appid)), c_text(identifier), issued,
                              keys.private_pem, err) == 0) {
      sig_content = issued;
    }
  }
  if (sig_is_folder) {
    require(mkdir(sig_path.c_str(), 0700) == 0, "cannot make a folder in the temporary folder");
  } else if (!sig_missing) {
    write_file(sig_path, sig_content);
  }
  const std::string key_before = path_state(key_path);
  const std::string sig_before = path_state(sig_path);

  std::string args[] = {"kivsig", command, key_path, sig_path, appid, identifier};
  std::vector<char*> argv;
  for (int i = 0; i < argc; ++i) argv.push_back(&args[i % 6][0]);
  argv.push_back(nullptr);
  const std::time_t started = std::time(nullptr);
  std::string printed;
  int r = 0;
  {
    stdout_capture capture;
    r = kivsig_tool::run(argc, argv.data());
    printed = capture.finish();
  }
  const std::time_t ended = std::time(nullptr);

  require(path_state(key_path) == key_before, "the key file changed");
  // The newer commands are found by name whatever the argument count; the classic invariants
  // below are not theirs.
  if (argc >= 2 && kivsig_tool::is_modern_command(argv[1])) return 0;
  const bool ran = argc == 6 && (gen || c_text(command) == "verify");
  if (!ran) {
    require(r == -1, "the usage text did not give -1");
    require_text(printed, usage_text(argc > 0 ? "kivsig" : ""), "the usage text differs");
    require(path_state(sig_path) == sig_before, "the usage text came with a changed sig file");
    return 0;
  }
  require(r == 0, "a command that ran did not give 0");

  if (!gen) {
    require_text(printed, expected_verify(has_key, key, sig_before, appid, identifier),
                 "verify printed other lines than the check gives");
    require(path_state(sig_path) == sig_before, "verify changed the sig file");
    return 0;
  }

  bool issued = false;
  require_text(mask_times(printed),
               mask_times(expected_gen(has_key, key, appid, identifier, sig_is_folder, issued)),
               "gen printed other lines than issuing gives");
  if (printed != "generate sig ok\n") {
    // Every failure possible here comes before the sig file is written.
    require(path_state(sig_path) == sig_before, "a failed gen changed the sig file");
    return 0;
  }
  require(issued, "gen says ok where issuing fails");
  const std::string written = read_file(sig_path);
  require(is_token_text(written), "the sig file holds more than a token-form sig");
  uint32_t expire = 0, init_time = 0;
  std::string err;
  const int checked =
      kiv_check_signature_ex2(written, keys.public_pem, appid_like_atoi(c_text(appid)),
                              c_text(identifier), expire, init_time, err);
  require(checked == 0, "gen wrote a sig that does not check for its app id and identifier");
  require(expire == validity, "gen wrote a sig with another validity");
  require(init_time + 1 >= static_cast<uint32_t>(started) &&
              init_time <= static_cast<uint32_t>(ended) + 1,
          "gen wrote a sig with another issue time");
  return 0;
}

// Fuzz target for the console tool's argument and file handling. The tool's source is compiled in
// with its `main` renamed to kivsig_tool_main. Every path handed to it names a file in a private
// folder made with mkdtemp at start-up and removed at exit, so nothing outside that folder is
// touched. Run with -close_fd_mask=1: the tool writes its messages to standard output.
//
// The input, read with FuzzedDataProvider: a mode byte (command, key file source, missing files,
// argument count), the command text, the app id text, the identifier, the key file's bytes, and the
// rest as the sig file's bytes.
//
// Invariants (abort() when one breaks):
//  - the tool returns 0 when it ran a command (six arguments, `gen` or `verify`) and -1 otherwise;
//  - `gen` with a usable private key writes only a sig that checks, with the matching public key,
//    for the identifier it was given (0, or 14 where the app id texts differ as numbers); when it
//    fails the sig file keeps its content.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include "kivsig/sig_api.h"
#include "tests/test_keys.h"

int kivsig_tool_main(int argc, char** argv);

namespace {

kivsig_test::key_pair keys;
std::string folder;
std::string key_path;
std::string sig_path;

constexpr char unwritten[] = "sig file before the command";

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "tool_fuzz invariant broken: %s\n", what);
  std::abort();
}

void remove_folder() {
  unlink(key_path.c_str());
  unlink(sig_path.c_str());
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

// c_text is what a process would see of `s` as an argument: the bytes up to the first NUL.
std::string c_text(const std::string& s) {
  return std::string(s.c_str());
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

  static const char* const commands[] = {"gen", "verify", nullptr, "verify"};
  const std::string command = commands[mode & 3] != nullptr ? commands[mode & 3] : command_text;
  const int key_source = (mode >> 2) & 3;  // fuzz bytes, private key, public key, no file
  const bool sig_missing = (mode & 0x10) != 0;
  const int argc = (mode & 0xE0) == 0xE0 ? argc_choice % 8 : 6;

  unlink(key_path.c_str());
  unlink(sig_path.c_str());
  if (key_source == 0) write_file(key_path, key_bytes);
  if (key_source == 1) write_file(key_path, keys.private_pem);
  if (key_source == 2) write_file(key_path, keys.public_pem);
  const bool gen = c_text(command) == "gen";
  if (!sig_missing) write_file(sig_path, gen ? std::string(unwritten) : sig_bytes);

  std::string args[] = {"kivsig", command, key_path, sig_path, appid, identifier};
  std::vector<char*> argv;
  for (int i = 0; i < argc; ++i) argv.push_back(&args[i % 6][0]);
  argv.push_back(nullptr);
  const int r = kivsig_tool_main(argc, argv.data());

  const bool ran = argc == 6 && (gen || c_text(command) == "verify");
  require(r == (ran ? 0 : -1), "unexpected exit status");
  if (ran && gen && key_source != 1) {
    require(sig_missing ? read_file(sig_path).empty() : read_file(sig_path) == unwritten,
            "gen without a private key touched the sig file");
  }
  if (ran && gen && key_source == 1) {
    const std::string written = read_file(sig_path);
    if (written != unwritten && !written.empty()) {
      uint32_t expire = 0, init_time = 0;
      std::string err;
      const int checked = kiv_check_signature_ex2(written, keys.public_pem, 0, c_text(identifier),
                                                  expire, init_time, err);
      require(checked == 0 || checked == 14, "gen wrote a sig that does not check");
    }
  }
  return 0;
}

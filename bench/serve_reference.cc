// kivsig_serve_reference: the library's own check throughput on one thread with a loaded key, the
// figure `make bench-serve` sets the service's throughput against. It checks one sig over and over
// for a number of seconds, each result held to 0, and prints "checks_per_second=N calls=N".
//   usage: kivsig_serve_reference PUBLIC_KEY_FILE SIG_FILE SDK_APP_ID IDENTIFIER SECONDS
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "kivsig/sig_key.h"

namespace {

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PUBLIC_KEY_FILE SIG_FILE SDK_APP_ID IDENTIFIER SECONDS\n",
                 argv[0]);
    return 2;
  }
  std::string pem, sig;
  if (!read_file(argv[1], pem) || !read_file(argv[2], sig)) {
    std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  std::shared_ptr<const SigPublicKey> key;
  if (kiv_load_public_key(pem.data(), static_cast<uint32_t>(pem.size()), key) != 0) {
    std::fprintf(stderr, "%s holds no public key\n", argv[1]);
    return 1;
  }
  const auto app_id = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const std::string identifier = argv[4];
  const double seconds = std::atof(argv[5]);
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  const clock::time_point until =
      start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t calls = 0;
  clock::time_point now = start;
  while (now < until) {
    for (int i = 0; i < 64; ++i) {
      uint32_t expire = 0, init_time = 0;
      std::string err;
      const int r = kiv_check_signature_ex2(sig, *key, app_id, identifier, expire, init_time, err);
      if (r != 0) {
        std::fprintf(stderr, "FAILED kiv_check_signature_ex2: %d %s\n", r, err.c_str());
        return 1;
      }
    }
    calls += 64;
    now = clock::now();
  }
  const double elapsed = std::chrono::duration<double>(now - start).count();
  std::printf("checks_per_second=%.0f calls=%llu\n", static_cast<double>(calls) / elapsed,
              static_cast<unsigned long long>(calls));
  return 0;
}

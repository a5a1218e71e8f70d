// kivsig_soak issues and checks sigs with the PEM forms (format 1) many times over and prints the
// resident set size at checkpoints, so that memory kept by the calls would show as growth. The
// last calls of every thousand run on a thread of their own that then ends, so that state kept per
// thread is released as well (and, under valgrind, shows up when it is not).
//
// Usage: kivsig_soak [CALLS]   (default 200000). Exits 1 when a call fails, 2 on a bad argument.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_keys.h"
#include "kivsig/sig_api.h"

namespace kivsig_bench {
namespace {

constexpr uint64_t block_calls = 1000;
constexpr uint64_t calls_on_thread = 10;  // of every block
constexpr uint64_t checkpoint_every = 50000;
constexpr uint32_t default_expire = 15552000;

// status_kib reads one "Name:   N kB" line of /proc/self/status (VmRSS: the resident set now,
// VmHWM: its peak); 0 when it cannot be read.
long status_kib(const char* name) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  const size_t name_len = std::strlen(name);
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, name, name_len) == 0 && line[name_len] == ':') {
      kib = std::strtol(line + name_len + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return kib;
}

// run_calls issues and checks `calls` sigs. Returns false, with `failure` saying which call failed
// and how, at the first failure.
bool run_calls(const key_pair& keys, uint64_t calls, std::string& failure) {
  const std::string id = identifier;
  std::string sig, err;
  for (uint64_t i = 0; i < calls; ++i) {
    int r = kiv_gen_signature_ex2(sdk_appid, id, sig, keys.private_pem, err);
    if (r != 0) {
      failure = "kiv_gen_signature_ex2 returned " + std::to_string(r) + ": " + err;
      return false;
    }
    uint32_t expire = 0, init_time = 0;
    r = kiv_check_signature_ex2(sig, keys.public_pem, sdk_appid, id, expire, init_time, err);
    if (r != 0 || expire != default_expire) {
      failure = "kiv_check_signature_ex2 returned " + std::to_string(r) + ": " + err;
      return false;
    }
  }
  return true;
}

bool run_block(const key_pair& keys, uint64_t calls, std::string& failure) {
  const uint64_t on_thread = std::min(calls, calls_on_thread);
  if (!run_calls(keys, calls - on_thread, failure)) return false;
  bool ok = true;
  std::thread worker([&] { ok = run_calls(keys, on_thread, failure); });
  worker.join();
  return ok;
}

int soak(uint64_t total) {
  key_pair keys;
  if (!make_key_pair(keys)) return 1;
  std::printf(
      "soak: %llu issue+check calls (PEM keys, format 1), the last %llu of every %llu on a thread "
      "of their own\n",
      static_cast<unsigned long long>(total), static_cast<unsigned long long>(calls_on_thread),
      static_cast<unsigned long long>(block_calls));
  std::printf("%10s %12s %16s %10s\n", "calls", "rss KiB", "since first KiB", "seconds");
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  long first = -1, last = 0;
  std::string failure;
  for (uint64_t done = 0; done < total;) {
    const uint64_t calls = std::min(block_calls, total - done);
    if (!run_block(keys, calls, failure)) {
      std::fprintf(stderr, "soak: call %llu failed: %s\n",
                   static_cast<unsigned long long>(done + 1), failure.c_str());
      return 1;
    }
    done += calls;
    if (done == block_calls || done % checkpoint_every == 0 || done == total) {
      last = status_kib("VmRSS");
      if (first < 0) first = last;
      const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
      std::printf("%10llu %12ld %+16ld %10.1f\n", static_cast<unsigned long long>(done), last,
                  last - first, seconds.count());
      std::fflush(stdout);
    }
  }
  std::printf("peak rss %ld KiB; rss change from the first checkpoint to the last: %+ld KiB\n",
              status_kib("VmHWM"), last - first);
  return 0;
}

}  // namespace
}  // namespace kivsig_bench

int main(int argc, char** argv) {
  uint64_t total = 200000;
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [CALLS]\n", argv[0]);
    return 2;
  }
  if (argc == 2) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || n == 0) {
      std::fprintf(stderr, "usage: %s [CALLS]   (CALLS a positive number)\n", argv[0]);
      return 2;
    }
    total = n;
  }
  return kivsig_bench::soak(total);
}

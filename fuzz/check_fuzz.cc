// Fuzz target for the checking flow: the input is a sig text, checked against one fixed public key
// and one expected identity.
//
// Invariants (abort() when one breaks):
//  - the result is one of 0 to 10, 13 or 14, and no exception leaves the call;
//  - expire and init_time are written only on result 0, and err is untouched then;
//  - the clock matters only from the expiry test on: the exported function (system clock) and the
//    same flow with the clock fixed at the seeds' issue time give the same result and text, unless
//    one of them ends in 9 (expired) and the other in 0, 13 or 14.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "sig/check.h"
#include "kivsig/sig_api.h"

namespace {

// The seed sigs were issued at this moment for this identity (make_seeds.cc).
constexpr uint32_t seed_issue_time = 1450000000;
constexpr uint32_t expected_sdkappid = 1400000001;
constexpr char expected_identifier[] = "fuzz_user";

std::string public_pem;

uint32_t seed_clock() {
  return seed_issue_time;
}

bool defined_result(int r) {
  return (r >= 0 && r <= 10) || r == 13 || r == 14;
}

bool after_expiry_test(int r) {
  return r == 0 || r == 9 || r == 13 || r == 14;
}

struct outcome {
  int result = -1;
  uint32_t expire = 0xA5A5A5A5u;
  uint32_t init_time = 0x5A5A5A5Au;
  std::string err = "untouched";
};

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check_fuzz invariant broken: %s\n", what);
  std::abort();
}

void require_outputs_consistent(const outcome& o) {
  require(defined_result(o.result), "result outside the defined codes");
  if (o.result != 0) {
    require(o.expire == 0xA5A5A5A5u && o.init_time == 0x5A5A5A5Au,
            "expire or init_time written on a failure");
  } else {
    require(o.err == "untouched", "err written on success");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Plain-JSON times are read as local time; fix the zone so that runs are reproducible.
  setenv("TZ", "UTC0", 1);
  tzset();
  std::ifstream in(KIVSIG_FUZZ_PUBLIC_KEY, std::ios::binary);
  public_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (public_pem.empty()) {
    std::fprintf(stderr, "check_fuzz: cannot read %s\n", KIVSIG_FUZZ_PUBLIC_KEY);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sig(reinterpret_cast<const char*>(data), size);
  outcome exported, fixed;
  try {
    exported.result =
        kiv_check_signature_ex2(sig, public_pem, expected_sdkappid, expected_identifier,
                                exported.expire, exported.init_time, exported.err);
    const SigInfo info{"0", "0", std::to_string(expected_sdkappid), expected_identifier};
    fixed.result =
        kivsig::check_signature(sig, public_pem.data(), static_cast<uint32_t>(public_pem.size()),
                                info, fixed.expire, fixed.init_time, fixed.err, seed_clock);
  } catch (...) {
    require(false, "an exception left the checking flow");
  }
  require_outputs_consistent(exported);
  require_outputs_consistent(fixed);
  // The clock is read after the signature has been verified; only results from there on may
  // differ: 9 on one side, or 0, 13 and 14 on both sides with the same text.
  if (!after_expiry_test(exported.result) || !after_expiry_test(fixed.result) ||
      (exported.result != 9 && fixed.result != 9)) {
    require(exported.result == fixed.result && exported.err == fixed.err,
            "the clock changed a result decided before the expiry test");
  }
  if (exported.result == 0 && fixed.result == 0) {
    require(exported.expire == fixed.expire && exported.init_time == fixed.init_time,
            "two successful checks of one sig disagree");
  }
  return 0;
}

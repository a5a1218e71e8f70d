// The tool's dispatcher. The classic commands `gen` and `verify` take exactly five arguments, and
// any other call of that kind (another count, another word) prints the usage text and exits with
// -1 (255), as scripts expect.
#include <cstring>
#include <string>

#include "tool/tool.h"

namespace kivsig_tool {
namespace {

// A classic command takes the whole argument vector (six entries) and returns its result.
struct classic_command {
  const char* name;
  int (*run)(char** argv);
};
const classic_command classic_commands[] = {{"gen", cmd_gen}, {"verify", cmd_verify}};

}  // namespace

int run(int argc, char** argv) {
  if (!hold_standard_descriptors()) return exit_no_standard_descriptors;
  const std::string program = argc > 0 && argv[0] ? argv[0] : "";
  if (argc != 6) {
    print_usage(program);
    return exit_usage;
  }
  for (const classic_command& c : classic_commands) {
    if (std::strcmp(argv[1], c.name) != 0) continue;
    const int result = c.run(argv);
    if (result != 0) say(std::string("cmd ") + argv[1] + " return " + std::to_string(result));
    return exit_ran;
  }
  print_usage(program);
  return exit_usage;
}

}  // namespace kivsig_tool

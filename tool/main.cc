// kivsig: the console tool. `gen` issues a sig from a PEM private key file into a sig file,
// `verify` checks a sig file with a PEM public key file (tool/classic.cc); tool/tool.cc dispatches.
#include "tool/tool.h"

int main(int argc, char** argv) {
  return kivsig_tool::run(argc, argv);
}

// The kivsig console tool: its dispatcher, its commands and what they share.
#ifndef KIVSIG_TOOL_TOOL_H
#define KIVSIG_TOOL_TOOL_H

#include <cstdio>
#include <memory>
#include <string>

namespace kivsig_tool {

// run is the whole tool: it dispatches argv to a command and returns the process's exit status.
int run(int argc, char** argv);

// Exit statuses of the classic dispatch: -1 (255 to the shell) after the usage text, 0 whenever
// `gen` or `verify` ran, whatever its result.
constexpr int exit_usage = -1;
constexpr int exit_ran = 0;
// A closed one of descriptors 0, 1 and 2 could not be held open on /dev/null.
constexpr int exit_no_standard_descriptors = 1;

// is_modern_command tells whether `name` names one of the newer commands (help, --version, ...),
// which the dispatcher runs whatever the argument count.
bool is_modern_command(const char* name);

// The classic commands take the whole argument vector (six entries) and return their result,
// which the dispatcher prints when it is not 0.
int cmd_gen(char** argv);
int cmd_verify(char** argv);

// print_usage prints the six lines of the usage text for the program path `program`.
void print_usage(const std::string& program);

// say writes `line` and a line feed to standard output and flushes, so that the lines keep their
// order with what the library prints itself.
void say(const std::string& line);

// hold_standard_descriptors opens /dev/null onto each of the descriptors 0, 1 and 2 that is
// closed, so that no file the tool opens takes one of their numbers. Returns false when a closed
// one cannot be held.
bool hold_standard_descriptors();

struct file_close {
  void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

}  // namespace kivsig_tool

#endif  // KIVSIG_TOOL_TOOL_H

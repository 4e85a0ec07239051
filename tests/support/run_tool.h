// Runs a built tool as a user would and collects what it printed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorl::test {

struct ToolRun {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when the tool did not exit normally
    long peak_kib = 0;  // the most memory the tool held, as the system counts it
};

// Runs tool (a name in the build's bin directory) with args and no standard
// input. A non-zero address_space_limit (bytes) caps the child's memory.
ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args,
                 unsigned long address_space_limit = 0);

// Runs tool the same way with `input` on its standard input.
ToolRun run_tool_with_input(const std::string& tool, const std::vector<std::string>& args, const std::string& input);

// Runs the program at `path` the same way, with `environment` (name, value)
// added to its environment.
using Environment = std::vector<std::pair<std::string, std::string>>;
ToolRun run_program(const std::string& path, const std::vector<std::string>& args, const Environment& environment,
                    unsigned long address_space_limit = 0, const std::string& input_path = "/dev/null");

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// A fresh file with the given content in a per-test temporary directory.
std::string write_temp_file(const std::string& name, const std::string& content);

}  // namespace quorl::test

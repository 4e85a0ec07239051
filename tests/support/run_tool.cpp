/*
 * Runs a program in a forked child whose three standard streams are tied to files, waits for it,
 * and hands back its text, exit status and peak memory. The two tool runners only build a path
 * under QUORL_BIN_DIR and leave the work to run_program. Input and captured output live in one
 * temporary directory, made on first use, where static counters give each run and input its own
 * file names.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorl::test {
namespace {

// One directory per test process, removed with everything in it when the
// process ends.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp fills in the six X's in place, so path_ holds the real name from here on.
        if (mkdtemp(path_.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    }
    ~TempDir()
    {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor, which would terminate the process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_ = "/tmp/quorl-test-XXXXXX";
};

std::string temp_dir()
{
    static TempDir dir;
    return dir.path();
}

}  // namespace

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string write_temp_file(const std::string& name, const std::string& content)
{
    std::string path = temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args, unsigned long address_space_limit)
{
    return run_program(std::string(QUORL_BIN_DIR) + "/" + tool, args, {}, address_space_limit);
}

ToolRun run_tool_with_input(const std::string& tool, const std::vector<std::string>& args, const std::string& input)
{
    static int inputs = 0;
    std::string input_path = write_temp_file("input" + std::to_string(++inputs), input);
    return run_program(std::string(QUORL_BIN_DIR) + "/" + tool, args, {}, 0, input_path);
}

ToolRun run_program(const std::string& path, const std::vector<std::string>& args, const Environment& environment,
                    unsigned long address_space_limit, const std::string& input_path)
{
    static int runs = 0;
    std::string stem = temp_dir() + "/run" + std::to_string(++runs);
    std::string out_path = stem + ".out", err_path = stem + ".err";
    std::string program = path;

    // execv takes writable char pointers ended by a null. These point into program and copies, so
    // neither may be changed or resized before the child has used them.
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        int in = open(input_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        if (address_space_limit != 0) {
            // The limit survives execv, so it binds the program itself and leaves the test process
            // alone.
            rlimit limit{address_space_limit, address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        // execv returns only on failure. _exit then skips the static destructors, so the child
        // does not delete the directory it shares with the parent, which sees status 127.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where getrusage would mix in earlier runs.
    wait4(child, &status, 0, &usage);
    ToolRun run;
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_kib = usage.ru_maxrss;
    return run;
}

}  // namespace quorl::test

// The progress line, seen as a user sees it: standard error on a real
// pseudo-terminal, and a bundle that arrives slowly through a pipe, so that
// the run lasts past the moment the line appears.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/run_tool.h"

namespace quorl::test {
namespace {

const std::string minimal = "a b\n10 01 \n1 1\n0 1\n0 1 2\n0\n0\n1\n0\n0 0 1\n";

// A pseudo-terminal pair; the child's end is opened by name.
class PseudoTerminal {
public:
    PseudoTerminal()
    {
        main_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (main_ < 0 || grantpt(main_) != 0 || unlockpt(main_) != 0) return;
        const char* name = ptsname(main_);
        if (name != nullptr) name_ = name;
    }
    ~PseudoTerminal()
    {
        if (main_ >= 0) close(main_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool open() const { return !name_.empty(); }
    int main_end() const { return main_; }
    const std::string& name() const { return name_; }

private:
    int main_ = -1;
    std::string name_;
};

struct TerminalRun {
    std::string out;
    std::string terminal;  // everything written to standard error
    bool ran = false;  // false where no pseudo-terminal can be had
    int status = -1;
    int signal = 0;  // the signal the tool died of
};

// Runs the tool on standard input, which gets `first`, then after `pause`
// `rest`, or with `signal` that signal instead; standard error is the
// terminal when `on_terminal`, a file otherwise. The status stays -1 where no
// pseudo-terminal can be had, or where the tool died of a signal.
TerminalRun run_with_slow_input(const char* tool, const std::string& first, std::chrono::milliseconds pause,
                                const std::string& rest, bool on_terminal, int signal = 0)
{
    PseudoTerminal terminal;
    TerminalRun result;
    if (!terminal.open()) return result;
    const std::string out_path = write_temp_file("progress.out", "");
    const std::string err_path = write_temp_file("progress.err", "");
    int input[2];
    if (pipe(input) != 0) return result;
    const std::string program = std::string(QUORL_BIN_DIR) + "/" + tool;

    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const int err = on_terminal ? ::open(terminal.name().c_str(), O_RDWR)
                                    : ::open(err_path.c_str(), O_WRONLY | O_TRUNC);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_TRUNC);
        dup2(input[0], 0);
        dup2(out, 1);
        dup2(err, 2);
        close(input[1]);
        // As a shell starts a job in the foreground.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        execl(program.c_str(), program.c_str(), "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    result.ran = true;
    // The terminal is read all along, so that the child never blocks on it;
    // its reads end once the child, its only user, has gone.
    std::thread reader;
    if (on_terminal) {
        reader = std::thread([&] {
            char buffer[4096];
            ssize_t got;
            while ((got = read(terminal.main_end(), buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
                if (got > 0) result.terminal.append(buffer, static_cast<std::size_t>(got));
        });
    }
    (void)!write(input[1], first.data(), first.size());
    std::this_thread::sleep_for(pause);
    if (signal != 0) kill(child, signal);
    else (void)!write(input[1], rest.data(), rest.size());
    close(input[1]);
    int status = 0;
    waitpid(child, &status, 0);
    if (reader.joinable()) reader.join();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = read_file(out_path);
    if (!on_terminal) result.terminal = read_file(err_path);
    return result;
}

constexpr std::chrono::milliseconds long_pause{1800};
const std::string erase_line = "\r\033[K";

TEST(Progress, ShownOnATerminalAndClearedBeforeTheRanking)
{
    TerminalRun run = run_with_slow_input("quorl-uniform", minimal.substr(0, 20), long_pause, minimal.substr(20), true);
    if (run.status == -1) GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(run.out, "a 0.357143\nb 0.642857\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.terminal.find("\rquorl: reading line "), std::string::npos) << run.terminal;
    ASSERT_GE(run.terminal.size(), erase_line.size());
    EXPECT_EQ(run.terminal.substr(run.terminal.size() - erase_line.size()), erase_line) << run.terminal;
}

TEST(Progress, ClearedBeforeAMessage)
{
    TerminalRun run = run_with_slow_input("quorl", minimal.substr(0, 20), long_pause, "", true);
    if (run.status == -1) GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.terminal.find("\rquorl: reading line "), std::string::npos) << run.terminal;
    // The terminal turns the message's newline into a carriage return and a
    // line feed.
    const std::string message = "quorl: failed to read the resources close to the query\r\n";
    EXPECT_EQ(run.terminal.substr(run.terminal.rfind(erase_line) + erase_line.size()), message) << run.terminal;
}

// Ctrl-C, or a kill: the line is cleared, and the tool dies of the signal,
// so that its caller sees the usual status.
TEST(Progress, ClearedWhenTheRunIsInterrupted)
{
    for (int signal : {SIGINT, SIGTERM}) {
        TerminalRun run = run_with_slow_input("quorl", minimal.substr(0, 20), long_pause, "", true, signal);
        if (!run.ran) GTEST_SKIP() << "no pseudo-terminal here";
        EXPECT_EQ(run.signal, signal);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.terminal.find("\rquorl: reading line "), std::string::npos) << run.terminal;
        ASSERT_GE(run.terminal.size(), erase_line.size());
        EXPECT_EQ(run.terminal.substr(run.terminal.size() - erase_line.size()), erase_line) << run.terminal;
    }
}

TEST(Progress, NothingWhenStandardErrorIsNoTerminal)
{
    TerminalRun run = run_with_slow_input("quorl-uniform", minimal.substr(0, 20), long_pause, minimal.substr(20), false);
    if (run.status == -1) GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(run.out, "a 0.357143\nb 0.642857\n");
    EXPECT_EQ(run.terminal, "");
    EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace quorl::test

#include "app/driver.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <getopt.h>
#include <new>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/failure.h"
#include "core/progress.h"
#include "core/report.h"
#include "core/thread_team.h"

namespace quorl {
namespace {

// Every tool prints the same text, 0.8 as the default alpha included.
const char usage_text[] =
    "usage: quorl [options] filepath\n"
    "-c: optional parameter, c stands for 'clock', when present the timespent by the algorithm is print out\n"
    "\n"
    "-a val: optional parameter, s stands for 'alpha', default value is 0.8,1-alpha represents the importance of "
    "the teleportation factor\n"
    "\n"
    "-t val: optional parameter, t stands for 'convergence_threshold', default value is 1E-10, it represents the "
    "precision of the power iterationmethod\n"
    "\n"
    "-p N: optional parameter, p stands for 'precision', prints every score with N significant digits (1 to 17; "
    "17 reads back to the same number) instead of six decimals\n"
    "\n"
    "-j N: optional parameter, j stands for 'jobs', the number of threads to use (0 for every core the process may "
    "use), default value is 1\n"
    "\n"
    "--clock, --alpha val, --threshold val, --precision N, --jobs N: the same as -c, -a, -t, -p and -j; a long "
    "option's value may also follow it after an = (--alpha=0.5)\n"
    "\n"
    "-h, --help: prints this text on standard output and exits; --version prints the version and exits\n"
    "\n"
    "filepath: the query bundle, or - to read it from standard input\n";

constexpr int most_digits = 17;

struct Settings {
    double alpha;
    double convergence_threshold = 1e-10;
    int clock = 0;
    int precision = 0;  // significant digits of a score; 0 for six decimals
    unsigned threads = 1;  // 0 for every processor the process may run on
    bool help = false;
    bool version = false;
    const char* path = nullptr;
};

// The command line's messages, kept until it is known whether they are to be
// printed: help asked for anywhere on the line silences them.
class Messages {
public:
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        text_ += line;
        ++count_;
    }
    int count() const { return count_; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    int count_ = 0;
};

// Whether `word` stands among the arguments before any "--".
bool asks_for(int argc, char** argv, const char* word)
{
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], word) == 0) return true;
    return false;
}

// A decimal integer from `least` to `most` written with digits only, or false.
bool read_whole_number(const char* text, unsigned least, unsigned most, unsigned& value)
{
    if (*text == '\0') return false;
    unsigned long long number = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        number = std::min(number * 10 + static_cast<unsigned>(*p - '0'), 1ull << 32);
    }
    if (number < least || number > most) return false;
    value = static_cast<unsigned>(number);
    return true;
}

constexpr int version_option = 256;

// The long forms of the options, as GNU tools spell them; a unique prefix
// names one too.
const option long_options[] = {
    {"clock", no_argument, nullptr, 'c'},
    {"alpha", required_argument, nullptr, 'a'},
    {"threshold", required_argument, nullptr, 't'},
    {"precision", required_argument, nullptr, 'p'},
    {"jobs", required_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// The word that getopt_long has just read, when it is a long option: its
// name, up to any "=".
std::string long_option_read(char** argv)
{
    const char* word = argv[optind - 1];
    if (std::strncmp(word, "--", 2) != 0) return {};
    return std::string(word, std::strcspn(word, "="));
}

// A missing operand or an option not known, said of the option as written.
void add_option_fault(int option, char** argv, Messages& messages)
{
    const std::string written = long_option_read(argv);
    if (option == ':') {
        if (written.empty()) messages.add("Option -%c requires an operand\n", optopt);
        else messages.add("Option %s requires an operand\n", written.c_str());
    } else if (written.empty()) {
        messages.add("Unrecognized option: -%c\n", optopt);
    } else if (optopt != 0) {
        messages.add("Option %s takes no operand\n", written.c_str());
    } else {
        messages.add("Unrecognized option: %s\n", written.c_str());
    }
}

// Reads the options, keeping each error as it is met.
void read_command_line(int argc, char** argv, Settings& settings, Messages& messages)
{
    int option;
    while ((option = getopt_long(argc, argv, ":ca:t:j:p:h", long_options, nullptr)) != -1) {
        switch (option) {
        case 'c':
            ++settings.clock;
            break;
        case 'a':
            settings.alpha = std::strtod(optarg, nullptr);
            break;
        case 't':
            settings.convergence_threshold = std::strtod(optarg, nullptr);
            break;
        case 'p': {
            unsigned digits = 0;
            if (read_whole_number(optarg, 1, most_digits, digits)) settings.precision = static_cast<int>(digits);
            else messages.add("incorrect value for the precision parameter (-p)         must be a whole number "
                              "from 1 to %d\n", most_digits);
            break;
        }
        case 'j':
            if (!read_whole_number(optarg, 0, most_threads, settings.threads))
                messages.add("%s", threads_fault);
            break;
        case 'h':
            settings.help = true;
            break;
        case version_option:
            settings.version = true;
            break;
        default:
            add_option_fault(option, argv, messages);
            break;
        }
    }
    if (argc != optind + 1) messages.add("Wrong number of arguments\n");
    else settings.path = argv[optind];
}

void test_values(const Settings& settings, Messages& messages)
{
    for (const char* fault : {alpha_fault(settings.alpha), threshold_fault(settings.convergence_threshold)})
        if (fault != nullptr) messages.add("%s", fault);
}

// Flushes and closes standard output: 0, or the error of a write that failed,
// which may show at any of the three (a full disk, a quota; at the close
// only on NFS, say).
int close_output()
{
    const int earlier_error = errno;  // a write that failed before left it
    const bool failed_earlier = std::ferror(stdout) != 0;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int flush_error = errno;
    errno = 0;
    const bool closed = std::fclose(stdout) == 0;
    if (!failed_earlier && flushed && closed) return 0;
    if (!flushed && flush_error != 0) return flush_error;
    if (failed_earlier && earlier_error != 0) return earlier_error;
    return errno != 0 ? errno : EIO;
}

// Prints `text` on standard output; status 0, or 1 when it cannot be written.
int print_and_exit(const char* text)
{
    std::fputs(text, stdout);
    if (const int error = close_output()) {
        std::fprintf(stderr, "quorl: failed to write to standard output: %s\n", std::strerror(error));
        return exit_input;
    }
    return exit_ok;
}

RecipeInput read_input(const Recipe& recipe, const char* path, ThreadTeam& team)
{
    note_phase("reading");
    if (std::strcmp(path, "-") == 0) return read_for(recipe, stdin, team);
    return read_file_for(recipe, path, team);
}

// The run's one team: each job on it starts the members it pays for.
int run_settled(const Settings& settings, const Recipe& recipe, std::clock_t start)
{
    ProgressScope progress(stderr);
    ThreadTeam team(threads_for(settings.threads));
    RecipeInput input = read_input(recipe, settings.path, team);
    std::vector<double> teleport = build_teleport(recipe, input, team);
    rank_and_report(std::move(input.bundle.am), teleport,
                    {settings.alpha, settings.convergence_threshold, settings.clock, start, settings.precision},
                    input.bundle.names, team);
    if (const int error = close_output()) fail("quorl: failed to write the ranking: %s\n", std::strerror(error));
    return exit_ok;
}

}  // namespace

const char* alpha_fault(double alpha)
{
    if (alpha == 0)
        return "incorrect format for the alpha parameter (-a)         must be the string representation of a "
               "double object\n";
    if (!std::isfinite(alpha)) return "incorrect value for the alpha parameter (-a)         must be a finite number\n";
    return nullptr;
}

const char* threshold_fault(double convergence_threshold)
{
    if (convergence_threshold == 0)
        return "incorrect format for the convergence_threshold parameter (-t)         must be the string "
               "representation of a double object\n";
    if (!(convergence_threshold > 0))
        return "incorrect value for the convergence_threshold parameter (-t)         must be a positive number\n";
    return nullptr;
}

// The fallback report names the line of this definition.
const unsigned fallback_report_line = __LINE__;

int run(int argc, char** argv, const Recipe& recipe)
{
    const std::clock_t start = std::clock();
    try {
        // Asked for before getopt reorders the arguments.
        const bool help = asks_for(argc, argv, "--help");
        const bool version = asks_for(argc, argv, "--version");
        if (help) return print_and_exit(usage_text);
        Settings settings{recipe.default_alpha};
        Messages messages;
        read_command_line(argc, argv, settings, messages);
        if (settings.help) return print_and_exit(usage_text);
        if (version || settings.version) return print_and_exit("quorl " QUORL_VERSION "\n");
        test_values(settings, messages);
        if (messages.count() != 0) {
            std::fputs(messages.text().c_str(), stderr);
            std::fputs(usage_text, stderr);
            return exit_usage;
        }
        return run_settled(settings, recipe, start);
    } catch (const Failure& failure) {
        clear_progress();
        std::fputs(failure.message(), stderr);
        return failure.status();
    } catch (const std::bad_alloc&) {
        clear_progress();
        std::fputs(out_of_memory_report(fallback_report_line).message(), stderr);
        return exit_input;
    }
}

}  // namespace quorl

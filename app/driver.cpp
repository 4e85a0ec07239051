#include "app/driver.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/failure.h"
#include "core/report.h"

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
    "precision of the power iterationmethod\n";

struct Settings {
    double alpha;
    double convergence_threshold = 1e-10;
    int clock = 0;
    const char* path = nullptr;
};

// Reads the options, printing each error as it is met; returns the error count.
int read_command_line(int argc, char** argv, Settings& settings)
{
    int errors = 0;
    int option;
    while ((option = getopt(argc, argv, ":ca:t:")) != -1) {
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
        case ':':
            std::fprintf(stderr, "Option -%c requires an operand\n", optopt);
            ++errors;
            break;
        default:
            std::fprintf(stderr, "Unrecognized option: -%c\n", optopt);
            ++errors;
            break;
        }
    }
    if (argc != optind + 1) {
        std::fputs("Wrong number of arguments\n", stderr);
        ++errors;
    } else {
        settings.path = argv[optind];
    }
    return errors;
}

// Refuses the values with which the ranking could never settle: besides 0,
// an alpha that is not a finite number and a threshold that is negative or NaN.
int test_values(const Settings& settings)
{
    int errors = 0;
    if (settings.alpha == 0) {
        std::fputs("incorrect format for the alpha parameter (-a)         must be the string representation of a "
                   "double object\n",
                   stderr);
        ++errors;
    } else if (!std::isfinite(settings.alpha)) {
        std::fputs("incorrect value for the alpha parameter (-a)         must be a finite number\n", stderr);
        ++errors;
    }
    if (settings.convergence_threshold == 0) {
        std::fputs("incorrect format for the convergence_threshold parameter (-t)         must be the string "
                   "representation of a double object\n",
                   stderr);
        ++errors;
    } else if (!(settings.convergence_threshold > 0)) {
        std::fputs("incorrect value for the convergence_threshold parameter (-t)         must be a positive "
                   "number\n",
                   stderr);
        ++errors;
    }
    return errors;
}

int run_settled(const Settings& settings, const Recipe& recipe, std::clock_t start)
{
    RecipeInput input = read_file_for(recipe, settings.path);
    std::vector<double> teleport = build_teleport(recipe, input);
    rank_and_report(std::move(input.bundle.am), teleport,
                    {settings.alpha, settings.convergence_threshold, settings.clock, start}, input.bundle.names);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail("quorl: failed to write the ranking\n");
    return exit_ok;
}

}  // namespace

// The fallback report names the line of this definition.
const unsigned fallback_report_line = __LINE__;

int run(int argc, char** argv, const Recipe& recipe)
{
    const std::clock_t start = std::clock();
    try {
        Settings settings{recipe.default_alpha};
        int errors = read_command_line(argc, argv, settings);
        errors += test_values(settings);
        if (errors != 0) {
            std::fputs(usage_text, stderr);
            return exit_usage;
        }
        return run_settled(settings, recipe, start);
    } catch (const Failure& failure) {
        std::fputs(failure.message(), stderr);
        return failure.status();
    } catch (const std::bad_alloc&) {
        std::fputs(out_of_memory_report(fallback_report_line).message(), stderr);
        return exit_input;
    }
}

}  // namespace quorl

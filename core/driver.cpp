/*
 * Turns a command line and a teleport recipe into a printed ranking and an exit status. run
 * collects the options in Settings, checks them, and only without errors hands them to
 * run_settled, which reads the bundle, builds the teleport vector and ranks with it. The recipe
 * steers two steps that must agree: read_options_for asks the reader for what build_teleport then
 * takes from the bundle. Stages report trouble by throwing, and run turns a caught failure into a
 * message and a status.
 */
#include "core/driver.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <unistd.h>
#include <vector>

#include "core/bundle.h"
#include "core/failure.h"
#include "core/ranking.h"
#include "teleport/blend.h"
#include "teleport/shift.h"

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

// alpha has no default here because it differs by tool: run fills it from the recipe. path stays
// null unless there is exactly one operand; any other count is an error, so run_settled is not
// reached with a null path.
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
    // The leading colon keeps getopt from printing its own messages and makes it return ':' for a
    // missing operand, apart from '?' for an unknown option.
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
    // After the loop optind is the index of the first operand: for "quorl -a 0.5 file", argc is 4
    // and optind 3, so the path is argv[3].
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
    // strtod returns 0 for text that does not start with a number, so a typed 0 and unreadable
    // text get the same message.
    if (settings.alpha == 0) {
        std::fputs("incorrect format for the alpha parameter (-a)         must be the string representation of a "
                   "double object\n",
                   stderr);
        ++errors;
    } else if (!std::isfinite(settings.alpha)) {
        std::fputs("incorrect value for the alpha parameter (-a)         must be a finite number\n", stderr);
        ++errors;
    }
    // The second test is a negated comparison because NaN compares false with everything, so it is
    // refused along with negative values.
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

bool uses(const Recipe& recipe, Base base)
{
    return std::find(recipe.bases.begin(), recipe.bases.end(), base) != recipe.bases.end();
}

int run_settled(const Settings& settings, const Recipe& recipe, std::clock_t start)
{
    Bundle bundle = read_bundle_file(settings.path, read_options_for(recipe));
    std::vector<double> teleport = build_teleport(recipe, bundle);
    rank_and_report(bundle.am, teleport, {settings.alpha, settings.convergence_threshold, settings.clock, start},
                    bundle.names);
    // Buffered output may fail only when flushed, and ferror still remembers an earlier failed
    // write, so a cut-off ranking does not end with exit_ok.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail("quorl: failed to write the ranking\n");
    return exit_ok;
}

}  // namespace

ReadOptions read_options_for(const Recipe& recipe)
{
    ReadOptions options;
    options.hitscore_vector = uses(recipe, Base::hits);
    options.hitscore_order = uses(recipe, Base::shift);
    options.rm_entries = uses(recipe, Base::shift);
    return options;
}

std::vector<double> build_teleport(const Recipe& recipe, Bundle& bundle)
{
    const std::size_t n = bundle.n();
    std::vector<double> shift, uniform;
    if (uses(recipe, Base::shift))
        shift = make_shift_vector(bundle.rm, n, bundle.close_resources, bundle.hitscore_order);
    if (uses(recipe, Base::uniform)) uniform = make_uniform_vector(n);

    // Returns a reference, so that a lone base vector can be moved out below instead of copied;
    // for hits that takes the bundle's own hitscores.
    auto vector_of = [&](Base base) -> std::vector<double>& {
        switch (base) {
        case Base::uniform:
            return uniform;
        case Base::shift:
            return shift;
        case Base::hits:
            break;
        }
        return bundle.hitscores;
    };
    if (recipe.bases.size() == 1) return std::move(vector_of(recipe.bases[0]));
    // The spans only view the vectors, which outlive the call to blend_vectors. The array has
    // three places, so a recipe may name no more bases.
    std::array<std::span<const double>, 3> inputs;
    for (std::size_t i = 0; i < recipe.bases.size(); ++i) inputs[i] = vector_of(recipe.bases[i]);
    return blend_vectors(std::span(inputs).first(recipe.bases.size()), n);
}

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
        // An allocation without a test site of its own, such as a library's.
        std::fputs(out_of_memory_report("quorl", __LINE__).message(), stderr);
        return exit_input;
    }
}

}  // namespace quorl

// End to end: each case runs a built tool on a small bundle and compares its
// standard output, standard error and exit status byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace quorl::test {
namespace {

// The usage text the tools have always printed, then the lines of the options
// added since.
const std::string usage =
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
// The run of spaces before "must" belongs to the expected bytes. Standard error is compared byte
// for byte, so closing the gap here would fail each case that uses this text.
const std::string precision_value =
    "incorrect value for the precision parameter (-p)         must be a whole number from 1 to 17\n";
const std::string jobs_value =
    "incorrect value for the jobs parameter (-j)         must be a whole number from 0 to 1024\n";
// Expected where the operand reads as zero or as no number at all: "abc", "", "0", "-0", and also
// "1e-400", which underflows to zero. An operand such as "5abc" is accepted for its leading 5.
const std::string alpha_format =
    "incorrect format for the alpha parameter (-a)         must be the string representation of a double object\n";
// For the threshold, only an operand of "0" is expected to give this text. A negative or NaN
// threshold gives threshold_value instead, and "inf" is a valid threshold that ends the iteration
// after one step.
const std::string threshold_format =
    "incorrect format for the convergence_threshold parameter (-t)         must be the string representation of a "
    "double object\n";
// Expected where the operand does parse, but to NaN or an infinity. The cases "nan" and "-inf" use
// it, while zero gets alpha_format.
const std::string alpha_value = "incorrect value for the alpha parameter (-a)         must be a finite number\n";
const std::string threshold_value =
    "incorrect value for the convergence_threshold parameter (-t)         must be a positive number\n";

// Two resources a and b, two terms, one link from a to b.
const std::vector<std::string> minimal_lines = {"a b", "10 01 ", "1 1", "0 1", "0 1 2",
                                                "0",   "0",      "1",   "0",   "0 0 1"};

// Each element ends in a newline, the last one included, so an empty string stands for a line that
// is present but empty. That differs from a missing line, which is made by passing fewer elements.
std::string join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The minimal bundle with some lines replaced (1-based line number, text).
std::string minimal_with(std::initializer_list<std::pair<int, std::string>> changes)
{
    // Works on a copy, so minimal_lines stays as it is for the other cases. The line numbers must
    // lie between 1 and the ten lines there are, because the index number - 1 is not checked: {5,
    // "0 1"} replaces element 4.
    auto lines = minimal_lines;
    for (const auto& [number, text] : changes) lines[static_cast<std::size_t>(number - 1)] = text;
    return join(lines);
}

// n resources without terms or links.
std::string unlinked(const std::string& names, const std::string& binary_vectors, std::size_t n)
{
    std::string starts = "0";
    for (std::size_t i = 0; i < n; ++i) starts += " 0";
    return join({names, binary_vectors, "", "", "", "", "", "", "", starts});
}

// Objects at namespace scope in one source file are initialised from top to bottom. This one must
// therefore stay below minimal_lines and above the case tables that copy it.
const std::string minimal = join(minimal_lines);

// The minimal bundle cut after `lines` lines.
std::string cut_after(std::size_t lines)
{
    // The kept lines are whole, newline included, so the tool should name line `lines` + 1 as
    // missing. `lines` may be at most the ten lines of the bundle, or the end iterator would run
    // past the vector.
    return join(std::vector<std::string>(minimal_lines.begin(), minimal_lines.begin() + static_cast<long>(lines)));
}
const std::string minimal_uniform = "a 0.357143\nb 0.642857\n";

// An aggregate filled by position in the tables below, so a new field belongs at the end with a
// default value. Otherwise the existing rows would shift their values into the wrong fields.
struct Case {
    const char* name;
    const char* tool;
    // {} and "" mean different things here. {} leaves the optional empty and no file is written,
    // while "" writes an empty bundle that the tool must open and then refuse.
    std::optional<std::string> bundle;  // written to a file whose path replaces "{}" in args
    std::vector<std::string> args;
    // The expected ranking without the clock line, lowest score first. Where clock_line is set,
    // the test strips that line before it compares.
    std::string out;
    std::string err;
    int status;
    bool clock_line = false;  // out is preceded by one line of clock ticks
    bool on_stdin = false;    // the bundle comes on standard input instead
};

// GoogleTest prints a parameter through this operator when a case fails or is listed. It has to
// sit in the namespace of Case to be found, and without it the report would show the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// GoogleTest accepts only letters, digits and underscores in these names and refuses a repeated
// one within a suite instance. The name also becomes the bundle's file name, so it must be fit for
// that too.
std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// An empty fixture that carries the parameter. The single test body below serves all the tables,
// each of which is attached by its own INSTANTIATE_TEST_SUITE_P.
class ToolTest : public testing::TestWithParam<Case> {};

// Runs the case once as written and compares the three results. A case that succeeds, reads a file
// and prints no clock line is then run again on several thread counts against the same expected
// text.
TEST_P(ToolTest, PrintsExactly)
{
    const Case& c = GetParam();
    std::vector<std::string> args = c.args;
    // A case on standard input passes "-" as its path and needs no file. A case without a bundle
    // keeps its arguments untouched, which is how a path that cannot be opened reaches the tool.
    if (c.bundle && !c.on_stdin) {
        std::string path = write_temp_file(std::string(c.name) + ".bundle", *c.bundle);
        // Replaces each "{}", not just the first, so {"{}", "{}"} passes the same path twice and
        // tests the count of arguments. A "{}" joined to other text would not be replaced.
        for (auto& arg : args)
            if (arg == "{}") arg = path;
    }
    // The bundle is dereferenced without a check on the standard-input branch, so a case with
    // on_stdin set must have one, even if it is "".
    ToolRun run = c.on_stdin ? run_tool_with_input(c.tool, args, *c.bundle) : run_tool(c.tool, args);
    std::string out = run.out;
    if (c.clock_line) {
        // The tick count changes from run to run, so only its form can be checked: at least one
        // digit, and nothing but digits up to the first newline. For "123\na 0.3" both searches
        // give 3. An assertion is used because the erase below relies on a newline having been
        // found.
        const std::size_t end = out.find('\n');
        ASSERT_TRUE(end != std::string::npos && end != 0 &&
                    out.find_first_not_of("0123456789") == end)
            << out;
        // Removes exactly one line. A clock line printed twice would stay in the text and fail the
        // comparison, which is what the clock_twice_one_line case depends on.
        out.erase(0, end + 1);
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);

    // Any number of threads gives the same bytes.
    if (c.status != 0 || c.on_stdin || c.clock_line) return;
    // The count of 1 repeats the run with the option given explicitly, and 8 exceeds the two to
    // five resources that most of these bundles hold, so a team larger than its work is covered as
    // well.
    for (const char* threads : {"1", "2", "3", "8"}) {
        std::vector<std::string> threaded = {"-j", threads};
        // The option goes in front of the case's own arguments. After a "--" it would be counted
        // as a path instead of an option.
        threaded.insert(threaded.end(), args.begin(), args.end());
        ToolRun again = run_tool(c.tool, threaded);
        EXPECT_EQ(again.out, c.out) << "-j " << threads;
        EXPECT_EQ(again.err, c.err) << "-j " << threads;
        EXPECT_EQ(again.status, c.status) << "-j " << threads;
    }
}

// In this table status 2 goes with the usage text after the messages, and status 1 with a single
// "quorl:" line. Unknown options and bad -p or -j operands are reported in the order they are
// written, then a wrong number of arguments, then alpha and threshold. For alpha only the last
// operand counts, so "-a 0.5 -a 0" fails on the 0, whereas each -p is judged: "-p 0 -p 5" fails
// although the last one is good.
const Case command_line_cases[] = {
    {"no_argument", "quorl-uniform", {}, {}, "", "Wrong number of arguments\n" + usage, 2},
    {"two_paths", "quorl-uniform", minimal, {"{}", "{}"}, "", "Wrong number of arguments\n" + usage, 2},
    {"alpha_0", "quorl-uniform", minimal, {"-a", "0", "{}"}, "", alpha_format + usage, 2},
    {"alpha_0_0", "quorl-uniform", minimal, {"-a0.0", "{}"}, "", alpha_format + usage, 2},
    {"alpha_minus_0", "quorl-uniform", minimal, {"-a", "-0", "{}"}, "", alpha_format + usage, 2},
    {"alpha_text", "quorl-uniform", minimal, {"-a", "abc", "{}"}, "", alpha_format + usage, 2},
    {"alpha_empty", "quorl-uniform", minimal, {"-a", "", "{}"}, "", alpha_format + usage, 2},
    {"alpha_too_small", "quorl-uniform", minimal, {"-a", "1e-400", "{}"}, "", alpha_format + usage, 2},
    {"alpha_takes_dash_operand", "quorl-uniform", minimal, {"-a", "-t", "{}"}, "", alpha_format + usage, 2},
    {"last_alpha_counts", "quorl-uniform", minimal, {"-a", "0.5", "-a", "0", "{}"}, "", alpha_format + usage, 2},
    {"alpha_leading_number", "quorl-uniform", unlinked("a b c", "1 1 1 ", 3), {"-a", "5abc", "{}"},
     "a 0.333333\nb 0.333333\nc 0.333333\n", "", 0},
    {"alpha_nan", "quorl-uniform", minimal, {"-a", "nan", "{}"}, "", alpha_value + usage, 2},
    {"alpha_inf", "quorl-uniform", minimal, {"-a", "-inf", "{}"}, "", alpha_value + usage, 2},
    {"threshold_0", "quorl-uniform", minimal, {"-t", "0", "{}"}, "", threshold_format + usage, 2},
    {"threshold_negative", "quorl-uniform", minimal, {"-t", "-1e-10", "{}"}, "", threshold_value + usage, 2},
    {"threshold_nan", "quorl-uniform", minimal, {"-t", "nan", "{}"}, "", threshold_value + usage, 2},
    {"threshold_infinite_takes_one_step", "quorl-uniform", minimal, {"-t", "inf", "{}"},
     "a 0.300000\nb 0.700000\n", "", 0},
    {"errors_in_order", "quorl-uniform", {}, {"-x", "-a", "0", "-t", "0"}, "",
     "Unrecognized option: -x\nWrong number of arguments\n" + alpha_format + threshold_format + usage, 2},
    {"missing_operand_after_path", "quorl-uniform", minimal, {"{}", "-a"}, "",
     "Option -a requires an operand\n" + usage, 2},
    {"clock_after_path", "quorl-uniform", minimal, {"{}", "-c"}, minimal_uniform, "", 0, true},
    {"clock_twice_one_line", "quorl-uniform", minimal, {"-c", "-c", "{}"}, minimal_uniform, "", 0, true},
    {"options_end_at_double_dash", "quorl-uniform", minimal, {"--", "{}", "-c"}, "",
     "Wrong number of arguments\n" + usage, 2},
    {"unopenable_path", "quorl-uniform", {}, {"/nonexistent/bundle"}, "", "quorl: failed to open the input file\n",
     1},
    {"default_alpha", "quorl-uniform", minimal, {"{}"}, minimal_uniform, "", 0},
    {"explicit_alpha", "quorl-uniform", minimal, {"-a", "0.4", "-t", "1e-12", "{}"},
     "a 0.416667\nb 0.583333\n", "", 0},

    // Help wins over everything else on the line and prints nothing else.
    {"help", "quorl", {}, {"-h"}, usage, "", 0},
    {"help_among_errors", "quorl-uniform", {}, {"-x", "-a", "0", "-h", "a", "b"}, usage, "", 0},
    {"help_in_a_cluster", "quorl-uniform", minimal, {"-ch", "{}"}, usage, "", 0},
    {"long_help_after_a_path", "quorl-shift", minimal, {"{}", "-t", "0", "--help"}, usage, "", 0},
    {"long_help_beats_version", "quorl-uniform", {}, {"--version", "--help"}, usage, "", 0},
    {"long_help_as_an_operand", "quorl-uniform", {}, {"-a", "--help"}, usage, "", 0},
    {"help_after_double_dash_is_a_path", "quorl-uniform", {}, {"--", "--help"}, "",
     "quorl: failed to open the input file\n", 1},
    {"h_as_an_operand_is_no_help", "quorl-uniform", minimal, {"-a", "-h", "{}"}, "", alpha_format + usage, 2},
    {"version", "quorl-hits", {}, {"--version"}, "quorl " QUORL_VERSION "\n", "", 0},
    {"version_among_errors", "quorl-uniform", {}, {"-x", "--version", "a", "b"}, "quorl " QUORL_VERSION "\n", "",
     0},
    {"version_after_double_dash_is_a_path", "quorl-uniform", minimal, {"{}", "--", "--version"}, "",
     "Wrong number of arguments\n" + usage, 2},
    // The long options, as GNU tools take them: the operand after "=" or as
    // the next word, a prefix that names one option alone, and faults said
    // of the option as written.
    {"long_options", "quorl-uniform", minimal, {"--alpha", "0.4", "--threshold=1e-12", "{}"},
     "a 0.416667\nb 0.583333\n", "", 0},
    {"long_option_prefixes", "quorl-uniform", minimal, {"--alp=0.4", "--thr", "1e-12", "--prec=3", "--jobs=2", "{}"},
     "a 0.417\nb 0.583\n", "", 0},
    {"long_clock_after_path", "quorl-uniform", minimal, {"{}", "--clock"}, minimal_uniform, "", 0, true},
    {"long_version_prefix", "quorl-hits", {}, {"--vers"}, "quorl " QUORL_VERSION "\n", "", 0},
    {"long_help_prefix", "quorl-hits", {}, {"--he", "a", "b"}, usage, "", 0},
    {"long_alpha_0", "quorl", minimal, {"--alpha=0", "{}"}, "", alpha_format + usage, 2},
    {"long_jobs_out_of_range", "quorl", minimal, {"--jobs=1025", "{}"}, "", jobs_value + usage, 2},
    {"long_missing_operand", "quorl-uniform", minimal, {"{}", "--alpha"}, "",
     "Option --alpha requires an operand\n" + usage, 2},
    {"long_option_with_an_operand_it_takes_not", "quorl-uniform", minimal, {"--clock=1", "{}"}, "",
     "Option --clock takes no operand\n" + usage, 2},
    {"long_unknown", "quorl-uniform", minimal, {"--alpah=0.4", "-x", "--vx", "{}"}, "",
     "Unrecognized option: --alpah\nUnrecognized option: -x\nUnrecognized option: --vx\n" + usage, 2},

    // -p prints significant digits; its operand is digits only, 1 to 17.
    {"precision_17", "quorl-uniform", minimal, {"-p", "17", "{}"}, "a 0.35714285714929078\nb 0.64285714285070905\n",
     "", 0},
    {"precision_3", "quorl-uniform", minimal, {"-p3", "{}"}, "a 0.357\nb 0.643\n", "", 0},
    {"precision_1_with_clock", "quorl-uniform", minimal, {"-c", "-p", "1", "{}"}, "a 0.4\nb 0.6\n", "", 0, true},
    {"precision_leading_zero", "quorl-uniform", minimal, {"-p", "02", "{}"}, "a 0.36\nb 0.64\n", "", 0},
    {"last_precision_counts", "quorl-uniform", minimal, {"-p", "17", "-p", "2", "{}"}, "a 0.36\nb 0.64\n", "", 0},
    {"precision_0", "quorl-uniform", minimal, {"-p", "0", "{}"}, "", precision_value + usage, 2},
    {"precision_18", "quorl-uniform", minimal, {"-p", "18", "{}"}, "", precision_value + usage, 2},
    {"precision_signed", "quorl-uniform", minimal, {"-p", "+5", "{}"}, "", precision_value + usage, 2},
    {"precision_trailing_text", "quorl-uniform", minimal, {"-p", "5x", "{}"}, "", precision_value + usage, 2},
    {"precision_empty", "quorl-uniform", minimal, {"-p", "", "{}"}, "", precision_value + usage, 2},
    {"precision_huge", "quorl-uniform", minimal, {"-p", "99999999999999999999999", "{}"}, "",
     precision_value + usage, 2},
    {"every_bad_precision_counts", "quorl-uniform", minimal, {"-p", "0", "-p", "5", "-a", "0", "{}"}, "",
     precision_value + alpha_format + usage, 2},
    {"precision_without_operand", "quorl-uniform", minimal, {"{}", "-p"}, "",
     "Option -p requires an operand\n" + usage, 2},

    // -j takes 0 to 1024 threads; the output is the same for every count.
    {"jobs_1", "quorl-uniform", minimal, {"-j", "1", "{}"}, minimal_uniform, "", 0},
    {"jobs_0", "quorl", minimal, {"-j0", "{}"}, "b 0.446242\na 0.553758\n", "", 0},
    {"jobs_1024", "quorl-uniform", minimal, {"-j", "1024", "{}"}, minimal_uniform, "", 0},
    {"jobs_1025", "quorl-uniform", minimal, {"-j", "1025", "{}"}, "", jobs_value + usage, 2},
    {"jobs_negative", "quorl-uniform", minimal, {"-j", "-1", "{}"}, "", jobs_value + usage, 2},
    {"jobs_text", "quorl-uniform", minimal, {"-j", "all", "{}"}, "", jobs_value + usage, 2},
    {"jobs_and_precision_in_order", "quorl-uniform", minimal, {"-p", "x", "-j", "x", "-q", "{}"}, "",
     precision_value + jobs_value + "Unrecognized option: -q\n" + usage, 2},

    // The path - reads the bundle from standard input.
    {"standard_input", "quorl-uniform", minimal, {"-"}, minimal_uniform, "", 0, false, true},
    {"standard_input_shift", "quorl", minimal, {"-p", "4", "-"}, "b 0.4462\na 0.5538\n", "", 0, false, true},
    {"empty_standard_input", "quorl-uniform", "", {"-"}, "", "quorl: failed to read the resources\n", 1, false,
     true},
    {"cut_standard_input", "quorl-hits", cut_after(4), {"-"}, "",
     "quorl: failed to read the pointr struct for rm\n", 1, false, true},
};
// The first argument prefixes the test names, giving
// CommandLine/ToolTest.PrintsExactly/no_argument. A filter on that prefix runs this table alone.
INSTANTIATE_TEST_SUITE_P(CommandLine, ToolTest, testing::ValuesIn(command_line_cases),
                         case_name);

const Case missing_line_cases[] = {
    {"empty_file", "quorl-uniform", "", {"{}"}, "", "quorl: failed to read the resources\n", 1},
    {"no_line_2", "quorl-uniform", cut_after(1), {"{}"}, "",
     "quorl: failed to read the binary vectors used to compute       the resources' hitscores\n", 1},
    {"no_line_3", "quorl-uniform", cut_after(2), {"{}"}, "",
     "quorl: failed to read the nz values of the resources-terms       matrix\n", 1},
    {"no_line_4", "quorl-uniform", cut_after(3), {"{}"}, "",
     "quorl: failed to read the rowind of the nz values of rm\n", 1},
    {"no_line_5", "quorl-uniform", cut_after(4), {"{}"}, "", "quorl: failed to read the pointr struct for rm\n", 1},
    {"no_line_6", "quorl-uniform", cut_after(5), {"{}"}, "",
     "quorl: failed to read the resources close to the query\n", 1},
    {"no_line_7", "quorl-uniform", cut_after(6), {"{}"}, "", "quorl: failed to read the terms close to the query\n",
     1},
    {"no_line_8", "quorl-uniform", cut_after(7), {"{}"}, "",
     "quorl: failed to read the nz values of the adjacency       matrix\n", 1},
    {"no_line_9", "quorl-uniform", cut_after(8), {"{}"}, "",
     "quorl: failed to read the rowind of the nz values of am\n", 1},
    {"no_line_10", "quorl-uniform", cut_after(9), {"{}"}, "", "quorl: failed to read the pointr struct for am\n", 1},
    {"last_line_without_newline", "quorl-uniform", minimal.substr(0, minimal.size() - 1), {"{}"}, minimal_uniform,
     "", 0},
    {"lines_after_10_ignored", "quorl-uniform", minimal + "junk\nmore junk", {"{}"}, minimal_uniform, "", 0},
    {"a_directory", "quorl-uniform", {}, {"/"}, "", "quorl: failed to read the resources\n", 1},
    // Line 3 cut after "2 1" once counted as a two-token line with one
    // separator too few, and was refused for its count.
    {"cut_after_a_last_token", "quorl-shift", std::string("a b\n10 01 \n2 1"), {"{}"}, "",
     "quorl: failed to read the rowind of the nz values of rm\n", 1},
    {"cut_with_line_2_broken", "quorl-hits", std::string("a b\n10 0"), {"{}"}, "",
     "quorl: failed to read the nz values of the resources-terms       matrix\n", 1},
    {"cut_with_no_resources", "quorl-uniform", std::string("\n"), {"{}"}, "",
     "quorl: failed to read the binary vectors used to compute       the resources' hitscores\n", 1},
};
INSTANTIATE_TEST_SUITE_P(MissingLines, ToolTest, testing::ValuesIn(missing_line_cases),
                         case_name);

const Case layout_cases[] = {
    {"no_names", "quorl-uniform", minimal_with({{1, ""}}), {"{}"}, "", "quorl: there are no resources\n", 1},
    {"only_spaces", "quorl-hits", minimal_with({{1, "   "}}), {"{}"}, "", "quorl: there are no resources\n", 1},
    {"trailing_space_after_names", "quorl-uniform", minimal_with({{1, "a b "}}), {"{}"}, minimal_uniform, "", 0},
    {"uniform_ignores_line_2", "quorl-uniform", minimal_with({{2, ""}}), {"{}"}, minimal_uniform, "", 0},
    {"no_rm_values", "quorl-uniform", minimal_with({{3, ""}, {4, ""}, {5, "0 0 0"}}), {"{}"}, minimal_uniform, "",
     0},
    {"line_5_empty_gives_one_column", "quorl-uniform", minimal_with({{5, ""}}), {"{}"}, minimal_uniform, "", 0},
    {"line_5_starts_only", "quorl-uniform", minimal_with({{5, "0 1"}}), {"{}"}, minimal_uniform, "", 0},
    {"empty_index_lists", "quorl-uniform", minimal_with({{6, ""}, {7, ""}}), {"{}"}, minimal_uniform, "", 0},
    {"no_links_line_10_empty", "quorl-uniform", minimal_with({{8, ""}, {9, ""}, {10, ""}}), {"{}"},
     "a 0.500000\nb 0.500000\n", "", 0},
    {"line_10_empty_with_links", "quorl-uniform", minimal_with({{10, ""}}), {"{}"}, "",
     "quorl: line 10 (the pointr struct for am) holds 0 tokens where 3 are expected\n", 1},
    {"carriage_return_stays_in_name", "quorl-uniform", minimal_with({{1, "a b\r"}, {4, "0 1\r"}}), {"{}"},
     "a 0.357143\nb\r 0.642857\n", "", 0},
    {"number_with_trailing_text", "quorl-uniform", minimal_with({{9, "0abc"}}), {"{}"}, minimal_uniform, "", 0},
    {"double_space_in_names", "quorl-uniform", minimal_with({{1, "a  b"}}), {"{}"}, "",
     "quorl: line 1 (the resources) holds 2 tokens where 3 are expected\n", 1},
    {"leading_space_in_values", "quorl-uniform", minimal_with({{3, " 1 1"}}), {"{}"}, "",
     "quorl: line 3 (the nz values of rm) holds 2 tokens where 3 are expected\n", 1},
    {"row_indices_beyond_values", "quorl-uniform", minimal_with({{4, "0 1 1"}}), {"{}"}, "",
     "quorl: line 4 (the rowind of the nz values of rm) holds 3 tokens where 2 are expected\n", 1},
    {"index_list_double_space", "quorl-uniform", minimal_with({{6, "0  1"}}), {"{}"}, "",
     "quorl: line 6 (the resources close to the query) holds 2 tokens where 3 are expected\n", 1},
    {"terms_list_two_trailing_spaces", "quorl-uniform", minimal_with({{7, "0  "}}), {"{}"}, "",
     "quorl: line 7 (the terms close to the query) holds 1 tokens where 2 are expected\n", 1},
    {"am_rows_short", "quorl-uniform", minimal_with({{8, "1 1"}}), {"{}"}, "",
     "quorl: line 9 (the rowind of the nz values of am) holds 1 tokens where 2 are expected\n", 1},
    {"line_10_short", "quorl-uniform", minimal_with({{10, "0 0"}}), {"{}"}, "",
     "quorl: line 10 (the pointr struct for am) holds 2 tokens where 3 are expected\n", 1},
    {"line_10_long", "quorl-uniform", minimal_with({{10, "0 0 1 1"}}), {"{}"}, "",
     "quorl: line 10 (the pointr struct for am) holds 4 tokens where 3 are expected\n", 1},
};
INSTANTIATE_TEST_SUITE_P(Layout, ToolTest, testing::ValuesIn(layout_cases),
                         case_name);

// Column starts must begin at 0, must not decrease and must not exceed the number of stored
// values; row indices must lie from 0 to one below the number of resources; values must be finite.
// The end of the last column is required for am but may be left out for rm. A number too large for
// 64 bits is read as 9223372036854775807, so the range check still catches it. The rm cases run
// quorl-uniform, whose ranking does not depend on rm, so the checks apply there too.
const Case malformed_matrix_cases[] = {
    {"rm_first_start", "quorl-uniform", minimal_with({{5, "1 1 2"}}), {"{}"}, "",
     "quorl: rm is malformed: its first column starts at 1, not at 0\n", 1},
    {"rm_decreasing_start", "quorl-uniform", minimal_with({{5, "0 2 1"}}), {"{}"}, "",
     "quorl: rm is malformed: column start 2 (1) is below the one before it\n", 1},
    {"rm_start_beyond_values", "quorl-uniform", minimal_with({{5, "0 1 3"}}), {"{}"}, "",
     "quorl: rm is malformed: column start 2 (3) exceeds the 2 stored values\n", 1},
    {"rm_row_out_of_range", "quorl-uniform", minimal_with({{4, "0 2"}}), {"{}"}, "",
     "quorl: rm is malformed: stored value 1 has row index 2, outside 0 to 1\n", 1},
    {"rm_negative_row", "quorl-uniform", minimal_with({{4, "-1 0"}}), {"{}"}, "",
     "quorl: rm is malformed: stored value 0 has row index -1, outside 0 to 1\n", 1},
    {"rm_nan_value", "quorl-uniform", minimal_with({{3, "1 nan"}}), {"{}"}, "",
     "quorl: rm is malformed: stored value 1 is not a finite number\n", 1},
    {"am_infinite_value", "quorl-uniform", minimal_with({{8, "1e999"}}), {"{}"}, "",
     "quorl: am is malformed: stored value 0 is not a finite number\n", 1},
    {"am_last_start", "quorl-uniform", minimal_with({{10, "0 0 0"}}), {"{}"}, "",
     "quorl: am is malformed: its last column ends at 0, not at the 1 stored values\n", 1},
    {"am_huge_row", "quorl-uniform", minimal_with({{9, "99999999999999999999"}}), {"{}"}, "",
     "quorl: am is malformed: stored value 0 has row index 9223372036854775807, outside 0 to 1\n", 1},
    {"rm_checked_where_every_line_is_there", "quorl-uniform", minimal_with({{4, "0 5"}}), {"{}"}, "",
     "quorl: rm is malformed: stored value 1 has row index 5, outside 0 to 1\n", 1},
    // A bundle cut short is refused for its first missing line, whatever the
    // lines before it hold.
    {"cut_bundle_blamed_on_its_missing_line", "quorl-uniform", join({"a b", "10 01 ", "1 1", "0 5", "0 1 2"}),
     {"{}"}, "", "quorl: failed to read the resources close to the query\n", 1},
};
INSTANTIATE_TEST_SUITE_P(MalformedMatrix, ToolTest, testing::ValuesIn(malformed_matrix_cases),
                         case_name);

// a and b link to each other, c links to a.
const std::string swinging = join({"a b c", "1 1 1 ", "", "", "", "", "", "1 1 1", "1 2 0", "0 2 3 3"});

// In the self-loop case a has weight 1 to itself and 2 + 2 to b, so a = 0.1 + 0.8 * a / 5 + 0.4 *
// b, which gives 0.403226. The swinging bundle at alpha 1 moves 2/3 back and forth at each step.
// At alpha 0.9999999 that swing has shrunk after a million steps only by a factor of about
// exp(-0.1), and 0.666667 * 0.904837 = 0.603225. At alpha -5 it grows about fivefold a step, and 5
// to the power 442 is near 1e309, past the largest double.
const Case ranking_cases[] = {
    {"one_resource", "quorl-uniform", unlinked("only", "1 ", 1), {"{}"}, "only 1.000000\n", "", 0},
    {"one_resource_alpha_0_4", "quorl-uniform", unlinked("only", "1 ", 1), {"-a", "0.4", "{}"},
     "only 1.000000\n", "", 0},
    {"equal_scores_in_index_order", "quorl-uniform", unlinked("c b a", "1 1 1 ", 3), {"{}"},
     "c 0.333333\nb 0.333333\na 0.333333\n", "", 0},
    {"self_loop_and_duplicate_link", "quorl-uniform",
     join({"a b", "1 1 ", "", "", "", "", "", "1 2 2", "0 0 0", "0 1 3"}), {"{}"},
     "a 0.403226\nb 0.596774\n", "", 0},
    {"zero_out_weight_is_dangling", "quorl-uniform", minimal_with({{8, "0"}}), {"{}"},
     "a 0.500000\nb 0.500000\n", "", 0},
    {"cancelling_out_weights_are_dangling", "quorl-uniform",
     join({"a b c", "1 1 1 ", "", "", "", "", "", "1 -1", "0 0", "0 0 1 2"}), {"{}"},
     "a 0.333333\nb 0.333333\nc 0.333333\n", "", 0},
    {"swinging_scores_never_settle", "quorl-uniform", swinging, {"-a", "1", "{}"}, "",
     "quorl: the ranking does not converge: its change has stayed at or above 0.666667 for 1000 steps, and the "
     "threshold is 1e-10; try a smaller -a, or a larger -t\n",
     1},
    {"alpha_2_never_settles", "quorl-uniform", swinging, {"-a", "2", "{}"}, "",
     "quorl: the ranking does not converge: its change has stayed at or above 1.33333 for 1000 steps, and the "
     "threshold is 1e-10; try a smaller -a, or a larger -t\n",
     1},
    {"threshold_below_rounding", "quorl-uniform", swinging, {"-a", "0.85", "-t", "1e-300", "{}"}, "",
     "quorl: the ranking does not converge: its change has stayed at or above 5.55112e-16 for 1000 steps, and the "
     "threshold is 1e-300; try a smaller -a, or a larger -t\n",
     1},
    {"growing_scores_overflow", "quorl-uniform", swinging, {"-a", "-5", "{}"}, "",
     "quorl: the ranking diverges: its change is no longer a finite number after 442 steps; try a smaller -a, "
     "between 0 and 1\n",
     1},
    // The swing dies down by alpha each step: far too slowly to settle.
    {"alpha_a_ten_millionth_below_1_runs_out_of_steps", "quorl-uniform", swinging, {"-a", "0.9999999", "{}"}, "",
     "quorl: the ranking does not converge: its change is still 0.603225 after 1000000 steps, and the threshold "
     "is 1e-10; try a smaller -a, or a larger -t\n",
     1},
    {"alpha_a_ten_thousandth_below_1_settles", "quorl-uniform", swinging, {"-a", "0.9999", "{}"},
     "c 0.000033\nb 0.499975\na 0.499992\n", "", 0},
};
INSTANTIATE_TEST_SUITE_P(Ranking, ToolTest, testing::ValuesIn(ranking_cases),
                         case_name);

// Hitscores 6, 5 and 1 out of 12.
const std::string worked_hits = unlinked("a b c", "1010 0110 0001 ", 3);

// A set position weighs its distance from the right end, so 1010 scores 4 + 2 = 6. In the minimal
// bundle 10 scores 2 and 01 scores 1, so a's share is 2/3. The score of b, which has no link, is
// handed out by the same shares: a = 2/3 * (0.2 + 0.8 * 0.565217) = 0.434783. A vector counts only
// when a space follows it, so "10 01" holds one, and "10 01 11 1" holds the two needed and a
// surplus.
const Case hitscore_cases[] = {
    {"hits_minimal", "quorl-hits", minimal, {"{}"}, "a 0.434783\nb 0.565217\n", "", 0},
    {"hits_unlinked_follow_hitscores", "quorl-hits", worked_hits, {"{}"}, "c 0.083333\nb 0.416667\na 0.500000\n",
     "", 0},
    {"uniform_hits_worked_example", "quorl-uniform-hits", worked_hits, {"{}"},
     "c 0.208192\nb 0.375047\na 0.416761\n", "", 0},
    {"hits_too_few_vectors", "quorl-hits", minimal_with({{2, "10 01"}}), {"{}"}, "",
     "quorl: line 2 (the binary vectors) holds 1 binary vectors followed by a space where 2 are expected\n", 1},
    {"hits_empty_line_2", "quorl-uniform-hits", minimal_with({{2, ""}}), {"{}"}, "",
     "quorl: line 2 (the binary vectors) holds 0 binary vectors followed by a space where 2 are expected\n", 1},
    {"hits_no_hit", "quorl-hits", minimal_with({{2, "00 00 "}}), {"{}"}, "",
     "quorl: the hitscores of the binary vectors sum to 0, so they cannot be normalised\n", 1},
    {"uniform_hits_no_hit", "quorl-uniform-hits", minimal_with({{2, "00 00 "}}), {"{}"}, "",
     "quorl: the hitscores of the binary vectors sum to 0, so they cannot be normalised\n", 1},
    {"hits_surplus_vectors_ignored", "quorl-hits", minimal_with({{2, "10 01 11 1"}}), {"{}"},
     "a 0.434783\nb 0.565217\n", "", 0},
};
INSTANTIATE_TEST_SUITE_P(Hitscores, ToolTest, testing::ValuesIn(hitscore_cases),
                         case_name);

// The directory is a macro supplied by the build. These cases pass the shipped file by its path,
// so they have no bundle of their own and no "{}" among their arguments.
const std::string minimal_example = std::string(QUORL_EXAMPLES_DIR) + "/minimal.bundle";
const std::string small_example = std::string(QUORL_EXAMPLES_DIR) + "/small.bundle";
// Shared by the case with the default alpha and the one with an explicit 0.4. Since both compare
// with this one text, a change of quorl's default alpha would fail the first of them.
const std::string small_quorl = "date 0.085277\nbanana 0.134570\nelder 0.209874\ncherry 0.223395\napple 0.346885\n";
const std::string small_shift = "date 0.052466\nbanana 0.108174\nelder 0.130908\ncherry 0.302885\napple 0.405567\n";

// Every tool with its default alpha on the shipped examples.
const Case example_cases[] = {
    {"quorl_minimal", "quorl", {}, {minimal_example}, "b 0.446242\na 0.553758\n", "", 0},
    {"quorl_small", "quorl", {}, {small_example}, small_quorl, "", 0},
    {"quorl_default_alpha_is_0_4", "quorl", {}, {"-a", "0.4", small_example}, small_quorl, "", 0},
    {"uniform_shift_minimal", "quorl-uniform-shift", {}, {minimal_example}, "a 0.468556\nb 0.531444\n", "", 0},
    {"uniform_shift_small", "quorl-uniform-shift", {}, {small_example},
     "date 0.061990\nelder 0.092537\nbanana 0.127669\ncherry 0.332549\napple 0.385255\n", "", 0},
    {"hits_shift_minimal", "quorl-hits-shift", {}, {minimal_example}, "a 0.499771\nb 0.500229\n", "", 0},
    {"hits_shift_small", "quorl-hits-shift", {}, {small_example},
     "date 0.036951\nelder 0.092257\nbanana 0.131368\ncherry 0.337581\napple 0.401844\n", "", 0},
    {"shift_minimal", "quorl-shift", {}, {minimal_example}, "b 0.444753\na 0.555247\n", "", 0},
    {"shift_small", "quorl-shift", {}, {small_example}, small_shift, "", 0},
    {"uniform_hits_minimal", "quorl-uniform-hits", {}, {minimal_example}, "a 0.397754\nb 0.602246\n", "", 0},
    {"uniform_hits_small", "quorl-uniform-hits", {}, {small_example},
     "date 0.045480\nelder 0.054761\nbanana 0.150528\ncherry 0.366717\napple 0.382514\n", "", 0},
    {"hits_small", "quorl-hits", {}, {small_example},
     "date 0.022989\nelder 0.057471\nbanana 0.152242\ncherry 0.368806\napple 0.398493\n", "", 0},
    {"uniform_small", "quorl-uniform", {}, {small_example},
     "elder 0.051546\ndate 0.072165\nbanana 0.148495\napple 0.363556\ncherry 0.364238\n", "", 0},
};
INSTANTIATE_TEST_SUITE_P(Examples, ToolTest, testing::ValuesIn(example_cases), case_name);

// Gives the small bundle as text with one line replaced. The results are compared with
// small_shift, taken from small.bundle, so the lines written out here must keep ranking as that
// file does; if the example changes, both have to change together.
std::string small_with_line(int number, const std::string& text)
{
    std::vector<std::string> lines = {"apple banana cherry date elder", "1100 1000 0011 0000 0110 ",
                                      "2 1 1 1 2 1 1 2 1 3", "0 1 4 0 2 4 1 4 2 3", "0 3 6 8 10", "0 4", "1",
                                      "1 1 1 2 1 1", "2 4 0 0 1 4", "0 2 3 5 6 6"};
    // The number counts from 1, as in the tools' messages, and must be from 1 to 10, since the
    // index is not checked.
    lines[static_cast<std::size_t>(number - 1)] = text;
    return join(lines);
}

// Hitscores 0, 0 and 0: no teleport vector of hitscores, but an order.
const std::string no_hits = join({"a b c", "00 00 00 ", "1 2 3", "0 1 2", "0 3", "", "", "", "", "0 0 0 0"});

const Case shift_cases[] = {
    {"terms_close_to_the_query_change_nothing", "quorl-shift", small_with_line(7, "0 1 2 3"), {"{}"}, small_shift,
     "", 0},
    {"close_resources_out_of_range_change_nothing", "quorl-shift", small_with_line(6, "0 4 4 99 -1"), {"{}"},
     small_shift, "", 0},
    {"no_rm_value", "quorl-shift", minimal_with({{3, ""}, {4, ""}, {5, "0 0 0"}}), {"{}"}, "",
     "quorl: the boost moves no latent magnitude beyond rounding, so there is no shift vector\n", 1},
    {"order_without_hits", "quorl-uniform-shift", no_hits, {"{}"}, "a 0.166560\nb 0.166560\nc 0.666880\n", "", 0},
    {"hitscore_vector_without_hits", "quorl", no_hits, {"{}"}, "",
     "quorl: the hitscores of the binary vectors sum to 0, so they cannot be normalised\n", 1},
    // rm is [[3], [0], [0]] stored as 2 and 1: the same as a single 3.
    {"repeated_rm_entries_add_up", "quorl-shift",
     join({"a b c", "1 0 0 ", "2 1", "0 0", "0 2", "0", "", "", "", "0 0 0 0"}), {"{}"},
     "b 0.000000\nc 0.000000\na 1.000000\n", "", 0},
    {"shift_needs_the_layout_of_line_2", "quorl-hits-shift", minimal_with({{2, "10 01"}}), {"{}"}, "",
     "quorl: line 2 (the binary vectors) holds 1 binary vectors followed by a space where 2 are expected\n", 1},
};
INSTANTIATE_TEST_SUITE_P(Shift, ToolTest, testing::ValuesIn(shift_cases), case_name);

// Three resources whose rm values are given, in two columns (a alone; b and
// c), without links. a is close to the query and c has the highest hitscore
// (the last of equal ones), so rows a and c are boosted.
std::string three_with_rm(const std::string& values)
{
    // The starts "0 1 3" give the first column one value, in row 0, and the second column two, in
    // rows 1 and 2. `values` must therefore hold exactly three tokens, or the case would be
    // refused for its count before any shift is computed.
    return join({"a b c", "1 1 1 ", values, "0 1 2", "0 1 3", "0", "0", "", "", "0 0 0 0"});
}

// Expected for 1 2 1 and for 1e300 2e300 1e300 alike, because a common factor on rm must not
// change the ranking even where squares of the values would overflow.
const std::string c_takes_the_shift = "a 0.000000\nb 0.000000\nc 1.000000\n";
// The tail of a message whose beginning names the weight and the resource. It starts with a space
// because the case appends it directly to that beginning.
const std::string beyond_range_once_boosted =
    " in rm is beyond the double range once boosted, so there is no shift vector\n";

// Values near the ends of the double range, signed zeros and names that are
// not ASCII: a correct ranking or one clear refusal.
const Case extreme_cases[] = {
    {"am_weight_near_the_top", "quorl-uniform", minimal_with({{8, "1e308"}}), {"{}"}, minimal_uniform, "", 0},
    {"am_weights_overflow_their_sum", "quorl-uniform", minimal_with({{8, "1e308 1e308"}, {9, "0 0"}, {10, "0 1 2"}}),
     {"{}"}, "", "quorl: the out-weights of resource 0 in am sum beyond the double range\n", 1},
    {"am_subnormal_weights_share_as_1_to_4", "quorl-uniform",
     minimal_with({{8, "1e-320 4e-320"}, {9, "0 0"}, {10, "0 1 2"}}), {"{}"}, "a 0.403226\nb 0.596774\n", "", 0},
    {"am_negative_zero_weight_is_dangling", "quorl-uniform", minimal_with({{8, "-0"}}), {"{}"},
     "a 0.500000\nb 0.500000\n", "", 0},
    {"rm_near_the_top_shifts_like_small_values", "quorl-shift", three_with_rm("1e300 2e300 1e300"), {"{}"},
     c_takes_the_shift, "", 0},
    {"rm_small_values", "quorl-shift", three_with_rm("1 2 1"), {"{}"}, c_takes_the_shift, "", 0},
    {"rm_negative_zero", "quorl-shift", three_with_rm("-0 2 1"), {"{}"}, c_takes_the_shift, "", 0},
    {"rm_boosted_beyond_the_range", "quorl-shift", three_with_rm("1 1 1e308"), {"{}"}, "",
     "quorl: the weight 1e+308 of resource 2" + beyond_range_once_boosted, 1},
    {"rm_magnitudes_sum_beyond_the_range", "quorl-shift", three_with_rm("1 1e308 1"), {"{}"}, "",
     "quorl: the latent magnitudes sum beyond the double range, so there is no shift vector\n", 1},
    // Magnitudes below the dense helpers' zero threshold count as none.
    {"rm_subnormal_values", "quorl-shift", three_with_rm("1e-320 2e-320 1e-320"), {"{}"}, "",
     "quorl: the boost moves no latent magnitude beyond rounding, so there is no shift vector\n", 1},
    {"names_beyond_ascii_come_back_unchanged", "quorl-uniform", minimal_with({{1, "\xc3\xa9t\xc3\xa9 caf\xc3\xa9\xff"}}),
     {"{}"}, "\xc3\xa9t\xc3\xa9 0.357143\ncaf\xc3\xa9\xff 0.642857\n", "", 0},
};
// The printed names hold bytes outside ASCII, but the case names must not, as GoogleTest builds
// the test names from them.
INSTANTIATE_TEST_SUITE_P(ExtremeValues, ToolTest, testing::ValuesIn(extreme_cases), case_name);

// n one-letter tokens separated by single spaces.
std::string repeated(const char* token, std::size_t n)
{
    std::string text;
    // One-letter tokens need n letters and n - 1 spaces, which fits in 2 * n. With millions of
    // tokens this spares the string its repeated regrowth; a longer token would still work, only
    // with more allocations.
    text.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // The separator goes before each token but the first, so the line has no trailing space
        // and its separators promise exactly n tokens. For n = 0 the result is an empty line.
        if (i != 0) text += ' ';
        text += token;
    }
    return text;
}

// Lines 3 to 5 of a bundle: rm of two values, its line 5 ending with the
// number of values.
const std::vector<std::string> two_rm_values = {"1 2", "0 1", "0 1 2"};

// Resources 0 to n - 1, each linking to two others with weights 1 to 3, with
// rm's lines `rm`; the hits fall on a few positions.
std::string linked_bundle(std::size_t n, const std::vector<std::string>& rm = two_rm_values)
{
    // Only `starts` begins with a value, since the first column start is 0. With the default rm, n
    // must be at least 2, because its row indices are 0 and 1.
    std::string names, hits, values, rows, starts = "0";
    // Links are generated by source, but am is stored by target: column t lists the resources that
    // link to t. So they are first gathered per target and written out afterwards.
    std::vector<std::vector<std::size_t>> sources(n);
    for (std::size_t s = 0; s < n; ++s) {
        // For n = 300 or 3000 neither 7 nor 13 shares a factor with n, so each formula reaches
        // each target once and a resource gets exactly two in-links. With n = 300, resource 0
        // links to 3 and 5. As s only grows, the sources in a column come out in ascending order.
        sources[(s * 7 + 3) % n].push_back(s);
        sources[(s * 13 + 5) % n].push_back(s);
    }
    auto append = [](std::string& line, const std::string& token) {
        if (!line.empty()) line += ' ';
        line += token;
    };
    std::size_t links = 0;
    for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t s : sources[t]) {
            // The weight depends on both ends of the link: 0 to 3 gets 1 and 0 to 5 gets 3. A
            // resource can thus share its score unevenly between its two targets.
            append(values, std::to_string(1 + (s + t) % 3));
            append(rows, std::to_string(s));
            ++links;
        }
        // Written after the links of column t, so the number is both the end of t and the start of
        // t + 1. With the leading 0 this makes n + 1 starts, the last of them the total number of
        // links.
        append(starts, std::to_string(links));
    }
    // The space inside each pattern is needed: a binary vector counts only when a space follows
    // it, the last one on the line included.
    const char* const hit_patterns[] = {"1001 ", "0100 ", "0010 "};
    for (std::size_t r = 0; r < n; ++r) {
        std::string name = std::to_string(r);
        name.insert(name.begin(), 'r');
        append(names, name);
        hits += hit_patterns[r % 3];
    }
    return join({names, hits, rm[0], rm[1], rm[2], "0 1", "0", values, rows, starts});
}

// The score stays as printed text, so the comparisons below are on characters and notice a wrong
// digit count that a comparison of numbers would miss.
struct ScoreLine {
    std::string name;
    std::string score;
};

// Expects each line to hold a space and to end in a newline, as the rankings do. The loop takes
// its next start from that newline, so text without a final one must not be passed in.
std::vector<ScoreLine> score_lines(const std::string& out)
{
    std::vector<ScoreLine> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        // Searches backwards from the end of the line, so the score is what follows the last
        // space. For "a 0.3\n" the end is 5 and the space 1, which gives the name "a" and the
        // three characters "0.3".
        const std::size_t space = out.rfind(' ', end);
        lines.push_back({out.substr(start, space - start), out.substr(space + 1, end - space - 1)});
        start = end + 1;
    }
    return lines;
}

// The format must take an int for its "*" and then a double, as "%.*f" and "%.*g" do. The buffer
// has ample room for scores between 0 and 1 at up to 17 digits; snprintf would cut anything
// longer.
std::string printf_score(const char* format, int precision, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, precision, value);
    return text;
}

// -p N prints each score as printf's "%.*g" does at N, in the order of the
// default report; -p 17 reads back to the score, which the default "%f"
// report rounds.
TEST(Precision, EveryPrecisionPrintsAsPrintfDoes)
{
    const std::string path = write_temp_file("linked.bundle", linked_bundle(300));
    for (const char* tool : {"quorl-uniform", "quorl"}) {
        // Seventeen significant digits are enough to read a double back exactly, so this run
        // stands in for the scores themselves and the other reports are derived from it.
        const auto exact = score_lines(run_tool(tool, {"-p", "17", path}).out);
        const auto fixed = score_lines(run_tool(tool, {path}).out);
        // These are assertions rather than expectations because the loops index both lists by the
        // same i. They also stop the test if the tool failed and printed nothing, where empty
        // lists would compare as equal.
        ASSERT_EQ(exact.size(), 300u) << tool;
        ASSERT_EQ(fixed.size(), exact.size()) << tool;
        for (std::size_t i = 0; i < exact.size(); ++i) {
            EXPECT_EQ(fixed[i].name, exact[i].name) << tool << " line " << i;
            // Formats the score recovered from the 17 digits instead of rounding its text, so the
            // number is rounded once, from its binary value, just as the tool has to do it.
            EXPECT_EQ(fixed[i].score, printf_score("%.*f", 6, std::strtod(exact[i].score.c_str(), nullptr)));
        }
        // Stops at 16 because 17 is the reference itself.
        for (int digits = 1; digits <= 16; ++digits) {
            const auto lines = score_lines(run_tool(tool, {"-p", std::to_string(digits), path}).out);
            ASSERT_EQ(lines.size(), exact.size()) << tool << " -p " << digits;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                // At few digits many scores print alike. The names must still come in the order of
                // the unrounded scores, so sorting by the printed value would fail here.
                EXPECT_EQ(lines[i].name, exact[i].name) << tool << " -p " << digits;
                EXPECT_EQ(lines[i].score,
                          printf_score("%.*g", digits, std::strtod(exact[i].score.c_str(), nullptr)))
                    << tool << " -p " << digits << " line " << i;
            }
        }
    }
}

// A bundle cut anywhere before its last line is refused for its first
// missing line, whatever the cut leaves of the line before it.
TEST(CutShort, EveryCutIsBlamedOnTheFirstMissingLine)
{
    // Entry k is the message for line k + 1, in the order in which the bundle's lines are read.
    const std::string missing[] = {
        "quorl: failed to read the resources\n",
        "quorl: failed to read the binary vectors used to compute       the resources' hitscores\n",
        "quorl: failed to read the nz values of the resources-terms       matrix\n",
        "quorl: failed to read the rowind of the nz values of rm\n",
        "quorl: failed to read the pointr struct for rm\n",
        "quorl: failed to read the resources close to the query\n",
        "quorl: failed to read the terms close to the query\n",
        "quorl: failed to read the nz values of the adjacency       matrix\n",
        "quorl: failed to read the rowind of the nz values of am\n",
        "quorl: failed to read the pointr struct for am\n",
    };
    const std::string bundle = minimal_with({{3, "2 1 "}, {4, "0 0 "}, {6, "0 1 "}});
    const std::size_t last_line_start = bundle.rfind('\n', bundle.size() - 2) + 1;
    for (const char* tool : {"quorl-uniform", "quorl"}) {
        for (std::size_t cut = 0; cut <= last_line_start; ++cut) {
            const std::string prefix = bundle.substr(0, cut);
            const auto complete = static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
            const bool partial = !prefix.empty() && prefix.back() != '\n';
            const std::size_t first_missing = complete + (partial ? 2 : 1);
            // The file name is the same for each cut. That works because the runs follow one
            // another and the file is rewritten before each of them.
            ToolRun run = run_tool(tool, {write_temp_file("cut.bundle", prefix)});
            EXPECT_EQ(run.err, missing[first_missing - 1]) << tool << " cut after " << cut << ": " << prefix;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.status, 1);
        }
    }
}

// How a line 5 lists rm's column starts.
enum class LineFive {
    starts,           // one per term
    with_total,       // and the number of values after them
    with_empty_terms  // and terms without a value among them, the total last
};

// Lines 3 to 5 of rm, `rows` x `terms` with `per_term` values a term, its
// line 5 written as `line_five` says.
std::vector<std::string> rm_lines(std::size_t rows, std::size_t terms, std::size_t per_term, LineFive line_five)
{
    std::string values, indices, starts;
    auto append = [](std::string& line, const std::string& token) {
        if (!line.empty()) line += ' ';
        line += token;
    };
    std::uint64_t state = 12345;
    std::size_t count = 0;
    for (std::size_t t = 0; t < terms; ++t) {
        // Written before the values of term t, so it is where they begin.
        append(starts, std::to_string(count));
        // Terms 3, 10, 17 and so on are preceded by two empty ones. With 20 values a term, t = 3
        // writes 60 three times: two columns that start and end at 60, then the real one. These
        // extra terms raise the number of columns but not the number of values.
        if (line_five == LineFive::with_empty_terms && t % 7 == 3)
            for (int empty = 0; empty < 2; ++empty) append(starts, std::to_string(count));
        for (std::size_t k = 0; k < per_term; ++k, ++count) {
            // The product is meant to wrap around at 64 bits, which is well defined for unsigned
            // integers, so the sequence is the same on each platform.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The index is below `rows`, but indices come in no particular order and may repeat
            // within a term. Both are valid input: repeated entries add up.
            append(indices, std::to_string((state >> 33) % rows));
            // The whole part runs from 1 to 97 and one decimal follows, so the values lie between
            // 1.0 and 97.9 and no stored value is zero.
            append(values, std::to_string(1 + (state >> 20) % 97) + "." + std::to_string((state >> 12) % 10));
        }
    }
    // Without the total, the last term is understood to run to the end of the stored values, so
    // the number of terms is the same in the first two forms.
    if (line_five != LineFive::starts) append(starts, std::to_string(count));
    return {values, indices, starts};
}

// A term without a value changes no bit of the latent shift: rm written with
// a line 5 of starts alone, with the number of values after them, and with
// empty terms among them ranks to the same bytes at -p 17, on every thread
// count, for every tool with the shift. rm is tall (the guided route, with
// values enough for a team of four to share) or wide.
TEST(LineFive, TermsWithoutValuesChangeNoBitOfTheShift)
{
    // The tall shape has 90 * 3000 = 270000 values and more resources than terms; the wide one has
    // 1500 * 20 = 30000 and more terms than resources. Row indices are drawn below shape.rows,
    // which is also the number of resources given to linked_bundle, so they stay in range.
    const struct {
        const char* what;
        std::size_t rows, terms, per_term;
    } shapes[] = {{"tall", 3000, 90, 3000}, {"wide", 300, 1500, 20}};
    const char* const tools[] = {"quorl", "quorl-uniform-shift", "quorl-hits-shift", "quorl-shift"};
    for (const auto& shape : shapes) {
        std::vector<std::string> paths;
        // The order of this list fixes the meaning of the index reported on failure: 0 for starts
        // alone, 1 with the total, 2 with empty terms. The size of `paths` before each addition is
        // used in the file name, so the three files of a shape do not overwrite each other.
        for (LineFive line_five : {LineFive::starts, LineFive::with_total, LineFive::with_empty_terms})
            paths.push_back(write_temp_file(
                std::string(shape.what) + std::to_string(paths.size()) + ".bundle",
                linked_bundle(shape.rows, rm_lines(shape.rows, shape.terms, shape.per_term, line_five))));
        for (const char* tool : tools) {
            // The reference is the plainest form, run without -j and so on one thread.
            const ToolRun expected = run_tool(tool, {"-p", "17", paths[0]});
            // Without this check, runs that all failed would print nothing and compare as equal.
            ASSERT_EQ(expected.status, 0) << shape.what << " " << tool << ": " << expected.err;
            for (std::size_t written = 0; written < paths.size(); ++written)
                for (const char* threads : {"1", "2", "3", "8"})
                    EXPECT_EQ(run_tool(tool, {"-p", "17", "-j", threads, paths[written]}).out, expected.out)
                        << shape.what << " " << tool << ", line 5 written as " << written << ", -j " << threads;
        }
    }
}

// The out-of-memory report's line number, which moves with the code, as N.
std::string with_line_number_masked(std::string message)
{
    const std::string before = "[ERROR] (quorl:";
    // Searching backwards from position 0 tests the start of the string alone. A message of
    // another kind, such as the reader's own about a matrix, is returned unchanged and can be
    // compared as it is.
    if (message.rfind(before, 0) != 0) return message;
    const std::size_t end = message.find(':', before.size());
    // Masks only when there is at least one digit and nothing else before the colon, so
    // "(quorl:42:" becomes "(quorl:N:". A report without a proper line number stays as it is and
    // fails the comparison.
    if (end == std::string::npos || end == before.size() ||
        message.find_first_not_of("0123456789", before.size()) != end)
        return message;
    return message.replace(before.size(), end - before.size(), "N");
}

// A team starts only the members that some job of the run pays for. On the
// five-resource example every job is one member's, so -j 1024 starts no
// thread and holds no more memory than -j 1, with the shift and without.
TEST(ToolThreads, ATeamStartsOnlyTheMembersItsJobsPayFor)
{
    for (const char* tool : {"quorl", "quorl-uniform"}) {
        const ToolRun one = run_tool(tool, {"-j", "1", small_example});
        const ToolRun many = run_tool(tool, {"-j", "1024", small_example});
        EXPECT_EQ(many.out, one.out) << tool;
        EXPECT_EQ(many.status, 0) << tool;
        // The margin of 1024 KiB absorbs small differences between two runs but not a full team:
        // 1023 more threads that touched a single 4 KiB page each would already add almost four
        // times as much.
        EXPECT_LE(many.peak_kib, one.peak_kib + 1024) << tool << ": " << many.peak_kib << " KiB on -j 1024, "
                                                      << one.peak_kib << " KiB on -j 1";
    }
}

// Runs whose arrays cannot fit under a small address-space limit report the
// allocation that failed and print no ranking.
TEST(ToolMemory, ReportsTheAllocationThatFailed)
{
#ifdef QUORL_SANITIZED
    // Skipping returns from the test at this point. The code below is still compiled in such a
    // build, so it cannot go stale unnoticed.
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#endif
    const std::size_t many = 4'000'000;
    const std::string many_rm_values =
        join({"a b", "1 1 ", repeated("1", many), repeated("0", many), "0", "", "", "", "", "0 0 0"});
    struct Row {
        const char* what;
        const char* tool;
        std::string bundle;
        // In bytes, so 160ul << 20 is 160 MiB. Each limit must leave room for the program itself
        // to start and to read its lines, yet not for the arrays that follow; a change in what a
        // tool stores may call for a new value.
        unsigned long limit;
        const char* message;  // with the report's line number as N
    };
    const Row rows[] = {
        {"many resources", "quorl-uniform",
         join({repeated("r", many), "", "", "", "", "", "", "", "", repeated("0", many + 1)}), 160ul << 20,
         "[ERROR] (quorl:N: errno: Cannot allocate memory) Out of memory.\n"},
        {"many rm values", "quorl-shift", many_rm_values, 48ul << 20,
         "quorl: failed to allocate sparse resources-terms matrix\n"},
    };
    for (const Row& row : rows) {
        std::string path = write_temp_file("big.bundle", row.bundle);
        ToolRun run = run_tool(row.tool, {path}, row.limit);
        EXPECT_EQ(run.out, "") << row.what;
        // Only the actual text is masked, as the expected one already has the N in place.
        EXPECT_EQ(with_line_number_masked(run.err), row.message) << row.what;
        EXPECT_EQ(run.status, 1) << row.what;
    }

    // A tool without the latent shift checks rm's values but keeps none, so
    // the same bundle ranks under the same limit.
    ToolRun uniform = run_tool("quorl-uniform", {write_temp_file("big.bundle", many_rm_values)}, 48ul << 20);
    // Without links neither resource gains on the other, so each has half. The row indices and
    // values of rm have no part in this ranking.
    EXPECT_EQ(uniform.out, "a 0.500000\nb 0.500000\n");
    EXPECT_EQ(uniform.err, "");
    EXPECT_EQ(uniform.status, 0);
}

// A line that declares far more tokens than it holds is refused by its count
// before its array is allocated. Line 1's name slots would not fit under the
// limit, so its count's message, not the out-of-memory report, shows the
// order; the matrix lines would report their count either way.
TEST(ToolMemory, DeclaredCountsAreCheckedBeforeAllocating)
{
#ifdef QUORL_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#endif
    // One trailing separator is forgiven, so a token followed by 4,000,000 spaces has 3,999,999
    // separators that count and promises 4,000,000 tokens, the number in the messages below.
    const std::string spaces(4'000'000, ' ');
    struct Row {
        const char* what;
        std::string bundle;
        std::string message;
    };
    // The last row declares its size by value instead of by separators: the start 1000000000000000
    // must be compared with the one stored value of am before anything is sized by it.
    const Row rows[] = {
        {"names", join({"a" + spaces, "", "", "", "", "", "", "", "", "0 0"}),
         "quorl: line 1 (the resources) holds 1 tokens where 4000000 are expected\n"},
        {"rm values", minimal_with({{3, "1" + spaces}}),
         "quorl: line 3 (the nz values of rm) holds 1 tokens where 4000000 are expected\n"},
        {"am values", minimal_with({{8, "1" + spaces}}),
         "quorl: line 8 (the nz values of am) holds 1 tokens where 4000000 are expected\n"},
        {"column start", minimal_with({{10, "0 0 1000000000000000"}}),
         "quorl: am is malformed: column start 2 (1000000000000000) exceeds the 1 stored values\n"},
    };
    for (const Row& row : rows) {
        ToolRun run = run_tool("quorl-uniform", {write_temp_file("declared.bundle", row.bundle)}, 64ul << 20);
        EXPECT_EQ(run.out, "") << row.what;
        // The text is compared without masking a line number. An out-of-memory report would
        // therefore fail here, which is how the order of check and allocation becomes visible.
        EXPECT_EQ(run.err, row.message) << row.what;
        EXPECT_EQ(run.status, 1) << row.what;
    }
}

}  // namespace
}  // namespace quorl::test

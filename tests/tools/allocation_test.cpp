// The allocation-failure sweep: each tool runs on a bundle again and again,
// the Nth allocation failing in run N, until a run makes fewer than N. Every
// run whose failure was not absorbed must end as an exhausted heap should:
// one out-of-memory report naming the site (or the reader's message for a
// matrix it cannot create), exit status 1, and nothing on standard output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/recipes.h"
#include "support/run_tool.h"

namespace quorl::test {
namespace {

// The report without its first line, the clock line.
std::string without_clock_line(const std::string& out) { return out.substr(out.find('\n') + 1); }

struct Sweep {
    std::size_t runs = 0;       // runs in which an allocation failed
    std::size_t absorbed = 0;   // of them, runs that still ranked correctly
};

// Runs the tool with -c and `jobs` threads.
Sweep sweep(const std::string& tool, const std::string& bundle, const std::string& jobs)
{
    const std::string program = std::string(QUORL_FAILING_DIR) + "/" + tool;
    const std::string log = write_temp_file("allocations.log", "");
    const std::vector<std::string> args = {"-c", "-j", jobs, bundle};
    ToolRun normal = run_program(program, args, {});
    EXPECT_EQ(normal.status, 0) << tool << ": " << normal.err;
    const std::string ranking = without_clock_line(normal.out);

    const std::regex report(R"(\[ERROR\] \(quorl:[1-9][0-9]*: errno: Cannot allocate memory\) Out of memory\.\n)");
    const std::regex matrix_message(R"(quorl: failed to allocate sparse (resources-terms|adjacency) matrix\n)");
    Sweep result;
    for (std::size_t n = 1; n < 100000; ++n) {
        ToolRun run = run_program(program, args,
                                  {{"QUORL_FAIL_ALLOCATION", std::to_string(n)}, {"QUORL_ALLOCATION_LOG", log}});
        if (read_file(log).rfind("failed", 0) != 0) {
            EXPECT_EQ(run.status, 0) << tool << " with nothing failing";
            return result;
        }
        ++result.runs;
        const std::string where = tool + ", allocation " + std::to_string(n);
        if (run.status == 0) {
            ++result.absorbed;
            EXPECT_EQ(without_clock_line(run.out), ranking) << where;
            EXPECT_EQ(run.err, "") << where;
            continue;
        }
        EXPECT_EQ(run.status, 1) << where;
        EXPECT_EQ(run.out, "") << where;
        EXPECT_TRUE(std::regex_match(run.err, report) || std::regex_match(run.err, matrix_message))
            << where << ": " << run.err;
        EXPECT_EQ(run.err.find("(quorl:" + std::to_string(fallback_report_line) + ":"), std::string::npos)
            << where << " reached the driver's fallback (or a site elsewhere shares its line number)";
    }
    ADD_FAILURE() << tool << " never ran out of allocations to fail";
    return result;
}

// A bundle of n resources, `terms` terms with `per_term` values each and
// `per_target` in-links per resource, from a fixed pseudo-random sequence.
std::string generated_bundle(std::size_t n, std::size_t terms, std::size_t per_term, std::size_t per_target)
{
    std::uint64_t state = 12345;
    auto next = [&](std::size_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::size_t>((state >> 33) % bound);
    };
    auto append = [](std::string& line, std::size_t number) {
        if (!line.empty()) line += ' ';
        line += std::to_string(number);
    };
    std::string lines[10];
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) lines[0] += ' ';
        lines[0] += 'r';
        lines[0] += std::to_string(i);
        for (int bit = 0; bit < 8; ++bit) lines[1] += next(4) == 0 ? '1' : '0';
        lines[1] += ' ';
    }
    auto add_matrix = [&](std::string* out, std::size_t columns, std::size_t per_column) {
        for (std::size_t j = 0; j < columns; ++j) {
            for (std::size_t e = 0; e < per_column; ++e) {
                append(out[0], 1 + next(5));
                append(out[1], next(n));
            }
            append(out[2], j * per_column);
        }
        append(out[2], columns * per_column);
    };
    add_matrix(lines + 2, terms, per_term);
    lines[5] = "0 1 2";
    lines[6] = "0";
    add_matrix(lines + 7, n, per_target);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Which tools a sweep runs.
enum class Tools { all, with_shift, shift_only, uniform_only };

void sweep_tools(Tools which, const std::string& bundle, const std::string& jobs = "1")
{
    for (const Recipe& recipe : recipes) {
        if (which == Tools::with_shift && !recipe.uses(Base::shift)) continue;
        if (which == Tools::uniform_only && recipe.name != "quorl-uniform") continue;
        if (which == Tools::shift_only && recipe.name != "quorl-shift") continue;
        const std::string tool(recipe.name);
        Sweep result = sweep(tool, bundle, jobs);
        EXPECT_GT(result.runs, 0u) << tool;
        std::printf("%s: %zu allocations, %zu of them absorbed\n", tool.c_str(), result.runs, result.absorbed);
    }
}

// Under the sanitizers a run takes some ten times as long: the sweep runs
// the shift's solvers alone, where Eigen's and Spectra's objects hold the
// memory, so that a block freed twice on the way out is reported.
#ifdef QUORL_SANITIZED
#define OUTSIDE_THE_SOLVERS(name) DISABLED_##name
constexpr Tools shift_tools = Tools::shift_only;
#else
#define OUTSIDE_THE_SOLVERS(name) name
constexpr Tools shift_tools = Tools::with_shift;
#endif

TEST(AllocationFailure, OUTSIDE_THE_SOLVERS(EveryToolOnTheSmallExample))
{
    sweep_tools(Tools::all, std::string(QUORL_EXAMPLES_DIR) + "/small.bundle");
}

// More terms than the dense eigensolver takes: the Lanczos solver's memory.
TEST(AllocationFailure, ShiftOnTheLanczosRoute)
{
    sweep_tools(shift_tools, write_temp_file("lanczos.bundle", generated_bundle(80, 48, 3, 2)));
}

// More terms than resources: the boost works on a copy of rm. And more
// in-links per resource than the short-column sort takes.
TEST(AllocationFailure, WideRmAndLongLinkColumns)
{
    sweep_tools(shift_tools, write_temp_file("wide.bundle", generated_bundle(40, 80, 3, 40)));
}

// Enough resources for the links to be cut into blocks of sources, and on
// two threads for two members to share the ranking and the report: the
// clock line comes only once the report has its memory.
TEST(AllocationFailure, OUTSIDE_THE_SOLVERS(RankingInLinkBlocks))
{
    const std::string bundle = write_temp_file("blocks.bundle", generated_bundle((1u << 17) + 5, 1, 1, 2));
    sweep_tools(Tools::uniform_only, bundle);
    sweep_tools(Tools::uniform_only, bundle, "2");
}

// The switch lives in the test copies only: the shipped tools read no
// environment variable.
TEST(AllocationFailure, TheShippedToolsHaveNoSwitch)
{
    const std::string bundle = std::string(QUORL_EXAMPLES_DIR) + "/small.bundle";
    for (const Recipe& recipe : recipes) {
        const std::string tool(recipe.name);
        ToolRun plain = run_tool(tool, {bundle});
        ToolRun asked = run_program(std::string(QUORL_BIN_DIR) + "/" + tool, {bundle},
                                    {{"QUORL_FAIL_ALLOCATION", "1"}});
        EXPECT_EQ(plain.status, 0) << tool;
        EXPECT_EQ(asked.status, 0) << tool;
        EXPECT_EQ(asked.out, plain.out) << tool;
    }
}

}  // namespace
}  // namespace quorl::test

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bundle.h"
#include "core/bundle_writer.h"
#include "core/smat.h"
#include "support/test_support.h"

namespace quorl {
namespace {

using test::failure_of;
using test::read_text;

// Keeps line 2 as the reader hands it over.
class KeptLine final : public BinaryVectorScan {
public:
    void prepare(std::size_t) override {}
    void scan(std::string_view line, ThreadTeam&) override { text = line; }
    std::string text;
};

std::string written(const Bundle& bundle, std::string_view binary_vectors)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    EXPECT_TRUE(write_bundle(out, bundle, binary_vectors));
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

// A bundle with repeated and unsorted entries, and values that need every
// digit or their sign to read back.
const char awkward[] =
    "a b\xc3\xa9 c\r\n"
    "1x0 011 000 \n"
    "0.1 -0 5e-324 1.7976931348623157e+308\n"
    "2 0 2 1\n"
    "0 3 3\n"
    "1 7\n"
    "\n"
    "0.3333333333333333 1 1 -2.5e-300\n"
    "1 1 0 2\n"
    "0 0 3 4\n";

TEST(BundleWriter, WritesWhatTheReaderReadsBackToTheSameArrays)
{
    KeptLine line_2;
    ReadOptions options;
    options.binary_vectors = &line_2;
    const Bundle bundle = read_text(awkward, options);
    line_2.text.pop_back();  // the newline
    const std::string text = written(bundle, line_2.text);

    KeptLine again;
    options.binary_vectors = &again;
    const Bundle read = read_text(text, options);
    EXPECT_EQ(again.text, line_2.text + "\n");
    EXPECT_EQ(read.names, bundle.names);
    for (auto [was, now] : {std::pair(&bundle.rm, &read.rm), std::pair(&bundle.am, &read.am)}) {
        EXPECT_EQ(now->rows, was->rows);
        EXPECT_EQ(now->cols, was->cols);
        EXPECT_EQ(now->pointr, was->pointr);
        EXPECT_EQ(now->rowind, was->rowind);
        ASSERT_EQ(now->value.size(), was->value.size());
        for (std::size_t e = 0; e < was->value.size(); ++e)
            EXPECT_EQ(std::signbit(now->value[e]), std::signbit(was->value[e])) << e;
        EXPECT_EQ(now->value, was->value);
    }
    EXPECT_EQ(read.close_resources, bundle.close_resources);
    EXPECT_EQ(read.close_terms, bundle.close_terms);
    // Written the same way a second time.
    EXPECT_EQ(written(read, line_2.text), text);
}

TEST(BundleWriter, EmptyLinesStayEmpty)
{
    const Bundle bundle = read_text("a\n\n\n\n\n\n\n\n\n0 0\n");
    EXPECT_EQ(written(bundle, " "), "a\n \n\n\n0\n\n\n\n\n0 0\n");
}

// The checks of a bundle's arrays kept outside an SMat, with 32-bit row
// indices, as the Python module makes them: no resources, then rm, then am.
void check_as_arrays(const Bundle& bundle)
{
    require_resources(bundle.n());
    for (const auto& [matrix, name] : {std::pair(&bundle.rm, "rm"), std::pair(&bundle.am, "am")}) {
        const std::vector<std::int32_t> rows(matrix->rowind.begin(), matrix->rowind.end());
        EntryCheck entries(matrix->rows);
        note_entries(entries, std::span<const std::int32_t>(rows), std::span<const double>(matrix->value));
        SMat starts = *matrix;
        starts.rowind.clear();
        starts.value.clear();
        check_smat(starts, name, entries);
    }
}

// A bundle built in memory is refused as the reader refuses the same
// arrays written as text.
TEST(BuiltBundle, RefusedWithTheReadersMessages)
{
    const std::string good = "a b\n10 01 \n1 1\n0 1\n0 1\n0\n0\n1\n0\n0 0 1\n";
    struct Case {
        std::string_view from, to;       // the text's change
        void (*change)(Bundle& bundle);  // the same change of the arrays
    };
    const Case cases[] = {
        {"a b", "", [](Bundle& b) { b.names.clear(); }},
        {"1 1\n0 1\n", "1 1\n0 2\n", [](Bundle& b) { b.rm.rowind[1] = 2; }},
        {"1 1\n0 1\n", "1 nan\n0 -1\n", [](Bundle& b) { b.rm.value[1] = NAN, b.rm.rowind[1] = -1; }},
        {"1\n0\n0 0 1\n", "1\n0\n1 0 1\n", [](Bundle& b) { b.am.pointr[0] = 1; }},
        {"1\n0\n0 0 1\n", "inf\n0\n0 0 1\n",
         [](Bundle& b) { b.am.value[0] = std::numeric_limits<double>::infinity(); }},
        {"1\n0\n0 0 1\n", "1\n0\n0 2 1\n", [](Bundle& b) { b.am.pointr[1] = 2; }},
    };
    for (const Case& fault : cases) {
        std::string text = good;
        text.replace(text.rfind(fault.from), fault.from.size(), fault.to);
        const std::string expected = failure_of([&] { read_text(text); });
        ASSERT_NE(expected, "") << text;
        Bundle built = read_text(good);
        fault.change(built);
        EXPECT_EQ(failure_of([&] { check_as_arrays(built); }), expected) << text;
    }
    EXPECT_EQ(failure_of([&] { check_as_arrays(read_text(good)); }), "");
}

}  // namespace
}  // namespace quorl

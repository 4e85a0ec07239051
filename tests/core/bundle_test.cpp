#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/bundle.h"
#include "support/test_support.h"

namespace quorl {
namespace {

using test::read_text;

// Keeps what the reader hands over of line 2.
class RecordingScan final : public BinaryVectorScan {
public:
    void prepare(std::size_t n) override { prepared = n; }
    void scan(std::string_view line, ThreadTeam&) override { scanned = line; }

    std::size_t prepared = 0;
    std::string scanned;
};

const char minimal[] = "a b\n10 01 \n1 1\n0 1\n0 1 2\n0\n0\n1\n0\n0 0 1\n";

TEST(Reader, MinimalBundle)
{
    Bundle b = read_text(minimal);
    ASSERT_EQ(b.n(), 2u);
    EXPECT_EQ(b.names[0], "a");
    EXPECT_EQ(b.names[1], "b");
    EXPECT_EQ(b.rm.rows, 2);
    EXPECT_EQ(b.rm.cols, 3);
    EXPECT_EQ(b.rm.pointr, (TeamArray<std::int64_t>{0, 1, 2, 2}));
    EXPECT_EQ(b.rm.rowind, (TeamArray<std::int64_t>{0, 1}));
    EXPECT_EQ(b.rm.value, (TeamArray<double>{1, 1}));
    EXPECT_EQ(b.close_resources, (std::vector<std::size_t>{0}));
    EXPECT_EQ(b.close_terms, (std::vector<std::size_t>{0}));
    EXPECT_EQ(b.am.rows, 2);
    EXPECT_EQ(b.am.cols, 2);
    EXPECT_EQ(b.am.pointr, (TeamArray<std::int64_t>{0, 0, 1}));
    EXPECT_EQ(b.am.rowind, (TeamArray<std::int64_t>{0}));
}

TEST(Reader, LastColumnOfRmEndsAtItsValues)
{
    // Starts only: the last term keeps its value.
    Bundle starts_only = read_text("a b\n\n1 1\n0 1\n0 1\n\n\n\n\n0 0 0\n");
    EXPECT_EQ(starts_only.rm.cols, 2);
    EXPECT_EQ(starts_only.rm.pointr, (TeamArray<std::int64_t>{0, 1, 2}));
    // An empty line 5: one column holding every value.
    Bundle empty = read_text("a b\n\n1 1\n0 1\n\n\n\n\n\n0 0 0\n");
    EXPECT_EQ(empty.rm.cols, 1);
    EXPECT_EQ(empty.rm.pointr, (TeamArray<std::int64_t>{0, 2}));
    EXPECT_EQ(empty.rm.vals, 2);
}

// Lines of several megabytes arrive in many reads and the buffer grows under
// them; the names line is handed over while the next line is already in it,
// and line 2 reaches its scan whole.
// A bundle of n resources whose lines 1, 2 and 8 to 10 take megabytes: am
// has one link into each resource, of weight i % 7 + 1 plus `fraction`.
struct LongLines {
    LongLines(std::size_t n, const char* fraction)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const char* separator = i == 0 ? "" : " ";
            names.append(separator).append("r").append(std::to_string(i));
            vectors.append(i % 3 ? "01 " : "10 ");
            values.append(separator).append(std::to_string(i % 7 + 1)).append(fraction);
            rows.append(separator).append(std::to_string((i * 7919) % n));
            starts.append(" ").append(std::to_string(i + 1));
        }
        for (const std::string* line : {&names, &vectors}) text.append(*line).append("\n");
        text.append("1\n0\n0 1\n\n\n");
        for (const std::string* line : {&values, &rows, &starts}) text.append(*line).append("\n");
    }

    std::string names, vectors, values, rows, starts = "0";
    std::string text;
};

TEST(Reader, LinesLongerThanOneRead)
{
    const std::size_t n = 300000;
    const LongLines lines(n, ".5");
    const std::string &text = lines.text, &names = lines.names, &vectors = lines.vectors;
    ASSERT_GT(names.size(), std::size_t{2} << 20);

    RecordingScan line_2;
    ReadOptions options;
    options.binary_vectors = &line_2;
    Bundle b = read_text(text, options);
    ASSERT_EQ(b.n(), n);
    EXPECT_EQ(b.names[0], "r0");
    EXPECT_EQ(b.names[n - 1], "r299999");
    EXPECT_EQ(line_2.prepared, n);
    EXPECT_EQ(line_2.scanned, vectors + "\n");
    ASSERT_EQ(b.am.value.size(), n);
    EXPECT_EQ(b.am.value[n - 1], static_cast<double>((n - 1) % 7 + 1) + 0.5);
    EXPECT_EQ(b.am.rowind[n - 1], static_cast<std::int64_t>(((n - 1) * 7919) % n));
    EXPECT_EQ(b.am.pointr[n], static_cast<std::int64_t>(n));
}

// A team reads a regular file by offsets, each line straight into a block of
// its own; it must give every line, whole and alone, as the stream reading
// of one thread does: lines far longer than a member's first look ahead,
// short lines, blank lines, no newline at the end, and files cut short.
TEST(Reader, FileReadByATeamAsByOneThread)
{
    const LongLines lines(400000, ".125");
    const std::string &large = lines.text, &values = lines.values, &starts = lines.starts;
    ASSERT_GT(values.size(), std::size_t{8} << 18);  // eight members' first look ahead
    const std::string small = minimal;
    const std::string texts[] = {
        large,
        large.substr(0, large.size() - 1),                  // no newline at the end
        large.substr(0, large.size() - starts.size() / 2),  // cut inside the last line
        large.substr(0, large.find(values) + values.size() / 3),
        small,
        small.substr(0, small.size() - 1),
        small.substr(0, small.find("0\n0 0 1")),
        "a  b\n\n\n\n\n\n\n\n\n0 0 0",
        "",
        "\n\n\n",
    };
    const std::string path = test::temp_path("quorl-reader-file.bundle");
    for (const std::string& text : texts) {
        test::write_file(path, text);
        const std::string label = std::to_string(text.size()) + " bytes: " + text.substr(0, 20);
        unsigned team_size = 1;
        const auto read_file = [&] {
            ThreadTeam team(team_size);
            return read_bundle_file(path.c_str(), ReadOptions{}, team);
        };
        const std::string one_message = test::failure_of(read_file);
        EXPECT_EQ(one_message, test::failure_of([&] { read_text(text); })) << label;
        for (unsigned threads : {2u, 3u, 8u}) {
            team_size = threads;
            EXPECT_EQ(test::failure_of(read_file), one_message) << label << ", " << threads << " threads";
            if (!one_message.empty()) continue;
            team_size = 1;
            const Bundle one = read_file();
            team_size = threads;
            const Bundle team = read_file();
            EXPECT_EQ(team.names, one.names) << label << ", " << threads << " threads";
            EXPECT_EQ(team.close_resources, one.close_resources) << label;
            EXPECT_EQ(team.close_terms, one.close_terms) << label;
            for (const auto& [a, b] : {std::pair(&team.am, &one.am), std::pair(&team.rm, &one.rm)}) {
                EXPECT_EQ(a->pointr, b->pointr) << label << ", " << threads << " threads";
                EXPECT_EQ(a->rowind, b->rowind) << label << ", " << threads << " threads";
                EXPECT_EQ(a->value, b->value) << label << ", " << threads << " threads";
            }
        }
    }
    std::remove(path.c_str());
}

// A tool without the latent shift checks rm's entries as they pass and keeps
// none of them; it must refuse exactly the bundles, with exactly the messages,
// of a read that keeps them, also when the lines are read in many pieces and
// when threads share them. A read that keeps them checks them on its team,
// and names the same fault on every team.
TEST(Reader, RmCheckedWithoutKeepingItsEntries)
{
    // Lines 3 to 5 of a two-resource bundle with `count` values and a
    // single column; value and row `at` are replaced by the given tokens, and
    // value `also_at` by `also`.
    auto with_rm = [](std::size_t count, std::size_t at, const std::string& value, const std::string& row,
                      std::size_t also_at = std::string::npos, const std::string& also = "") {
        std::string values, rows;
        for (std::size_t i = 0; i < count; ++i) {
            const char* separator = i == 0 ? "" : " ";
            // Tokens of uneven lengths, so that pieces cannot all end between tokens by chance.
            const std::string drawn = i == also_at ? also : std::to_string(i % 997 + 1);
            values.append(separator).append(i == at ? value : drawn);
            rows.append(separator).append(i == at ? row : std::string(i % 3, '0') + std::to_string(i % 2));
        }
        return "a b\n\n" + values + "\n" + rows + "\n0\n\n\n\n\n0 0 0\n";
    };
    const std::size_t many = 30000;    // several pieces per line
    const std::size_t huge = 2000000;  // lines of megabytes, shared among threads
    struct Row {
        std::string text;
        const char* message;  // "" when the bundle is sound
    };
    const Row rows[] = {
        {minimal, ""},
        {with_rm(many, many - 1, "4", "1"), ""},
        // A token without a number repeats the one before it.
        {with_rm(many, 20000, "x", "y"), ""},
        {with_rm(many, 20000, "nan", "0"), "quorl: rm is malformed: stored value 20000 is not a finite number\n"},
        {with_rm(many, 25000, "1", "2"), "quorl: rm is malformed: stored value 25000 has row index 2, outside 0 to 1\n"},
        {with_rm(huge, 900000, "x", "y"), ""},
        {with_rm(huge, huge - 1, "-inf", "0"), "quorl: rm is malformed: stored value 1999999 is not a finite number\n"},
        {with_rm(huge, 1200000, "1", "-5"),
         "quorl: rm is malformed: stored value 1200000 has row index -5, outside 0 to 1\n"},
        // Of two faults far apart, the earlier is named, of whichever kind.
        {with_rm(huge, 300000, "nan", "0", 1800000, "inf"),
         "quorl: rm is malformed: stored value 300000 is not a finite number\n"},
        {with_rm(huge, 300000, "1", "-5", 1800000, "inf"),
         "quorl: rm is malformed: stored value 300000 has row index -5, outside 0 to 1\n"},
        {with_rm(huge, 1800000, "1", "2", 300000, "nan"),
         "quorl: rm is malformed: stored value 300000 is not a finite number\n"},
        // One entry with both faults: its row index is named.
        {with_rm(3, 1, "inf", "-1"), "quorl: rm is malformed: stored value 1 has row index -1, outside 0 to 1\n"},
        // The earlier fault is named, whichever line holds it.
        {"a b\n\n1 nan 1\n0 0 7\n0\n\n\n\n\n0 0 0\n", "quorl: rm is malformed: stored value 1 is not a finite number\n"},
        {"a b\n\n1 1 nan\n0 7 0\n0\n\n\n\n\n0 0 0\n",
         "quorl: rm is malformed: stored value 1 has row index 7, outside 0 to 1\n"},
        // Column starts are checked before the entries.
        {"a b\n\nnan\n0\n1\n\n\n\n\n0 0 0\n", "quorl: rm is malformed: its first column starts at 1, not at 0\n"},
        {"a b\n\n1 1 1\n0 0\n0\n\n\n\n\n0 0 0\n",
         "quorl: line 4 (the rowind of the nz values of rm) holds 2 tokens where 3 are expected\n"},
        {"a b\n\n1  1\n0 0 7\n0\n\n\n\n\n0 0 0\n",
         "quorl: line 3 (the nz values of rm) holds 2 tokens where 3 are expected\n"},
        {"a b\n\n1 1\n", "quorl: failed to read the rowind of the nz values of rm\n"},
    };
    ReadOptions without_entries;
    without_entries.rm_entries = false;
    for (const Row& row : rows) {
        const std::string label = row.text.substr(0, 60);
        std::string kept_message = test::failure_of([&] { read_text(row.text); });
        EXPECT_EQ(kept_message, row.message) << label;
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            EXPECT_EQ(test::failure_of([&] { read_text(row.text, without_entries, threads); }), kept_message)
                << label << ", " << threads << " threads";
            EXPECT_EQ(test::failure_of([&] { read_text(row.text, {}, threads); }), kept_message)
                << label << ", kept, " << threads << " threads";
        }
        if (kept_message.empty()) {
            Bundle kept = read_text(row.text), checked = read_text(row.text, without_entries);
            EXPECT_TRUE(checked.rm.value.empty() && checked.rm.rowind.empty()) << label;
            EXPECT_EQ(checked.rm.vals, kept.rm.vals) << label;
            EXPECT_EQ(checked.rm.pointr, kept.rm.pointr) << label;
        }
    }
}

}  // namespace
}  // namespace quorl

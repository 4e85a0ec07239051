// Writes a synthetic query bundle for the benchmarks: the same seed and sizes
// always give the same file.
//
//   quorl-make-bundle SIZE SEED [unweighted] [random-rm] > bundle     SIZE is S, M or L
//
// Links have skewed out-degrees (a few resources link a lot), about 5 % of
// the resources are dangling, and some links are self-loops or stored twice.
// Their weights are drawn from 0.25 to 2; `unweighted` gives every link the
// weight 1 and leaves the rest of the bundle as it is.
// rm holds term frequencies with a dominant latent dimension, as real
// collections do, each column listing its resources in ascending order.
// `random-rm` gives every term the same number of resources instead, drawn
// at random and listed in the order drawn (a resource drawn twice is stored
// twice), each with a weight drawn from 1 to 10: no latent dimension stands
// out, and the columns keep no row order.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Sizes {
    std::uint32_t resources;
    std::uint64_t links;
    std::uint32_t terms;
    std::uint64_t term_values;
    int vector_length;
    std::uint32_t close_resources;
};

bool sizes_named(const char* name, Sizes& sizes)
{
    if (std::strcmp(name, "S") == 0) sizes = {10'000, 100'000, 1'000, 100'000, 8, 100};
    else if (std::strcmp(name, "M") == 0) sizes = {100'000, 1'000'000, 10'000, 1'000'000, 8, 100};
    else if (std::strcmp(name, "L") == 0) sizes = {1'000'000, 10'000'000, 100'000, 10'000'000, 8, 100};
    else return false;
    return true;
}

// Line text, written out whenever it grows large.
class Writer {
public:
    ~Writer() { flush(); }
    void text(const char* s) { buffer_ += s; }
    void separator() { buffer_ += ' '; }
    void end_line()
    {
        if (!buffer_.empty() && buffer_.back() == ' ') buffer_.pop_back();
        buffer_ += '\n';
        maybe_flush();
    }
    template <class T>
    void number(T value)
    {
        char digits[32];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        buffer_.append(digits, end);
        buffer_ += ' ';
        maybe_flush();
    }

private:
    void maybe_flush()
    {
        if (buffer_.size() > (1u << 22)) flush();
    }
    void flush()
    {
        std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
        buffer_.clear();
    }
    std::string buffer_;
};

struct Entry {
    std::uint32_t row;
    std::uint32_t col;
    double value;
};

// Compressed columns: entries grouped by column, in generation order within a column.
void write_columns(Writer& out, std::vector<Entry>& entries, std::uint32_t cols)
{
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.col < b.col; });
    for (const Entry& e : entries) out.number(e.value);
    out.end_line();
    for (const Entry& e : entries) out.number(e.row);
    out.end_line();
    std::uint64_t next = 0;
    for (std::uint32_t j = 0; j <= cols; ++j) {
        while (next < entries.size() && entries[next].col < j) ++next;
        out.number(next);
    }
    out.end_line();
}

// A resource drawn with a heavy tail: low ranks are far more likely, and the
// ranks are spread over the indices by a fixed permutation.
std::uint32_t skewed(std::mt19937_64& random, std::uint32_t n)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double u = unit(random);
    auto rank = static_cast<std::uint64_t>(static_cast<double>(n) * u * u * u);
    return static_cast<std::uint32_t>((rank * 2654435761ull + 12345) % n);
}

bool is_dangling(std::uint32_t resource) { return (resource * 2246822519u) % 20 == 7; }

std::vector<Entry> make_links(const Sizes& s, bool unweighted, std::mt19937_64& random)
{
    std::uniform_int_distribution<std::uint32_t> any(0, s.resources - 1);
    std::uniform_int_distribution<int> weight(1, 8), percent(0, 999);
    std::vector<Entry> links;
    links.reserve(s.links);
    while (links.size() < s.links) {
        int roll = percent(random);
        if (roll < 10 && !links.empty()) {  // a link stored twice
            links.push_back(links.back());
            continue;
        }
        std::uint32_t source = skewed(random, s.resources);
        if (is_dangling(source)) continue;
        std::uint32_t target = roll < 12 ? source : any(random);
        const double drawn = weight(random) * 0.25;  // drawn either way: the same links follow
        links.push_back({source, target, unweighted ? 1.0 : drawn});
    }
    return links;
}

std::vector<Entry> make_term_values(const Sizes& s, std::mt19937_64& random)
{
    std::uniform_int_distribution<std::uint32_t> any_resource(0, s.resources - 1);
    std::uniform_int_distribution<int> frequency(1, 5);
    std::vector<Entry> values;
    values.reserve(s.term_values);
    // Each resource's terms are distinct: draw terms for a resource until it has its share.
    const std::uint64_t per_resource = std::max<std::uint64_t>(1, s.term_values / s.resources);
    std::vector<std::uint32_t> terms;
    for (std::uint32_t r = 0; r < s.resources && values.size() < s.term_values; ++r) {
        terms.clear();
        while (terms.size() < per_resource) {
            std::uint32_t t = skewed(random, s.terms);
            if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(t);
        }
        for (std::uint32_t t : terms) values.push_back({r, t, static_cast<double>(frequency(random))});
    }
    return values;
}

std::vector<Entry> make_random_term_values(const Sizes& s, std::mt19937_64& random)
{
    std::uniform_int_distribution<std::uint32_t> any_resource(0, s.resources - 1);
    std::uniform_int_distribution<int> weight(1, 10);
    std::vector<Entry> values;
    values.reserve(s.term_values);
    const std::uint64_t per_term = std::max<std::uint64_t>(1, s.term_values / s.terms);
    for (std::uint32_t t = 0; t < s.terms; ++t)
        for (std::uint64_t k = 0; k < per_term; ++k)
            values.push_back({any_resource(random), t, static_cast<double>(weight(random))});
    return values;
}

}  // namespace

int main(int argc, char** argv)
{
    Sizes sizes;
    bool unweighted = false, random_rm = false, known = argc >= 3 && sizes_named(argv[1], sizes);
    for (int a = 3; a < argc && known; ++a) {
        if (std::strcmp(argv[a], "unweighted") == 0) unweighted = true;
        else if (std::strcmp(argv[a], "random-rm") == 0) random_rm = true;
        else known = false;
    }
    if (!known) {
        std::fputs("usage: quorl-make-bundle S|M|L SEED [unweighted] [random-rm] > bundle\n", stderr);
        return 2;
    }
    std::mt19937_64 random(std::strtoull(argv[2], nullptr, 10));
    Writer out;

    for (std::uint32_t r = 0; r < sizes.resources; ++r) {
        out.text("r");
        out.number(r);
    }
    out.end_line();

    std::bernoulli_distribution hit(0.2);
    std::string vector(static_cast<std::size_t>(sizes.vector_length), '0');
    for (std::uint32_t r = 0; r < sizes.resources; ++r) {
        for (char& c : vector) c = hit(random) ? '1' : '0';
        out.text(vector.c_str());
        out.separator();
    }
    out.text("\n");

    auto term_values = random_rm ? make_random_term_values(sizes, random) : make_term_values(sizes, random);
    write_columns(out, term_values, sizes.terms);
    term_values = {};

    std::uniform_int_distribution<std::uint32_t> any_resource(0, sizes.resources - 1);
    for (std::uint32_t i = 0; i < sizes.close_resources; ++i) out.number(any_resource(random));
    out.end_line();
    std::uniform_int_distribution<std::uint32_t> any_term(0, sizes.terms - 1);
    for (int i = 0; i < 10; ++i) out.number(any_term(random));
    out.end_line();

    auto links = make_links(sizes, unweighted, random);
    write_columns(out, links, sizes.resources);
    return 0;
}

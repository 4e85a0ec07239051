#include "core/bundle.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.h"
#include "core/limits.h"
#include "core/progress.h"
#include "core/str.h"
#include "core/thread_team.h"

namespace quorl {

void FreeDeleter::operator()(char* text) const { std::free(text); }

namespace {

// A regular file's lines read by a team. The members first find the end of
// a line, each scanning its part of the file ahead of it a piece at a time,
// and then read their parts of the line straight into the buffer: the
// copying out of the page cache and the kernel's clearing of fresh pages run
// on every member. The buffer grows to the longest line yet, as the stream
// reader's does, so a later line reuses its pages instead of fresh ones.
class SharedFileReading {
public:
    SharedFileReading(int fd, std::uint64_t start, ThreadTeam& team)
        : fd_(fd), offset_(start), team_(team),
          scratch_(allocate_team_array<char>(std::size_t{team.size()} * piece)),
          scan_(allocate_array<Scan>(team.size())), got_(allocate_array<std::size_t>(team.size()))
    {
    }

    // Reads the next line into buffer (of `capacity` bytes, grown where it
    // cannot hold the line and a NUL) and returns its length, newline
    // included; 0 at the end of the file. A file that shrinks meanwhile ends
    // where its bytes end.
    std::size_t read_line(char*& buffer, std::size_t& capacity)
    {
        const std::size_t length = static_cast<std::size_t>(find_line_end() - offset_);
        if (capacity < length + 1) {
            buffer = static_cast<char*>(reallocate(buffer, length + 1));
            capacity = length + 1;
        }
        const unsigned members = team_.size();
        team_.for_each_share(length, members, [&](Share share) {
            got_[share.member] = read_at(buffer + share.first, share.end - share.first, offset_ + share.first);
        });
        std::size_t read = 0;
        for (unsigned member = 0; member < members; ++member) {
            read += got_[member];
            if (read != share_of(length, member, members).end) break;
        }
        buffer[read] = '\0';
        offset_ += read;
        return read;
    }

private:
    static constexpr std::size_t piece = std::size_t{1} << 18;
    static constexpr std::size_t widest_share = std::size_t{1} << 23;

    // What a member's scan of its part found: the offset just past the first
    // newline, or where the file ended.
    struct Scan {
        std::uint64_t end = 0;
        bool found = false;     // a newline
        bool file_end = false;  // the end of the file
    };

    // The offset just past the next newline, or the end of the file. The
    // parts grow from one piece a member to widest_share, so a short line
    // costs little and a long one few rounds; the first member whose part
    // holds a newline or the file's end tells.
    std::uint64_t find_line_end()
    {
        const unsigned members = team_.size();
        std::uint64_t from = offset_;
        for (std::size_t share = piece;; share = std::min(2 * share, widest_share)) {
            team_.run([&](unsigned member) {
                scan_[member] = scan(member, from + std::uint64_t{member} * share, share);
            });
            for (unsigned member = 0; member < members; ++member)
                if (scan_[member].found || scan_[member].file_end) return scan_[member].end;
            from += std::uint64_t{members} * share;
        }
    }

    Scan scan(unsigned member, std::uint64_t from, std::size_t length)
    {
        char* text = scratch_.data() + std::size_t{member} * piece;
        for (std::size_t done = 0; done < length;) {
            const std::size_t asked = std::min(piece, length - done);
            const std::size_t got = read_at(text, asked, from + done);
            if (const void* newline = std::memchr(text, '\n', got))
                return {from + done + static_cast<std::size_t>(static_cast<const char*>(newline) - text) + 1, true,
                        false};
            done += got;
            if (got < asked) return {from + done, false, true};
        }
        return {};
    }

    // Reads up to `bytes` at `offset`; fewer only at the end of the file or
    // on an error, which ends the reading as the end of the file does.
    std::size_t read_at(char* to, std::size_t bytes, std::uint64_t offset) const
    {
        std::size_t done = 0;
        while (done < bytes) {
            const ssize_t got = pread(fd_, to + done, bytes - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

    int fd_;
    std::uint64_t offset_;  // of the next line
    ThreadTeam& team_;
    TeamArray<char> scratch_;  // a piece per member
    std::vector<Scan> scan_;
    std::vector<std::size_t> got_;
};

// The start of a regular file that a team can read by offsets, or nothing.
std::optional<std::uint64_t> shared_reading_start(std::FILE* file, const ThreadTeam& team)
{
    if (team.size() < 2) return {};
    const int fd = fileno(file);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
    const off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0) return {};
    return static_cast<std::uint64_t>(start);
}

// One line at a time, newline included, whatever its length. The file is read
// in large blocks straight into one buffer, which holds the current line and
// the start of the next; only the current line's text is kept. A NUL always
// follows the buffered text, so the number scanners never run past it. A
// team reads a regular file line by line instead (SharedFileReading).
class LineReader {
public:
    LineReader(std::FILE* file, ThreadTeam& team) : file_(file)
    {
        if (const auto start = shared_reading_start(file, team)) shared_.emplace(fileno(file), *start, team);
    }
    ~LineReader() { std::free(buffer_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // False at the end of the file or on a read error.
    bool next()
    {
        note_reading(number_ + 1, read_);
        if (!read_next()) return false;
        ++number_;
        return true;
    }

    // The number of lines read, from 1 for the first.
    int number() const { return number_; }

    std::string_view line() const { return {buffer_, length_}; }

    // Hands the current line's storage to the caller, NUL-terminated; the
    // text read beyond it moves to a buffer of its own.
    std::unique_ptr<char, FreeDeleter> take_line()
    {
        if (shared_) {
            auto taken = shrunk_line();
            buffer_ = nullptr;
            capacity_ = 0;
            length_ = 0;
            return taken;
        }
        std::size_t rest = filled_ - length_;
        char* rest_buffer = static_cast<char*>(reallocate(nullptr, rest + 1));
        std::memcpy(rest_buffer, buffer_ + length_, rest);
        rest_buffer[rest] = '\0';
        buffer_[length_] = '\0';
        auto taken = shrunk_line();
        buffer_ = rest_buffer;
        capacity_ = rest + 1;
        filled_ = rest;
        length_ = 0;
        return taken;
    }

private:
    // The fuzz build reads in small blocks, so that its small inputs' lines
    // cross blocks as a big bundle's do, and so that a read does not map a
    // fresh megabyte, which under the sanitizers cost more than the parse.
    static constexpr std::size_t block = small_limits ? 64 : std::size_t{1} << 20;

    // The buffer cut down to the current line and its NUL. A shrink that
    // fails keeps the larger block.
    std::unique_ptr<char, FreeDeleter> shrunk_line()
    {
        char* line = static_cast<char*>(std::realloc(buffer_, length_ + 1));
        return std::unique_ptr<char, FreeDeleter>(line != nullptr ? line : buffer_);
    }

    bool read_next()
    {
        if (shared_) {
            length_ = shared_->read_line(buffer_, capacity_);
            read_ += length_;
            return length_ != 0;
        }
        discard_line();
        std::size_t searched = 0;
        while (true) {
            const char* newline = nullptr;
            if (filled_ > searched)
                newline = static_cast<const char*>(std::memchr(buffer_ + searched, '\n', filled_ - searched));
            if (newline != nullptr) {
                length_ = static_cast<std::size_t>(newline - buffer_) + 1;
                return true;
            }
            searched = filled_;
            if (!fill()) {
                length_ = filled_;
                return length_ != 0;
            }
        }
    }

    void discard_line()
    {
        if (length_ == 0) return;
        std::memmove(buffer_, buffer_ + length_, filled_ - length_);
        filled_ -= length_;
        buffer_[filled_] = '\0';
        length_ = 0;
    }

    // Appends the next block of the file; false at its end or on an error.
    // One block at a time, so that the buffer holds little beyond the line.
    // Once the end has been met the file is not read again: a terminal
    // would wait for another end.
    bool fill()
    {
        if (ended_) return false;
        if (capacity_ - filled_ < block + 1) grow(filled_ + block + 1);
        std::size_t read = std::fread(buffer_ + filled_, 1, block, file_);
        filled_ += read;
        read_ += read;
        note_reading(number_ + 1, read_);
        buffer_[filled_] = '\0';
        ended_ = read == 0;
        return !ended_;
    }

    void grow(std::size_t needed)
    {
        std::size_t capacity = std::max(needed, capacity_ + capacity_ / 2);
        // No huge-page advice here: it would split the buffer's mapping, and
        // the C library can then no longer grow it in place but copies it.
        buffer_ = static_cast<char*>(reallocate(buffer_, capacity));
        capacity_ = capacity;
    }

    std::FILE* file_;
    std::optional<SharedFileReading> shared_;
    int number_ = 0;
    bool ended_ = false;
    std::size_t read_ = 0;  // bytes of the file read so far
    char* buffer_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;  // bytes of the file in the buffer
    std::size_t length_ = 0;  // of the current line, a prefix of them
};

const char* const line_content[] = {
    "",
    "the resources",
    "the binary vectors",
    "the nz values of rm",
    "the rowind of the nz values of rm",
    "the pointr struct for rm",
    "the resources close to the query",
    "the terms close to the query",
    "the nz values of am",
    "the rowind of the nz values of am",
    "the pointr struct for am",
};

constexpr int last_line = 10;

const char* const missing_line_message[] = {
    "",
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

// Reads the next line, which is line `number` of the bundle.
void read_line(LineReader& lines, int number)
{
    if (!lines.next()) fail("%s", missing_line_message[number]);
}

// A bundle cut short is refused for its first missing line, whatever fault
// the lines before it hold: reads the lines after the current one, without
// looking into them, and fails at the first that is not there.
void require_remaining_lines(LineReader& lines)
{
    for (int number = lines.number() + 1; number <= last_line; ++number) read_line(lines, number);
}

// The matrix could not be made: no fault of the file's.
[[noreturn]] void fail_to_allocate(const char* message)
{
    throw Failure(exit_input, "%s", message).for_want_of_memory();
}

[[noreturn]] void fail_without_resources() { fail("quorl: there are no resources\n"); }

bool is_empty_line(std::string_view line) { return line == "\n"; }

// The token count a line declares by its separators; lines 3, 6, 7 and 8
// declare none when they are exactly a newline.
std::size_t declared_count(std::string_view line, bool empty_line_declares_none, ThreadTeam& team)
{
    if (empty_line_declares_none && is_empty_line(line)) return 0;
    return count_char(line, ' ', team) + 1;
}

void expect_count(std::size_t found, int number, std::size_t expected)
{
    if (found != expected)
        fail("quorl: line %d (%s) holds %zu tokens where %zu are expected\n", number,
             line_content[number], found, expected);
}

void expect_tokens(std::string_view line, int number, std::size_t expected)
{
    expect_count(count_tokens(line), number, expected);
}

// A token takes at least one character and a separator, so a line that is
// too short for its expected count is refused before its array is allocated.
void expect_room_for(std::string_view line, int number, std::size_t expected)
{
    if (expected > line.size() / 2 + 1) expect_tokens(line, number, expected);
}

std::size_t tokenize(std::string_view line, std::span<double> out, ThreadTeam& team)
{
    return tokenize_double(line, out, team);
}
std::size_t tokenize(std::string_view line, std::span<std::int64_t> out, ThreadTeam& team)
{
    return tokenize_long(line, out, team);
}
std::size_t tokenize(std::string_view piece, std::span<double> out, LineScan<double>& scan)
{
    return tokenize_double(piece, out, scan);
}
std::size_t tokenize(std::string_view piece, std::span<std::int64_t> out, LineScan<std::int64_t>& scan)
{
    return tokenize_long(piece, out, scan);
}

// Calls visit(i, value) for the i-th number of the line, in order, and returns
// the line's token count. The line is read in pieces through a small buffer,
// so that no array for the whole line is needed.
template <class T, class Visit>
std::size_t visit_numbers(std::string_view line, Visit visit)
{
    constexpr std::size_t buffered = 4096;
    // A token and the separator after it take two characters, so a piece of
    // this many characters and the rest of the token it cuts holds fewer
    // tokens than the buffer has room for.
    constexpr std::size_t piece = 2 * (buffered - 2);
    T values[buffered];
    LineScan<T> scan;
    std::size_t count = 0;
    for (std::size_t start = 0; start < line.size();) {
        const std::size_t end = piece_end(line, start + piece);
        const std::size_t found = tokenize(line.substr(start, end - start), std::span(values), scan);
        for (std::size_t i = 0; i < found; ++i) visit(count + i, values[i]);
        count += found;
        start = end;
    }
    return count;
}

// visit_numbers with `note(check, entry, value)` for every number, the
// line's pieces shared among the team, each noting into a check of its own;
// the checks are merged in piece order, so `entries` notes the first faulty
// entry, as one walk does. A piece whose first tokens hold no number needs
// no second walk with the value before it: they repeat that value, whose
// fault, if any, comes earlier, and in the meantime they hold 0, which is
// only faulty where every row index is.
template <class T, class Note>
std::size_t check_numbers(std::string_view line, EntryCheck& entries, ThreadTeam& team, Note note)
{
    const TextPieces cut = cut_into_pieces(line, team);
    const std::size_t pieces = cut.count();
    if (pieces < 2) return visit_numbers<T>(line, [&](std::size_t e, T v) { note(entries, e, v); });

    auto checks = with_memory_report([&] { return std::vector<EntryCheck>(pieces, EntryCheck(entries.rows)); });
    team.run([&](unsigned member) {
        if (member >= pieces) return;
        visit_numbers<T>(cut.piece(member),
                         [&](std::size_t e, T v) { note(checks[member], cut.first_token[member] + e, v); });
    });
    for (const EntryCheck& check : checks) entries.merge(check);
    return cut.first_token[pieces];
}

// Stores the line's numbers in `out`, which has room for `expected` of them,
// and refuses a line that holds another count. Without an array (its
// allocation failed) the tokens are only counted.
template <class T>
void scan_numbers(std::string_view line, int number, std::size_t expected, bool allocated, std::span<T> out,
                  ThreadTeam& team)
{
    expect_count(allocated ? tokenize(line, out, team) : count_tokens(line), number, expected);
}

void read_names(LineReader& lines, Bundle& bundle, ThreadTeam& team)
{
    read_line(lines, 1);
    std::string_view line = lines.line();
    std::size_t n = declared_count(line, false, team);
    if (holds_no_token(line)) fail_without_resources();
    expect_room_for(line, 1, n);
    bundle.names = allocate_array<std::string_view>(n);
    // The names point into the line's storage, which moves when it is handed
    // over: take it first.
    const std::size_t length = line.size();
    bundle.names_text = lines.take_line();
    expect_count(tokenize_str({bundle.names_text.get(), length}, bundle.names, team), 1, n);
}

void read_binary_vectors(LineReader& lines, const ReadOptions& options, std::size_t n)
{
    if (options.binary_vectors != nullptr) options.binary_vectors->prepare(n);
    read_line(lines, 2);
    if (options.binary_vectors != nullptr) options.binary_vectors->scan(lines.line());
}

// Lines `first` (values) and `first` + 1 (row indices) of a matrix; false when
// their arrays could not be allocated. A matrix's arrays are allocated as its
// lines arrive, but their allocations are only tried: a failure is reported
// once all three lines of the matrix have been read, so that a missing line
// is reported first.
bool read_entries(LineReader& lines, int first, SMat& matrix, ThreadTeam& team)
{
    read_line(lines, first);
    std::size_t vals = declared_count(lines.line(), true, team);
    expect_room_for(lines.line(), first, vals);
    matrix.vals = static_cast<std::int64_t>(vals);
    bool allocated = try_allocate_array(matrix.value, vals);
    scan_numbers(lines.line(), first, vals, allocated, std::span(matrix.value), team);

    read_line(lines, first + 1);
    expect_room_for(lines.line(), first + 1, vals);
    allocated = allocated && try_allocate_array(matrix.rowind, vals);
    scan_numbers(lines.line(), first + 1, vals, allocated, std::span(matrix.rowind), team);
    return allocated;
}

// Lines `first` and `first` + 1 of a matrix whose entries are checked but
// not kept; `entries` notes the first faulty one.
void check_entries(LineReader& lines, int first, SMat& matrix, EntryCheck& entries, ThreadTeam& team)
{
    read_line(lines, first);
    std::size_t vals = declared_count(lines.line(), true, team);
    matrix.vals = static_cast<std::int64_t>(vals);
    auto values = check_numbers<double>(lines.line(), entries, team,
                                        [](EntryCheck& check, std::size_t e, double v) { check.value(e, v); });
    expect_count(values, first, vals);

    read_line(lines, first + 1);
    auto rows = check_numbers<std::int64_t>(lines.line(), entries, team,
                                            [](EntryCheck& check, std::size_t e, std::int64_t r) { check.row(e, r); });
    expect_count(rows, first + 1, vals);
}

void read_rm(LineReader& lines, const ReadOptions& options, Bundle& bundle, ThreadTeam& team)
{
    SMat& rm = bundle.rm;
    EntryCheck entries(static_cast<std::int64_t>(bundle.n()));
    bool allocated = true;
    if (options.rm_entries) allocated = read_entries(lines, 3, rm, team);
    else check_entries(lines, 3, rm, entries, team);

    read_line(lines, 5);
    std::string_view line = lines.line();
    std::size_t cols = declared_count(line, false, team);
    // A line 5 that is exactly a newline gives rm one column.
    const bool counted = !is_empty_line(line);
    if (counted) expect_room_for(line, 5, cols);
    allocated = allocated && try_allocate_array(rm.pointr, cols + 1);
    std::span starts = allocated ? std::span(rm.pointr).first(cols) : std::span<std::int64_t>();
    if (counted) scan_numbers(line, 5, cols, allocated, starts, team);
    if (!allocated) fail_to_allocate("quorl: failed to allocate sparse resources-terms matrix\n");
    rm.rows = static_cast<std::int64_t>(bundle.n());
    rm.cols = static_cast<std::int64_t>(cols);
    // The last column ends at the number of stored values, so that a line 5
    // listing only the column starts loses no value of its last column.
    rm.pointr[cols] = rm.vals;
    if (options.rm_entries) check_smat(rm, "rm");
    else check_smat(rm, "rm", entries);
}

std::vector<std::size_t> read_index_list(LineReader& lines, int number, ThreadTeam& team)
{
    read_line(lines, number);
    std::size_t count = declared_count(lines.line(), true, team);
    expect_tokens(lines.line(), number, count);
    auto list = allocate_array<std::size_t>(count);
    tokenize_size_t(lines.line(), list);
    return list;
}

void read_am(LineReader& lines, Bundle& bundle, ThreadTeam& team)
{
    SMat& am = bundle.am;
    std::size_t n = bundle.n();
    bool allocated = read_entries(lines, 8, am, team);

    read_line(lines, 10);
    std::string_view line = lines.line();
    // A line 10 that is exactly a newline leaves every column empty, which
    // only a matrix without stored values can be.
    const bool counted = !(is_empty_line(line) && am.vals == 0);
    if (counted) expect_room_for(line, 10, n + 1);
    allocated = allocated && try_allocate_array(am.pointr, n + 1);
    if (counted) scan_numbers(line, 10, n + 1, allocated, std::span(am.pointr), team);
    if (!allocated) fail_to_allocate("quorl: failed to allocate sparse adjacency matrix\n");
    am.rows = static_cast<std::int64_t>(n);
    am.cols = static_cast<std::int64_t>(n);
    check_smat(am, "am");
}

}  // namespace

Bundle read_bundle(std::FILE* file, const ReadOptions& options)
{
    ThreadTeam team(options.threads);
    LineReader lines(file, team);
    Bundle bundle;
    try {
        read_names(lines, bundle, team);
        read_binary_vectors(lines, options, bundle.n());
        read_rm(lines, options, bundle, team);
        bundle.close_resources = read_index_list(lines, 6, team);
        bundle.close_terms = read_index_list(lines, 7, team);
        read_am(lines, bundle, team);
    } catch (const Failure& failure) {
        // A fault in a line's content: a missing line after it is reported
        // instead. Running out of memory is no fault of the file's.
        if (!failure.out_of_memory()) require_remaining_lines(lines);
        throw;
    }
    return bundle;
}

void require_resources(std::size_t n)
{
    if (n == 0) fail_without_resources();
}

Bundle read_bundle_file(const char* path, const ReadOptions& options)
{
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        // A file that could not be opened for want of memory is no fault of
        // the file's.
        if (errno == ENOMEM) out_of_memory(__LINE__);
        fail("quorl: failed to open the input file\n");
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    return read_bundle(file, options);
}

}  // namespace quorl

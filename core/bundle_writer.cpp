#include "core/bundle_writer.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quorl {
namespace {

// Tokens gathered in a buffer and written in large pieces; a token is
// followed by a space, except the last of its line.
class LineWriter {
public:
    explicit LineWriter(std::FILE* out) : out_(out) {}

    void text(std::string_view text)
    {
        if (sizeof buffer_ - used_ < text.size()) flush();
        if (text.size() > sizeof buffer_) {
            std::fwrite(text.data(), 1, text.size(), out_);
            return;
        }
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }

    // The shortest text that reads back to the same number.
    template <class T>
    void number(T value)
    {
        if (sizeof buffer_ - used_ < longest_number) flush();
        used_ = static_cast<std::size_t>(std::to_chars(buffer_ + used_, buffer_ + sizeof buffer_, value).ptr - buffer_);
    }

    template <class T>
    void numbers(std::span<const T> values)
    {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) text(" ");
            number(values[i]);
        }
        text("\n");
    }

    bool flush()
    {
        const bool written = std::fwrite(buffer_, 1, used_, out_) == used_;
        used_ = 0;
        return written;
    }

private:
    // Shortest doubles take at most 24 characters, 64-bit integers 20.
    static constexpr std::size_t longest_number = 32;

    std::FILE* out_;
    std::size_t used_ = 0;
    char buffer_[1 << 16];
};

void write_names(LineWriter& out, const Bundle& bundle)
{
    for (std::size_t i = 0; i < bundle.names.size(); ++i) {
        if (i != 0) out.text(" ");
        out.text(bundle.names[i]);
    }
    out.text("\n");
}

// Lines 3 to 5 or 8 to 10: the values, their row indices and the first
// `starts` column starts.
void write_matrix(LineWriter& out, const SMat& matrix, std::size_t starts)
{
    out.numbers(std::span<const double>(matrix.value));
    out.numbers(std::span<const std::int64_t>(matrix.rowind));
    out.numbers(std::span<const std::int64_t>(matrix.pointr).first(starts));
}

// The folder that holds `path`'s last name.
std::string folder_of(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

// A new file in `folder` with a name no one else has, made with the mode a
// plain open would give it; -1 with errno set when none can be made.
int make_new_file(const std::string& folder, std::string& name)
{
    std::random_device random;
    for (int tries = 0; tries < 100; ++tries) {
        const unsigned long long draw = (static_cast<unsigned long long>(random()) << 32) ^ random();
        name = folder + "/.quorl-bundle." + std::to_string(draw);
        const int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file >= 0 || errno != EEXIST) return file;
    }
    return -1;
}

// Writes the bundle to the open `file`, synced to disk when `sync`, and
// closes it: 0 or errno.
int write_and_close(int file, bool sync, const Bundle& bundle, std::string_view binary_vectors)
{
    std::FILE* out = ::fdopen(file, "w");
    if (out == nullptr) {
        const int error = errno;
        ::close(file);
        return error;
    }
    errno = 0;
    int error = write_bundle(out, bundle, binary_vectors) ? 0 : errno != 0 ? errno : EIO;
    if (error == 0 && sync && ::fsync(file) != 0) error = errno;
    if (std::fclose(out) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    return error;
}

// Syncs the folder so that the rename is on disk; a file system that cannot
// sync a folder (EINVAL) has nothing more to do.
int sync_folder(const std::string& folder)
{
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) return errno;
    const int error = ::fsync(handle) != 0 && errno != EINVAL ? errno : 0;
    ::close(handle);
    return error;
}

}  // namespace

int write_bundle_file(const char* path, const Bundle& bundle, std::string_view binary_vectors)
{
    const std::string_view given(path);
    if (given.empty()) return ENOENT;
    if (given.ends_with('/')) return EISDIR;
    struct stat old;
    const bool exists = ::lstat(path, &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) return EISDIR;
    // A device, a pipe or a socket is written as it is: there is no file to
    // replace, and replacing its node would take it from everyone else.
    if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
        const int file = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        return file < 0 ? errno : write_and_close(file, false, bundle, binary_vectors);
    }
    const std::string folder = folder_of(given);
    std::string temporary;
    const int file = make_new_file(folder, temporary);
    if (file < 0) return errno;
    int error = 0;
    if (exists && S_ISREG(old.st_mode) && ::fchmod(file, old.st_mode & 07777) != 0) {
        error = errno;
        ::close(file);
    }
    if (error == 0) error = write_and_close(file, true, bundle, binary_vectors);
    if (error == 0 && ::rename(temporary.c_str(), path) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    return sync_folder(folder);
}

bool write_bundle(std::FILE* out, const Bundle& bundle, std::string_view binary_vectors)
{
    LineWriter lines(out);
    write_names(lines, bundle);
    lines.text(binary_vectors);
    lines.text("\n");
    write_matrix(lines, bundle.rm, static_cast<std::size_t>(bundle.rm.cols));
    lines.numbers(std::span<const std::size_t>(bundle.close_resources));
    lines.numbers(std::span<const std::size_t>(bundle.close_terms));
    write_matrix(lines, bundle.am, bundle.am.pointr.size());
    return lines.flush() && std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace quorl

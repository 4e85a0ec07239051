// Helpers shared by the unit tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/bundle.h"
#include "core/failure.h"
#include "core/thread_team.h"

namespace quorl::test {

// Reads a bundle from text, as from a stream, on a team of `team_size`.
inline Bundle read_text(const std::string& text, const ReadOptions& options = {}, unsigned team_size = 1)
{
    std::FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (file == nullptr) throw std::runtime_error("fmemopen failed");
    ThreadTeam team(team_size);
    try {
        Bundle bundle = read_bundle(file, options, team);
        std::fclose(file);
        return bundle;
    } catch (...) {
        std::fclose(file);
        throw;
    }
}

// A team of one member, for the units that take a team: every job on it runs
// on the caller.
inline ThreadTeam& lone_team()
{
    static ThreadTeam team(1);
    return team;
}

// A path for a file of this process's own in the temporary folder, which
// test runs in other checkouts share.
inline std::string temp_path(const std::string& name)
{
    return std::filesystem::temp_directory_path() / (name + "." + std::to_string(getpid()));
}

// Writes `text` to the file at `path`, in place of what it held.
inline void write_file(const std::string& path, const std::string& text)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// The message of the Failure that f throws, or "" when it throws none.
template <class F>
std::string failure_of(F f)
{
    try {
        f();
    } catch (const Failure& failure) {
        return failure.message();
    }
    return "";
}

}  // namespace quorl::test

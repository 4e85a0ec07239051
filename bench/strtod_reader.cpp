// The yardstick for the reader: the same ten lines read with getline and
// converted with strtod and strtol, token by token, into arrays sized by a
// count of the separators. Prints the seconds taken and the bytes read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A token is counted where a non-separator follows a separator or the line's start, so runs of
// spaces and a trailing one add nothing: "4  5 \n" gives 2.
std::size_t tokens_in(const char* line)
{
    std::size_t count = 0;
    bool in_token = false;
    for (const char* p = line; *p != '\0'; ++p) {
        bool separator = *p == ' ' || *p == '\n';
        if (!separator && !in_token) ++count;
        in_token = !separator;
    }
    return count;
}

// The conversion skips leading whitespace and leaves `end` just past the number, where the next
// one starts. Where it finds no number it sets `end` back to `p`, which ends the loop: "4 5\n"
// yields 4 and 5, then stops at the newline.
template <class T, class Convert>
std::vector<T> numbers(const char* line, Convert convert)
{
    std::vector<T> values;
    values.reserve(tokens_in(line));
    char* end = nullptr;
    for (const char* p = line;; p = end) {
        T value = convert(p, &end);
        if (end == p) break;
        values.push_back(value);
    }
    return values;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    // The time covers opening, reading, converting and closing the file.
    auto start = std::chrono::steady_clock::now();
    std::FILE* file = std::fopen(argv[1], "r");
    if (file == nullptr) return 1;
    char* line = nullptr;
    std::size_t capacity = 0;
    std::size_t bytes = 0, kept = 0;
    auto to_double = [](const char* p, char** end) { return std::strtod(p, end); };
    auto to_long = [](const char* p, char** end) { return std::strtol(p, end, 10); };
    for (int number = 1; number <= 10; ++number) {
        // The buffer is reused and may move as it grows, so nothing may point into it past this
        // iteration.
        ssize_t length = getline(&line, &capacity, file);
        if (length < 0) return 1;
        bytes += static_cast<std::size_t>(length);
        if (number == 1) {
            std::vector<std::string> names;
            // Counted before strtok, which overwrites the separators with null characters.
            names.reserve(tokens_in(line));
            for (char* token = std::strtok(line, " \n"); token != nullptr; token = std::strtok(nullptr, " \n"))
                names.emplace_back(token);
            kept += names.size();
        } else if (number == 3 || number == 8) {
            kept += numbers<double>(line, to_double).size();
        } else if (number != 2) {
            kept += numbers<long>(line, to_long).size();
        }
    }
    std::fclose(file);
    std::free(line);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6f %zu %zu\n", seconds, bytes, kept);
    return 0;
}

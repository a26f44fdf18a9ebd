#pragma once
// Diagnostic lines. Each goes out in one write, so lines from tasks running at the
// same time never interleave.
#include <unistd.h>

#include <string>
#include <string_view>

namespace trelvo_lib {

inline void write_line(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    for (std::string_view rest = line; !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

inline void log_error_line(std::string_view text) { write_line(STDERR_FILENO, text); }
inline void log_line(std::string_view text) { write_line(STDOUT_FILENO, text); }

}  // namespace trelvo_lib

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

// A line, or several joined by newlines, on standard output. It never waits for
// whatever reads standard output: while the reader lags (a paused terminal, a pager
// that does not advance) lines wait in a bounded backlog that a thread of the log's
// own writes out as the reader takes them, lines past the bound are dropped, and a
// line says how many once the backlog is out.
void log_line(std::string_view text);

}  // namespace trelvo_lib

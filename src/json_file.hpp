#pragma once
// The file handling that every store shares: reading a whole store file, replacing
// its content as a whole, and making the changes of one file one at a time.
//
// Readers take no lock: a file is only ever replaced by a rename, so a reader sees
// the old content or the new one. Changes (read, change, write) take the file's
// mutex, which is shared by every JsonFile of the same path in the process, so no
// two changes can interleave and lose one of them.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_error.hpp"

namespace trelvo_lib {

// Creates the directory with every missing parent (an existing one is no error).
Result<void> ensure_directory(const std::filesystem::path& dir);

// The whole file as UTF-8 text; none when it does not exist (or cannot be stat'ed).
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// Replaces the file's content: writes a new file beside it, flushes it to disk and
// renames it over the old one. On failure the old file is left as it was and the
// temporary file is removed.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content);

class JsonFile {
public:
    explicit JsonFile(std::filesystem::path path);

    const std::filesystem::path& path() const noexcept { return path_; }
    Result<std::optional<std::string>> read() const { return read_text_file(path_); }
    Result<void> replace(std::string_view content) const { return replace_file(path_, content); }

    // Runs `change` while no other change of this file runs anywhere in the process.
    // The change must do nothing but file I/O and in-memory work while it holds it.
    template <class F>
    auto change(F&& change) const -> decltype(change()) {
        std::lock_guard lock(*mutex_);
        return change();
    }

private:
    std::filesystem::path path_;
    std::mutex* mutex_;  // owned by the process-wide registry, never freed
};

}  // namespace trelvo_lib

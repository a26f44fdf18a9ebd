// After yt-dlp has ended: which file it wrote, the name the file is given, and the
// file-map row and download record; or the failure text when there is no file.
#include "base/diagnostics.hpp"
#include "commands/downloads.hpp"
#include "json/json_file.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

namespace trelvo_lib::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kVideoExtensions = {"ts",  "webm", "m3u8", "mp4", "mkv",
                                                               "m4v", "mov",  "avi",  "flv"};
constexpr std::array<std::string_view, 3> kBrowserExtensions = {"webm", "mp4", "m4v"};
constexpr auto kRecentEnough = std::chrono::seconds(300);

// A name's extension: after its last full stop; none without one.
std::optional<std::string_view> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return name.substr(dot + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool one_of(std::string_view text, auto const& list) { return std::ranges::find(list, text) != list.end(); }

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out;
}

// The paths that the records of other videos name, for the "taken" rule.
std::function<bool(const fs::path&)> taken_by_other_videos(const DownloadOutcome& o, const FileMapping& file_mapping,
                                                          const DownloadsStore& downloads) {
    auto recorded = std::make_shared<std::set<std::string>>();
    if (auto records = downloads.get_downloads())
        for (const auto& [id, record] : *records)
            if (id != o.video_id) recorded->insert(fs::path(record.file_path).lexically_normal().string());
    return [recorded, &file_mapping, video_id = o.video_id](const fs::path& path) {
        const std::string text = path.lexically_normal().string();
        if (recorded->contains(text)) return true;
        auto named = file_mapping.names_for_other_video(text, video_id);
        return named && *named;
    };
}

}  // namespace

std::string_view name_stem(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string clash_stem(std::string_view base, int clash) {
    if (clash == 1) return std::string(base);
    return fmt::format("{} ({})", base, clash);
}

int clash_number(const fs::path& folder, std::string_view base) {
    auto holds_stem = [&folder](const std::string& stem) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return false;  // cannot be listed: the candidate is taken as it is
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return false;
            const std::string name = it->path().filename().string();
            if (is_valid_utf8(name) && name_stem(name) == stem) return true;
        }
        return false;
    };
    int n = 1;
    while (holds_stem(clash_stem(base, n))) ++n;
    return n;
}

std::optional<fs::path> find_downloaded_file(const fs::path& folder, std::string_view stem,
                                             const std::function<bool(const fs::path&)>& taken) {
    const auto now = std::chrono::system_clock::now();
    std::optional<fs::path> best;
    std::chrono::system_clock::time_point best_time;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        std::error_code entry_ec;
        if (!fs::is_regular_file(path, entry_ec)) continue;  // links are followed
        const std::string name = path.filename().string();
        const auto ext = extension_of(name);
        if (ext && (*ext == "part" || *ext == "ytdl")) continue;
        const auto written = fs::last_write_time(path, entry_ec);
        if (entry_ec) continue;
        const auto modified = std::chrono::file_clock::to_sys(written);
        if (modified > now || now - modified > kRecentEnough) continue;
        const bool valid = is_valid_utf8(name);
        const bool by_stem = valid && name_stem(name).starts_with(stem);
        const bool by_extension = valid && ext && one_of(ascii_lower(*ext), kVideoExtensions);
        if (!by_stem && !by_extension) continue;
        // Another video's file, newly written into the same folder, is not ours.
        if (taken && taken(path)) continue;
        if (!best || modified >= best_time) {
            best = path;
            best_time = modified;
        }
    }
    return best;
}

bool is_error_line(std::string_view line) {
    if (line.find("[download]") != std::string_view::npos) return false;
    for (std::string_view word : {"ERROR", "error", "Error", "WARNING", "Failed"})
        if (line.find(word) != std::string_view::npos) return true;
    return false;
}

std::vector<std::string> filter_error_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> real;
    for (const auto& line : lines)
        if (line.find("ERROR") != std::string::npos && line.find("WARNING") == std::string::npos) real.push_back(line);
    return real;
}

std::string no_file_failure(FailureTexts set, const std::vector<std::string>& error_lines,
                            std::optional<int> exit_code) {
    const bool first = set == FailureTexts::first;
    if (auto real = filter_error_lines(error_lines); !real.empty()) return "Download failed: " + join(real);
    if (error_lines.empty() && exit_code != 0) {
        if (exit_code == 1)
            return first ? "Download failed: General error occurred. The video may be unavailable or restricted."
                         : "Download failed: The video may be unavailable or restricted.";
        if (exit_code == 120)
            return first ? "Download failed: Network error or connection timeout. Please check your internet "
                           "connection and try again."
                         : "Download failed: Network error or connection timeout.";
        const std::string code = std::to_string(exit_code.value_or(-1));  // a signal has no code
        return "Download failed with exit code: " + code + (first ? ". File not found." : "");
    }
    return "Download failed: File not found. " + join(error_lines);
}

Result<void> settle_download(const DownloadOutcome& o, const FileMapping& file_mapping,
                             const DownloadsStore& downloads) {
    const auto found = find_downloaded_file(o.folder, clash_stem(o.base_name, o.clash),
                                            taken_by_other_videos(o, file_mapping, downloads));
    if (!found) return fail(no_file_failure(o.texts, o.error_lines, o.exit_code));

    const std::string found_name = found->filename().string();
    const bool name_valid = is_valid_utf8(found_name);
    const std::string written_name = name_valid ? found_name : "unknown";
    const auto found_ext = extension_of(found_name);
    const std::string ext = found_ext && name_valid ? std::string(*found_ext) : "mp4";

    if (o.warn_incompatible && found_ext && name_valid && !one_of(ascii_lower(*found_ext), kBrowserExtensions))
        log_error_line(fmt::format("Warning: Downloaded file has extension '{}' which may not be browser-compatible. "
                                   "File: {}",
                                   *found_ext, trelvo_lib::quoted(found->string())));

    const std::string target_name = o.base_name + "." + ext;
    fs::path final_path = *found;
    if (written_name != target_name) {
        fs::path target = o.folder / target_name;
        std::error_code ec;
        for (int k = 1; fs::exists(target, ec); ++k) target = o.folder / fmt::format("{} ({}).{}", o.base_name, k, ext);
        fs::rename(*found, target, ec);
        if (ec) return fail(std::string(o.rename_prefix) + ec.message());
        final_path = target;
    }

    const std::string file_path = decode_lossy(final_path.string());
    const std::string final_name = final_path.filename().string();
    const std::string normalized_name = is_valid_utf8(final_name) ? final_name : target_name;
    if (auto mapped = file_mapping.add_mapping(o.video_id, normalized_name, written_name, file_path); !mapped)
        return fail("Failed to store file mapping: " + mapped.error().message);
    DownloadRecord record{o.video_id, o.record_channel_id, file_path, rfc3339_utc(std::chrono::system_clock::now())};
    if (auto tracked = downloads.add_download(record); !tracked)
        return fail("Failed to track download: " + tracked.error().message);
    return {};
}

}  // namespace trelvo_lib::commands

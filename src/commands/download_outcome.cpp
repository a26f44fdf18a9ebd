// After yt-dlp has ended: which file it wrote, the name the file is given, and the
// file-map row and download record; or the failure text when there is no file.
#include "base/diagnostics.hpp"
#include "base/quoted.hpp"
#include "commands/downloads.hpp"
#include "json/json_file.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trelvo_lib::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kVideoExtensions = {"ts",  "webm", "m3u8", "mp4", "mkv",
                                                               "m4v", "mov",  "avi",  "flv"};
constexpr std::array<std::string_view, 3> kBrowserExtensions = {"webm", "mp4", "m4v"};
// Never a download's output under its stem: the MP3 companion, and what yt-dlp writes
// only when asked to (subtitles, thumbnails, descriptions), which this application
// never asks, but a user may put beside a video of that name.
constexpr std::array<std::string_view, 18> kSidecarExtensions = {
    "mp3", "srt", "vtt",  "ass", "ssa", "lrc",  "sub",         "ttml", "txt",
    "nfo", "json", "jpg", "jpeg", "png", "webp", "description", "url",  "xml"};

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

// Moves `from` to `to` unless `to` is there already (EEXIST then); 0 or the errno.
// Where the file system cannot refuse a replacement itself, a hard link does it; where
// it has neither, the name is looked at first, as the best left.
int rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) == 0) {
        (void)::unlink(from.c_str());  // the file is at `to` now either way
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    struct ::stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Whether the stem ends in yt-dlp's format suffix: ".f" and digits (".f137"), with
// an optional "-tag" (".f251-drc").
bool has_format_suffix(std::string_view stem) {
    const auto dot = stem.rfind('.');
    if (dot == std::string_view::npos || dot + 2 >= stem.size() || stem[dot + 1] != 'f') return false;
    std::size_t i = dot + 2;
    const std::size_t digits_from = i;
    while (i < stem.size() && std::isdigit(static_cast<unsigned char>(stem[i]))) ++i;
    return i > digits_from && (i == stem.size() || stem[i] == '-');
}

bool is_extension(std::string_view part) {
    // "unknown_video" is yt-dlp's own for a stream of no known type.
    return !part.empty() && std::ranges::all_of(part, [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
}

// yt-dlp's format id after "f", as in ".f137" or ".f251-drc".
bool is_format_part(std::string_view part) {
    if (part.size() < 2 || part[0] != 'f' || !std::isdigit(static_cast<unsigned char>(part[1]))) return false;
    return std::ranges::all_of(part.substr(1), [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; });
}

bool is_partial_part(std::string_view part) {
    if (part == "part" || part == "ytdl") return true;
    constexpr std::string_view kFragment = "part-Frag";
    return part.starts_with(kFragment) && part.size() > kFragment.size() &&
           std::ranges::all_of(part.substr(kFragment.size()), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::int64_t changed_ns(const struct ::stat& st) {
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// A regular file (links followed) that holds something.
std::optional<struct ::stat> non_empty_file(const fs::path& path) {
    struct ::stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
    return st;
}

// Calls `visit` with each entry's path and name; entries that cannot be read are skipped.
template <class Visit>
void each_entry(const fs::path& folder, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        visit(it->path(), it->path().filename().string());
    }
}

// The candidate that changed last (a finished download is renamed into place last);
// its modification time settles a tie, then the listing order.
struct Newest {
    std::optional<fs::path> path;
    std::pair<std::int64_t, std::int64_t> key{};
    void offer(const fs::path& candidate, const struct ::stat& st) {
        const std::pair<std::int64_t, std::int64_t> k{
            changed_ns(st), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
        if (!path || k >= key) {
            path = candidate;
            key = k;
        }
    }
};

}  // namespace

std::function<bool(const fs::path&)> taken_by_other_videos(std::string video_id, const FileMapping& file_mapping,
                                                          const DownloadsStore& downloads, const OutputClaim* claim) {
    auto recorded = std::make_shared<std::set<std::string>>();
    if (auto records = downloads.get_downloads())
        for (const auto& [id, record] : *records)
            if (id != video_id) recorded->insert(fs::path(record.file_path).lexically_normal().string());
    return [recorded, &file_mapping, claim, video_id = std::move(video_id)](const fs::path& path) {
        if (claim && claim->others_cover(path.filename().string())) return true;
        const std::string text = path.lexically_normal().string();
        if (recorded->contains(text)) return true;
        auto named = file_mapping.names_for_other_video(text, video_id);
        return named && *named;
    };
}

FolderListing FolderListing::take(const fs::path& folder) {
    FolderListing listing;
    each_entry(folder, [&](const fs::path& path, const std::string& name) {
        struct ::stat st{};
        if (::stat(path.c_str(), &st) == 0) listing.entries_.emplace(name, Stamp{st.st_dev, st.st_ino, changed_ns(st)});
    });
    return listing;
}

bool FolderListing::holds_unchanged(const std::string& name, const struct ::stat& now) const {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second.device == now.st_dev && it->second.inode == now.st_ino &&
           it->second.changed_ns == changed_ns(now);
}

bool FolderListing::holds(const std::string& name, const struct ::stat& now) const {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second.device == now.st_dev && it->second.inode == now.st_ino;
}

YtDlpName ytdlp_name(std::string_view stem, std::string_view name) {
    if (!name.starts_with(stem)) return YtDlpName::none;
    std::string_view rest = name.substr(stem.size());
    if (rest.empty()) return YtDlpName::output;
    if (rest[0] != '.') return YtDlpName::none;
    std::vector<std::string_view> parts;
    for (rest.remove_prefix(1);;) {
        const auto dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // [f<format>] [temp] [<ext>] [part | ytdl | part-Frag<n>], read from the front.
    std::size_t i = 0;
    const bool stream = i < parts.size() && is_format_part(parts[i]) && ++i;
    const bool temp = i < parts.size() && parts[i] == "temp" && ++i;
    const bool ext = i < parts.size() && is_extension(parts[i]) && !is_partial_part(parts[i]) && ++i;
    const bool partial = i < parts.size() && is_partial_part(parts[i]) && ++i;
    if (i != parts.size() || ((stream || temp) && !ext)) return YtDlpName::none;
    if (partial || temp) return YtDlpName::piece;
    if (stream) return YtDlpName::stream;
    return YtDlpName::output;
}

bool is_intermediate_name(std::string_view name, bool streams_too) {
    const auto ext = extension_of(name);
    if (ext && (*ext == "part" || *ext == "ytdl" || ext->starts_with("part-Frag") || *ext == "temp")) return true;
    const std::string_view stem = name_stem(name);
    if (stem.ends_with(".temp")) return true;  // a post-processor's output before its rename
    return streams_too && has_format_suffix(stem);
}

std::string_view name_stem(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string clash_stem(std::string_view base, int clash) {
    if (clash == 1) return std::string(base);
    return fmt::format("{} ({})", base, clash);
}

int clash_number(const fs::path& folder, std::string_view base, OutputClaim* claim) {
    auto holds_stem = [&folder](const std::string& stem) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return false;  // cannot be listed: the candidate is taken as it is
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return false;
            const std::string name = it->path().filename().string();
            // A claim file is settled by its lock, in `claim`, not by its being there.
            if (is_valid_utf8(name) && name_stem(name) == stem && !is_claim_name(name)) return true;
        }
        return false;
    };
    for (int n = 1;; ++n) {
        const std::string stem = clash_stem(base, n);
        if (claim && !claim->add(stem)) continue;  // a download beside this one writes under it
        if (!holds_stem(stem)) return n;
        if (claim) claim->drop(stem);
    }
}

// A candidate is a file that this run of yt-dlp produced: not in the folder before
// the start, or replaced or changed since; no intermediate; not empty; and named by
// no other video's records. By rank: the expected stem and one extension (never an
// MP3 companion or subtitles and the like); when there is none, a format stream of the stem
// ("B.f137.mp4"); when there is neither, after a successful run, any new video
// file whose name does not begin with the stem. A name that merely begins with the
// stem ("B. Two.mp3", "B.en.srt") is another title's or the user's. After a failed
// or cancelled run only the stem and one extension count: yt-dlp moves a download
// into its final name only once it is complete.
std::optional<fs::path> find_downloaded_file(const fs::path& folder, std::string_view stem, const FindRules& rules,
                                             const std::function<bool(const fs::path&)>& taken) {
    std::array<Newest, 3> ranks;  // own name, format stream, any video
    const bool streams_are_pieces = rules.merge_expected || rules.run_failed;
    each_entry(folder, [&](const fs::path& path, const std::string& name) {
        if (is_claim_name(name)) return;
        // What a name is to this download is read from what follows its stem, never
        // from the title: "Notes.temp.mp4" is the file of the title "Notes.temp". A
        // name of another stem can only be judged whole.
        const YtDlpName kind = ytdlp_name(stem, name);
        if (kind == YtDlpName::piece || (kind == YtDlpName::stream && streams_are_pieces) ||
            (kind == YtDlpName::none && is_intermediate_name(name, streams_are_pieces)))
            return;
        const auto st = non_empty_file(path);
        if (!st || (rules.before && rules.before->holds_unchanged(name, *st)) || !is_valid_utf8(name)) return;
        const auto ext = extension_of(name);
        std::size_t rank = 0;
        switch (kind) {
            case YtDlpName::output:
                if (ext && one_of(ascii_lower(*ext), kSidecarExtensions)) return;
                rank = 0;
                break;
            case YtDlpName::stream:
                rank = 1;
                break;
            case YtDlpName::piece:
                return;  // skipped above
            case YtDlpName::none:
                if (rules.run_failed || name.starts_with(stem) || !ext || !one_of(ascii_lower(*ext), kVideoExtensions))
                    return;
                rank = 2;
                break;
        }
        // Another video's file, newly written into the same folder, is not ours.
        if (!taken || !taken(path)) ranks[rank].offer(path, *st);
    });
    for (const auto& rank : ranks)
        if (rank.path) return rank.path;
    return std::nullopt;
}

std::optional<fs::path> find_left_download(const fs::path& folder, std::string_view base,
                                           const std::function<bool(const fs::path&)>& taken) {
    auto clash_of = [base](std::string_view stem) {
        if (stem == base) return true;
        if (!stem.starts_with(base) || !stem.substr(base.size()).starts_with(" (") || !stem.ends_with(')'))
            return false;
        const auto digits = stem.substr(base.size() + 2, stem.size() - base.size() - 3);
        return !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    };
    Newest newest;
    each_entry(folder, [&](const fs::path& path, const std::string& name) {
        if (!is_valid_utf8(name)) return;
        // The stem and one video extension: never a stream or a piece of the base
        // name ("B.f137.mp4", "B.temp.mp4"), whatever the title holds ("Notes.temp").
        const auto ext = extension_of(name);
        if (!ext || !one_of(ascii_lower(*ext), kVideoExtensions) || !clash_of(name_stem(name))) return;
        const auto st = non_empty_file(path);
        if (st && (!taken || !taken(path))) newest.offer(path, *st);
    });
    return newest.path;
}

std::vector<std::string> remove_leftovers(const fs::path& folder, std::string_view stem, const FolderListing& before,
                                          const std::function<bool(const fs::path&)>& spared) {
    std::vector<std::string> removed;
    each_entry(folder, [&](const fs::path& path, const std::string& name) {
        const YtDlpName kind = ytdlp_name(stem, name);
        if (kind != YtDlpName::piece && kind != YtDlpName::stream) return;
        struct ::stat st {};
        // The entry itself: a link is never this download's doing, nor a folder.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || before.holds(name, st)) return;
        if (spared && spared(path)) return;
        if (::unlink(path.c_str()) == 0) removed.push_back(name);
    });
    return removed;
}

bool is_error_line(std::string_view line) {
    if (line.starts_with(kYtDlpErrorPrefix)) return true;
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

Result<DownloadRecord> settle_download(const DownloadOutcome& o, const FileMapping& file_mapping,
                                       const DownloadsStore& downloads) {
    const FindRules rules{&o.before, o.exit_code != 0, o.merge_expected};
    const std::string stem = clash_stem(o.base_name, o.clash);
    const auto others = taken_by_other_videos(o.video_id, file_mapping, downloads, o.claim);
    const auto found = find_downloaded_file(o.folder, stem, rules, others);
    if (!found) {
        // Streams finished for a merge, a cut merge, partial files: none is ever
        // taken or recorded, and a cancelled 1080p merge alone is hundreds of megabytes.
        remove_leftovers(o.folder, stem, o.before, others);
        return fail(no_file_failure(o.texts, o.error_lines, o.exit_code));
    }
    return record_found_file(o, *found, file_mapping);
}

Result<DownloadRecord> record_found_file(const DownloadOutcome& o, const fs::path& found,
                                         const FileMapping& file_mapping) {
    const std::string found_name = found.filename().string();
    const bool name_valid = is_valid_utf8(found_name);
    const std::string written_name = name_valid ? found_name : "unknown";
    const auto found_ext = extension_of(found_name);
    const std::string ext = found_ext && name_valid ? std::string(*found_ext) : "mp4";

    if (o.warn_incompatible && found_ext && name_valid && !one_of(ascii_lower(*found_ext), kBrowserExtensions))
        log_error_line(fmt::format("Warning: Downloaded file has extension '{}' which may not be browser-compatible. "
                                   "File: {}",
                                   *found_ext, quote_for_log(found.string())));

    const std::string target_name = o.base_name + "." + ext;
    fs::path final_path = found;
    if (written_name != target_name) {
        // A name that a download beside this one writes under is taken as well. The
        // rename itself never replaces: a name found free can be another copy's file
        // by then, renamed there by a download whose claim has just been let go.
        auto free_for_this = [&](const fs::path& path) {
            std::error_code ec;
            return !fs::exists(path, ec) && (!o.claim || o.claim->add(std::string(name_stem(path.filename().string()))));
        };
        fs::path target = o.folder / target_name;
        for (int k = 1;; ++k) {
            if (free_for_this(target)) {
                const int err = rename_without_replacing(found, target);
                if (err == 0) break;
                if (err != EEXIST) return fail(std::string(o.rename_prefix) + std::generic_category().message(err));
            }
            target = o.folder / fmt::format("{} ({}).{}", o.base_name, k, ext);
        }
        final_path = target;
    }

    const std::string file_path = decode_lossy(final_path.string());
    const std::string final_name = final_path.filename().string();
    const std::string normalized_name = is_valid_utf8(final_name) ? final_name : target_name;
    if (auto mapped = file_mapping.add_mapping(o.video_id, normalized_name, written_name, file_path); !mapped)
        return fail("Failed to store file mapping: " + mapped.error().message);
    return DownloadRecord{o.video_id, o.record_channel_id, file_path, rfc3339_utc(std::chrono::system_clock::now())};
}

}  // namespace trelvo_lib::commands

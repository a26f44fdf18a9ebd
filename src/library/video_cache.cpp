#include "library/video_cache.hpp"

#include <string>
#include <system_error>

#include "base/keyed_hash.hpp"
#include "json/json_file.hpp"
#include "wvshell/paths.hpp"

namespace trelvo_lib {

std::uint64_t keyed_hash(std::string_view text) noexcept { return siphash13(text, HashKey{}); }

Result<std::shared_ptr<VideoCache>> VideoCache::create(const wvshell::PathResolver& paths) {
    auto dir = paths.app_data_dir();
    if (!dir) return fail(dir.error());
    return create_in(*dir);
}

Result<std::shared_ptr<VideoCache>> VideoCache::create_in(const std::filesystem::path& app_data_dir) {
    auto cache_dir = app_data_dir / "video_cache";
    if (auto made = ensure_directory(cache_dir); !made) return std::unexpected(made.error());
    sweep_stale_replacements(cache_dir);
    return std::make_shared<VideoCache>(std::move(cache_dir));
}

std::filesystem::path VideoCache::get_cache_path_for_channel(std::string_view key) const {
    return cache_dir_ / (std::to_string(keyed_hash(key)) + ".json");
}

bool VideoCache::is_cached(std::string_view key) const {
    std::error_code ec;
    return std::filesystem::exists(get_cache_path_for_channel(key), ec);
}

Result<std::optional<std::vector<Video>>> VideoCache::get_cached_videos(std::string_view key) const {
    auto bytes = read_file_bytes(get_cache_path_for_channel(key));
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<std::vector<Video>>{};
    auto videos = parse_file_content<std::vector<Video>>(**bytes);
    if (!videos) return std::unexpected(videos.error());
    return std::optional<std::vector<Video>>(std::move(*videos));
}

namespace {

// Turns the text into the list's compact form in place, when the whole text is the
// pretty writer's form of a list of videos: the compact form is the text less its
// layout, written behind what is still to be read, so a long list needs no second
// buffer of its size. False for anything else (another layout, keys in another order
// or unknown, escapes the writer does not make, bytes that are not UTF-8), with the
// text then partly overwritten: it is to be read again, the long way, which also
// tells whether it is a list of videos at all.
bool compact_written_list(std::string& text) {
    if (text == "[]") return true;
    if (!is_valid_utf8(text)) return false;
    const std::string_view view = text;
    char* const start = text.data();
    char* to = start;
    std::size_t at = 0;
    if (!take_literal(view, at, "[\n")) return false;
    *to++ = '[';
    for (;;) {
        if (!take_literal(view, at, "  ") || !take_written_video(view, at, to)) return false;
        if (take_literal(view, at, ",\n")) {
            *to++ = ',';
            continue;
        }
        if (!take_literal(view, at, "\n]") || at != view.size()) return false;
        *to++ = ']';
        text.resize(static_cast<std::size_t>(to - start));
        return true;
    }
}

}  // namespace

Result<std::optional<CachedVideoList>> VideoCache::read_cached_list(std::string_view key) const {
    const auto path = get_cache_path_for_channel(key);
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<CachedVideoList>{};
    if (compact_written_list(**bytes)) {
        auto parsed = std::make_unique<CachedVideoList::Parsed>(std::move(**bytes));
        parsed->compact = true;
        return std::optional<CachedVideoList>(CachedVideoList(std::move(parsed)));
    }
    // Seldom: a file the cache did not write as it writes now. If it has been replaced
    // or removed meanwhile, this read answers for the list as it is now.
    bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<CachedVideoList>{};
    auto parsed = std::make_unique<CachedVideoList::Parsed>(std::move(**bytes));
    // A guess at the count that errs high (a written video takes a few hundred
    // bytes), so a long list is not copied as its vector grows; untouched room
    // costs no memory.
    parsed->videos.reserve(parsed->text.size() / 128);
    if (!read_json(parsed->reader, parsed->videos) || !parsed->reader.end_document())
        return std::unexpected(file_content_error(parsed->text, parsed->reader.error()));
    return std::optional<CachedVideoList>(CachedVideoList(std::move(parsed)));
}

std::string CachedVideoList::compact_json() && {
    if (parsed_->compact) return std::move(parsed_->text);
    JsonOut out(false);
    // The answer is the file less its layout, so the file's size bounds it.
    out.reserve(parsed_->text.size());
    write_json(out, parsed_->videos);
    return std::move(out).take();
}

Result<void> VideoCache::cache_videos(std::string_view key, const std::vector<Video>& videos) const {
    // Replacing by rename is enough: a list is written whole and never merged, so
    // two writers cannot lose each other's change, and readers see one list or the other.
    return replace_file_json(get_cache_path_for_channel(key), videos);
}

}  // namespace trelvo_lib

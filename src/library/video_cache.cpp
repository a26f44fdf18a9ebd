#include "library/video_cache.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <system_error>

#include "json/json_file.hpp"
#include "wvshell/paths.hpp"

namespace trelvo_lib {

namespace {

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() noexcept {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return m;
}

}  // namespace

std::uint64_t keyed_hash(std::string_view text) noexcept {
    SipState s;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t full = text.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(bytes + i, 8));

    // The tail, the 0xFF terminator, and the message length in the top byte.
    unsigned char tail[16] = {};
    const std::size_t rest = text.size() - full;
    std::memcpy(tail, bytes + full, rest);
    tail[rest] = 0xFF;
    const std::size_t total = text.size() + 1;
    std::size_t tail_len = rest + 1;
    if (tail_len == 8) {
        s.compress(load_le(tail, 8));
        tail_len = 0;
    }
    const std::size_t off = tail_len == 0 ? 8 : 0;
    s.compress(load_le(tail + off, tail_len) | (static_cast<std::uint64_t>(total & 0xFF) << 56));

    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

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

Result<std::optional<CachedVideoList>> VideoCache::read_cached_list(std::string_view key) const {
    auto bytes = read_file_bytes(get_cache_path_for_channel(key));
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

void write_json(JsonOut& out, const CachedVideoList& list) {
    // The answer is the file less its layout, so the file's size bounds it.
    out.reserve(list.file_size());
    write_json(out, list.videos());
}

Result<void> VideoCache::cache_videos(std::string_view key, const std::vector<Video>& videos) const {
    // Replacing by rename is enough: a list is written whole and never merged, so
    // two writers cannot lose each other's change, and readers see one list or the other.
    return replace_file_json(get_cache_path_for_channel(key), videos);
}

}  // namespace trelvo_lib

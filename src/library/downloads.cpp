/*
 * Keeps the records of finished downloads in downloads.json and formats their UTC times. One field
 * table drives the JSON tree, the streamed writer and the reader. DownloadsStore reads the whole
 * map through current(). current() caches one parsed copy keyed by the file's stat stamp and
 * reuses it while the stamp is unchanged. save_downloads, add_download and remove_download run
 * inside the JsonFile's change() wrapper and write the whole map back. The cache has its own
 * mutex, and the cached map is shared and immutable, so a caller may keep it after the cache moves
 * on.
 */
#include "library/downloads.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "wvshell/paths.hpp"

namespace trelvo_lib {

namespace {

using nlohmann::ordered_json;

// Every field is required; one table serves the tree, the streamed writer and the reader below, so
// a field added here reaches all three.
constexpr JsonField<DownloadRecord> kRecordFields[] = {
    required_field<&DownloadRecord::video_id>("video_id"),
    required_field<&DownloadRecord::channel_id>("channel_id"),
    required_field<&DownloadRecord::file_path>("file_path"),
    required_field<&DownloadRecord::downloaded_at>("downloaded_at"),
};
constexpr JsonShape<DownloadRecord> kRecordShape{"DownloadRecord", kRecordFields, std::size(kRecordFields)};

using Stamp = DownloadsStore::Stamp;

// Whole nanoseconds since the epoch, so stamps and clock readings compare on one scale: 5 s and
// 250'000'000 ns give 5'250'000'000.
std::int64_t ns_of(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// None when there is no file.
Result<std::optional<Stamp>> stamp_of(const std::filesystem::path& path) {
    struct stat st{};
    // A missing file, or a path through something that is not a folder, counts as no file rather
    // than an error. Any other stat failure is reported with its errno text.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<Stamp>{};
        return fail(std::strerror(errno));
    }
    // Device and inode tell a replaced file apart; size and both times tell an edit in place.
    return Stamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                 ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// File times come from a clock that advances in ticks of a few milliseconds, so a
// write in the same tick as the read it follows can leave size and times as they
// were. A version is kept only once it is older than any tick could be; until then
// every look-up reads the file.
bool settled(const Stamp& stamp) {
    constexpr std::int64_t kTickBound = 100'000'000;  // 100 ms, far above any kernel tick
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The later of the two times counts. Example: times at 10.000 s and a clock at 10.050 s give
    // 10.100, which is not below 10.050, so the version is not settled yet and is read again.
    return std::max(stamp.mtime_ns, stamp.ctime_ns) + kTickBound < ns_of(now);
}

}  // namespace

ordered_json to_json(const DownloadRecord& record) { return record_tree(record, kRecordShape); }
void to_json(ordered_json& out, const DownloadRecord& record) { out = to_json(record); }
void write_json(JsonOut& out, const DownloadRecord& record) { write_record(out, record, kRecordShape); }
bool read_json(JsonReader& reader, DownloadRecord& out) { return read_record(reader, out, kRecordShape); }
bool read_json(JsonReader& reader, DownloadMap& out) { return read_json_map(reader, out); }

Result<DownloadMap> parse_downloads(std::string_view text) { return parse_json<DownloadMap>(text); }

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor keeps the fraction non-negative before the epoch too: -0.25 s gives second -1 and
    // fraction 750'000'000.
    const auto ns = duration_cast<nanoseconds>(time.time_since_epoch());
    const auto secs = floor<seconds>(ns);
    const auto fraction = (ns - secs).count();  // 0 ..= 999'999'999
    const auto day = floor<days>(secs);
    const year_month_day ymd{sys_days{day}};
    const hh_mm_ss hms{secs - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (fraction != 0) {
        // Example: 250'000'000 ns prints as ".250", 250'000 ns as ".000250", and 7 ns as
        // ".000000007".
        if (fraction % 1'000'000 == 0) out += fmt::format(".{:03}", fraction / 1'000'000);
        else if (fraction % 1'000 == 0) out += fmt::format(".{:06}", fraction / 1'000);
        else out += fmt::format(".{:09}", fraction);
    }
    out += "+00:00";
    return out;
}

Result<std::shared_ptr<DownloadsStore>> DownloadsStore::create(const wvshell::PathResolver& paths) {
    auto dir = paths.app_data_dir();
    if (!dir) return fail(dir.error());
    return create_in(*dir);
}

Result<std::shared_ptr<DownloadsStore>> DownloadsStore::create_in(const std::filesystem::path& app_data_dir) {
    // Makes sure the folder exists before the store is built over downloads.json inside it.
    if (auto made = ensure_directory(app_data_dir); !made) return std::unexpected(made.error());
    return std::make_shared<DownloadsStore>(app_data_dir / "downloads.json");
}

Result<std::shared_ptr<const DownloadMap>> DownloadsStore::current() const {
    // The stamp is taken before the read, so a write that lands during the read makes the second
    // stamp differ and the copy is not cached.
    auto before = stamp_of(file_.path());
    if (!before) return std::unexpected(before.error());
    {
        std::lock_guard lock(cache_mutex_);
        // With no file, `before` is empty, and a stamp is only cached for an existing file, so
        // this matches only an unchanged existing file.
        if (cached_ && cached_stamp_ == *before) return cached_;
    }
    auto read = file_.read_value<DownloadMap>();
    if (!read) return std::unexpected(read.error());
    auto records = std::make_shared<const DownloadMap>(std::move(*read));
    // Kept only when the file stayed the same version across the read.
    auto after = stamp_of(file_.path());
    // The copy is kept only when the second stat succeeded and matched the first, a file existed,
    // and its times are settled; otherwise it is returned uncached.
    if (after && *after == *before && *before && settled(**before)) {
        std::lock_guard lock(cache_mutex_);
        cached_stamp_ = *before;
        cached_ = records;
    }
    return records;
}

Result<DownloadMap> DownloadsStore::get_downloads() const {
    auto records = current();
    if (!records) return std::unexpected(records.error());
    // Copies the shared map, so the caller's edits never touch the cache.
    return **records;
}

Result<void> DownloadsStore::save_downloads(const DownloadMap& downloads) const {
    return file_.change([&] { return file_.write(downloads); });
}

Result<void> DownloadsStore::add_download(const DownloadRecord& record) const {
    return file_.change([&]() -> Result<void> {
        // Reads the map inside change(), so the edit starts from the file as it is then.
        auto downloads = get_downloads();
        if (!downloads) return std::unexpected(downloads.error());
        downloads->insert_or_assign(record.video_id, record);
        return file_.write(*downloads);
    });
}

Result<void> DownloadsStore::remove_download(std::string_view video_id) const {
    return file_.change([&]() -> Result<void> {
        auto downloads = get_downloads();
        if (!downloads) return std::unexpected(downloads.error());
        if (auto it = downloads->find(std::string(video_id)); it != downloads->end()) downloads->erase(it);
        return file_.write(*downloads);
    });
}

Result<std::optional<std::string>> DownloadsStore::get_download_path(std::string_view video_id) const {
    // Looks up through the shared copy, so no map is copied for a single path.
    auto downloads = current();
    if (!downloads) return std::unexpected(downloads.error());
    const auto it = (*downloads)->find(std::string(video_id));
    if (it == (*downloads)->end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second.file_path);
}

}  // namespace trelvo_lib

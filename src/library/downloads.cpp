#include "library/downloads.hpp"

#include <fmt/format.h>

#include "wvshell/paths.hpp"

namespace trelvo_lib {

namespace {

using nlohmann::ordered_json;

constexpr JsonField<DownloadRecord> kRecordFields[] = {
    required_field<&DownloadRecord::video_id>("video_id"),
    required_field<&DownloadRecord::channel_id>("channel_id"),
    required_field<&DownloadRecord::file_path>("file_path"),
    required_field<&DownloadRecord::downloaded_at>("downloaded_at"),
};
constexpr JsonShape<DownloadRecord> kRecordShape{"DownloadRecord", kRecordFields, std::size(kRecordFields)};

}  // namespace

ordered_json to_json(const DownloadRecord& record) { return record_tree(record, kRecordShape); }
void to_json(ordered_json& out, const DownloadRecord& record) { out = to_json(record); }
void write_json(JsonOut& out, const DownloadRecord& record) { write_record(out, record, kRecordShape); }
bool read_json(JsonReader& reader, DownloadRecord& out) { return read_record(reader, out, kRecordShape); }
bool read_json(JsonReader& reader, DownloadMap& out) { return read_json_map(reader, out); }

Result<DownloadMap> parse_downloads(std::string_view text) { return parse_json<DownloadMap>(text); }

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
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
    if (auto made = ensure_directory(app_data_dir); !made) return std::unexpected(made.error());
    return std::make_shared<DownloadsStore>(app_data_dir / "downloads.json");
}

Result<DownloadMap> DownloadsStore::get_downloads() const {
    return file_.read_value<DownloadMap>();
}

Result<void> DownloadsStore::save_downloads(const DownloadMap& downloads) const {
    return file_.change([&] { return file_.write(downloads); });
}

Result<void> DownloadsStore::add_download(const DownloadRecord& record) const {
    return file_.change([&]() -> Result<void> {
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
    auto downloads = get_downloads();
    if (!downloads) return std::unexpected(downloads.error());
    const auto it = downloads->find(std::string(video_id));
    if (it == downloads->end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second.file_path);
}

}  // namespace trelvo_lib

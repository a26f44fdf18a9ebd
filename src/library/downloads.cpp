#include "library/downloads.hpp"

#include <fmt/format.h>

#include "wvshell/paths.hpp"

namespace trelvo_lib {

namespace {

using nlohmann::ordered_json;

template <std::string DownloadRecord::*Member>
bool text(JsonReader& r, DownloadRecord& out) {
    return r.read_string(out.*Member);
}

constexpr JsonField<DownloadRecord> kRecordFields[] = {
    {"video_id", text<&DownloadRecord::video_id>, true},
    {"channel_id", text<&DownloadRecord::channel_id>, true},
    {"file_path", text<&DownloadRecord::file_path>, true},
    {"downloaded_at", text<&DownloadRecord::downloaded_at>, true},
};
constexpr JsonShape<DownloadRecord> kRecordShape{"DownloadRecord", kRecordFields, std::size(kRecordFields)};

}  // namespace

ordered_json to_json(const DownloadRecord& r) {
    ordered_json j = ordered_json::object();
    j["video_id"] = r.video_id;
    j["channel_id"] = r.channel_id;
    j["file_path"] = r.file_path;
    j["downloaded_at"] = r.downloaded_at;
    return j;
}

void to_json(ordered_json& out, const DownloadRecord& record) { out = to_json(record); }

void write_json(JsonOut& out, const DownloadRecord& r) {
    out.begin_object();
    out.key("video_id"); out.text(r.video_id);
    out.key("channel_id"); out.text(r.channel_id);
    out.key("file_path"); out.text(r.file_path);
    out.key("downloaded_at"); out.text(r.downloaded_at);
    out.end_object();
}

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

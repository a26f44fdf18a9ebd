// The downloads filed under no followed channel or playlist, as videos, newest first.
#include "commands/file_paths.hpp"
#include "commands/command_bodies.hpp"
#include "library/downloads.hpp"
#include "library/models.hpp"
#include "youtube/service_terms.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace trelvo_lib::commands {

namespace {

// An RFC 3339 date-time as nanoseconds since the epoch, offsets applied; none when
// the text is not one.
std::optional<__int128> rfc3339_instant(std::string_view s) {
    // Reads n decimal digits starting at `at`. It gives none when they run past the end or any one
    // is not a digit.
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    // Twenty characters is the shortest valid form, such as "2024-01-02T03:04:05Z".
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // A second of 60 is let through for leap seconds. It counts the same as second 00 of the next
    // minute.
    if (*month < 1 || *month > 12 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int days_in_month = month_days[*month - 1] + (*month == 2 && leap ? 1 : 0);
    if (*day < 1 || *day > days_in_month) return std::nullopt;

    std::size_t at = 19;
    std::int64_t nanos = 0;
    // Each fraction digit is weighted from 10^8 down. Digits past the ninth add nothing because
    // scale has reached 0, so ".5" gives 500000000 ns.
    if (s[at] == '.') {
        ++at;
        const std::size_t first = at;
        std::int64_t scale = 100000000;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            nanos += (s[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) return std::nullopt;
    }
    // A time zone must follow the seconds or the fraction.
    if (at >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[at] == 'Z' || s[at] == 'z') {
        ++at;
    } else if (s[at] == '+' || s[at] == '-') {
        const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        // The offset must be exactly "±HH:MM". Six characters are consumed in all.
        if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // A "-05:00" offset gives -300 minutes, which is subtracted below, so local 12:00 becomes
        // 17:00 UTC.
        offset_minutes = (*oh * 60 + *om) * (s[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Any trailing text rejects the whole string.
    if (at != s.size()) return std::nullopt;

    // Days from the civil date (Howard Hinnant's algorithm).
    const int y = *year - (*month <= 2 ? 1 : 0);
    // Floor division, so years before 0 land in the right 400-year era.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // Months are counted from March, so the leap day falls at the end of the year. January is 10
    // and March is 0.
    const int mp = (*month + 9) % 12;
    const int doy = (153 * mp + 2) / 5 + *day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01: y=1969, era=4,
    // yoe=369, doy=306, doe=135080, and 4·146097+135080−719468 = 0.
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    const std::int64_t seconds =
        days * 86400 + *hour * 3600 + *minute * 60 + *second - static_cast<std::int64_t>(offset_minutes) * 60;
    // Kept in 128 bits because nanoseconds overflow 64 bits beyond the year 2262, and years up to
    // 9999 are accepted.
    return static_cast<__int128>(seconds) * 1000000000 + nanos;
}

// Stable: dated videos first, later instants first; undated keep their order, last.
void sort_newest_first(std::vector<Video>& videos) {
    std::vector<std::pair<std::optional<__int128>, Video>> keyed;
    keyed.reserve(videos.size());
    // Each date is parsed once here rather than in every comparison. A date that fails to parse
    // counts as undated.
    for (auto& v : videos) keyed.emplace_back(v.pub_date ? rfc3339_instant(*v.pub_date) : std::nullopt, std::move(v));
    std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
        if (a.first && b.first) return *a.first > *b.first;
        // Two undated entries compare equal, so stable_sort keeps their order. A dated entry
        // always comes before an undated one.
        return a.first.has_value() && !b.first.has_value();
    });
    // The moved-from videos are dropped and the sorted ones moved back in.
    videos.clear();
    for (auto& [key, v] : keyed) videos.push_back(std::move(v));
}

// The ad-hoc records whose file is there, as videos.
Result<std::vector<Video>> adhoc_videos(const DownloadsStore& downloads) {
    auto records = downloads.get_downloads();
    if (!records) return std::unexpected(records.error());
    const auto& terms = ServiceTerms::defaults();
    std::vector<Video> videos;
    for (const auto& [id, record] : *records) {
        // Only records filed under channel "adhoc" whose file still exists are kept.
        if (record.channel_id != "adhoc" || !path_exists(record.file_path)) continue;
        const auto last = last_component(record.file_path);
        // The title is the file name without its extension, or "Unknown" when the path has no last
        // component. The download time is used as the date, so the sort goes by when each file was
        // downloaded.
        videos.push_back(Video{.id = record.video_id,
                               .title = last ? file_stem(last->name) : "Unknown",
                               .link = terms.watch_address(record.video_id),
                               .description = std::nullopt,
                               .pub_date = record.downloaded_at,
                               .thumbnail = terms.thumbnail_address(record.video_id)});
    }
    return videos;
}

}  // namespace

CommandTask get_adhoc_downloads(CommandCall& call, Managed<DownloadsStore> downloads) {
    // Reading the records and checking the files happens on the blocking pool. Sorting happens
    // back on the calling side.
    auto videos = co_await call.blocking([&] { return adhoc_videos(*downloads); });
    if (!videos) co_return std::unexpected(videos.error());
    sort_newest_first(*videos);
    // Sent as compact record JSON rather than built as a JSON tree.
    co_return CommandValue::record(*videos);
}

}  // namespace trelvo_lib::commands

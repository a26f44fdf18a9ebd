#include "library/queue.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <ranges>
#include <span>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "wvshell/paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace trelvo_lib {

namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kStatusNames = {"Queued", "Downloading", "Completed", "Failed"};

// An entry whose texts point into the queue file's bytes (or into its reader).
// An output-line change rewrites the whole queue for every line a download
// prints; reading views instead of owned strings spares that a few thousand
// allocations when the queue is long. Same fields and JSON form as QueueItem.
struct QueueItemView {
    std::string_view video_id;
    std::string_view video_url;
    std::string_view video_title;
    std::string_view channel_id;
    std::string_view channel_name;
    QueueItemStatus status = QueueItemStatus::Queued;
    std::string_view progress;
    std::optional<std::string_view> error;
    std::optional<std::string_view> format_id;
};

bool set_status(JsonReader& r, std::string_view name, QueueItemStatus& out) {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
        if (kStatusNames[i] == name) {
            out = static_cast<QueueItemStatus>(i);
            return true;
        }
    }
    return r.fail_here("unknown variant `" + std::string(name) +
                       "`, expected one of `Queued`, `Downloading`, `Completed`, `Failed`");
}

// QueueItem and QueueItemView share their one table.
template <class Item>
constexpr JsonField<Item> kItemFields[] = {
    required_field<&Item::video_id>("video_id"),
    required_field<&Item::video_url>("video_url"),
    required_field<&Item::video_title>("video_title"),
    required_field<&Item::channel_id>("channel_id"),
    required_field<&Item::channel_name>("channel_name"),
    required_field<&Item::status>("status"),
    required_field<&Item::progress>("progress"),
    optional_field<&Item::error>("error"),
    optional_field<&Item::format_id>("format_id"),
};

template <class Item>
constexpr JsonShape<Item> kItemShape{"QueueItem", kItemFields<Item>, std::size(kItemFields<Item>)};

bool read_json(JsonReader& reader, QueueItemView& out) { return read_record(reader, out, kItemShape<QueueItemView>); }
void write_json(JsonOut& out, const QueueItemView& item) { write_record(out, item, kItemShape<QueueItemView>); }

// Where one entry lies in a queue file that is exactly what the pretty writer makes
// of its entries, as every file that this store wrote is: such a file is changed
// by rewriting that entry alone and copying the bytes around it, which reads as
// the same entries and writes the same bytes as parsing and writing all of them,
// for a fraction of the cost. An output-line change does that for every line a
// download prints, and finished entries pile up in the queue.
struct WrittenEntry {
    std::size_t begin = 0;  // its opening brace
    std::size_t end = 0;    // past its closing brace
    std::size_t id = 0;     // where the video_id's text starts, quotes and all
    std::size_t id_size = 0;
    QueueItemStatus status = QueueItemStatus::Queued;
};

// What comes before each field's value, by its place in the table.
const std::array<std::string, std::size(kItemFields<QueueItem>)>& written_field_openings() {
    static const auto openings = [] {
        std::array<std::string, std::size(kItemFields<QueueItem>)> out;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = std::string(i == 0 ? "{\n    \"" : ",\n    \"") + std::string(kItemFields<QueueItem>[i].name) +
                     "\": ";
        return out;
    }();
    return openings;
}

constexpr std::size_t field_index(std::string_view name) {
    std::size_t i = 0;
    while (kItemFields<QueueItem>[i].name != name) ++i;
    return i;
}

// Lists every entry in file order and says whether the whole text is the pretty
// writer's form of a list of entries. Anything else (another layout, keys
// in another order, unknown keys, escapes the writer does not make, a malformed
// entry) says no, and the caller reads the file the long way, which also decides
// whether it is a queue at all.
bool scan_written_queue(std::string_view text, std::vector<WrittenEntry>& entries) {
    if (text == "[]") return true;
    const auto& openings = written_field_openings();
    constexpr std::size_t kId = field_index("video_id");
    constexpr std::size_t kStatus = field_index("status");
    auto take = [&](std::size_t& at, std::string_view literal) { return take_literal(text, at, literal); };
    std::size_t at = 0;
    if (!take(at, "[\n")) return false;
    for (;;) {
        if (!take(at, "  ")) return false;
        WrittenEntry entry;
        entry.begin = at;
        std::string_view status;
        for (std::size_t i = 0; i < openings.size(); ++i) {
            if (!take(at, openings[i])) return false;
            const std::size_t value = at;
            // The optional fields are the texts that may be null.
            if (!kItemFields<QueueItem>[i].required && take(at, "null")) continue;
            at = written_string_end(text, at);
            if (at == std::string_view::npos) return false;
            if (i == kId) {
                entry.id = value;
                entry.id_size = at - value;
            }
            if (i == kStatus) status = text.substr(value + 1, at - value - 2);
        }
        if (!take(at, "\n  }")) return false;
        entry.end = at;
        // While the entry is fresh in the cache; the rest of the file is the literals.
        if (!is_valid_utf8(text.substr(entry.begin, entry.end - entry.begin))) return false;
        const auto name = std::ranges::find(kStatusNames, status);
        if (name == kStatusNames.end()) return false;
        entry.status = static_cast<QueueItemStatus>(name - kStatusNames.begin());
        entries.push_back(entry);
        if (take(at, ",\n")) continue;
        return take(at, "\n]") && at == text.size();
    }
}

// Whether the written id text reads as `video_id`.
bool is_written_id(std::string_view written, std::string_view video_id) {
    if (written.find('\\') == std::string_view::npos) return written.substr(1, written.size() - 2) == video_id;
    JsonReader reader(written);
    std::string id;
    return reader.read_string(id) && id == video_id;
}

bool is_white_space(UChar32 c) noexcept { return c >= 0 && u_isUWhiteSpace(c); }

// Applies a change to an entry. `owned` keeps texts that a view entry points to.
template <class Item>
void apply(Item& item, const QueueChange& change, std::string& owned) {
    if (std::holds_alternative<QueueStart>(change)) {
        item.status = QueueItemStatus::Downloading;
        item.progress = "Starting download...";
    } else if (const auto* line = std::get_if<QueueOutputLine>(&change)) {
        owned = clean_progress_line(line->line);
        item.progress = owned;
    } else {
        const auto& finish = std::get<QueueFinish>(change);
        if (finish.error) {
            item.status = QueueItemStatus::Failed;
            item.progress = "Failed";
            item.error = *finish.error;
        } else {
            item.status = QueueItemStatus::Completed;
            item.progress = "Completed";
        }
    }
}

}  // namespace

std::string_view to_string(QueueItemStatus status) noexcept {
    return kStatusNames[static_cast<std::size_t>(status)];
}

// A status is its name as a string, or an object with the name as its one key and
// null as the value.
bool read_value(JsonReader& r, QueueItemStatus& out) {
    const int c = r.peek();
    std::string_view name;
    if (c == '"') return r.read_string_view(name, "variant identifier") && set_status(r, name, out);
    if (c != '{') return r.invalid_type("enum QueueItemStatus");
    r.consume();
    if (!r.read_string_view(name, "variant identifier") || !set_status(r, name, out)) return false;
    if (!r.colon() || !r.read_null("unit")) return false;
    const int end = r.peek();
    if (end == '}') {
        r.consume();
        return true;
    }
    return r.fail_here(end == -1 ? "EOF while parsing an object" : "expected value");
}

void write_value(JsonOut& out, QueueItemStatus status) { out.text(to_string(status)); }
ordered_json tree_value(QueueItemStatus status) { return to_string(status); }

ordered_json to_json(const QueueItem& item) { return record_tree(item, kItemShape<QueueItem>); }
void to_json(ordered_json& out, const QueueItem& item) { out = to_json(item); }
void to_json(ordered_json& out, QueueItemStatus status) { out = tree_value(status); }

void write_json(JsonOut& out, const QueueItem& item) { write_record(out, item, kItemShape<QueueItem>); }

bool read_json(JsonReader& reader, QueueItem& out) { return read_record(reader, out, kItemShape<QueueItem>); }

Result<std::vector<QueueItem>> parse_queue_items(std::string_view text) {
    return parse_json<std::vector<QueueItem>>(text);
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!is_white_space(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (!is_white_space(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string clean_progress_line(std::string_view line) {
    static constexpr std::string_view kTag = "[download]";
    if (line.find(kTag) == std::string_view::npos) return std::string(line);
    std::string rest;
    rest.reserve(line.size());
    for (std::size_t from = 0;;) {
        const std::size_t at = line.find(kTag, from);
        rest.append(line.substr(from, at - from));
        if (at == std::string_view::npos) break;
        from = at + kTag.size();
    }
    return std::string(trim_unicode_whitespace(rest));
}

Result<std::shared_ptr<QueueStore>> QueueStore::create(const wvshell::PathResolver& paths) {
    auto dir = paths.app_data_dir();
    if (!dir) return fail(dir.error());
    return create_in(*dir);
}

Result<std::shared_ptr<QueueStore>> QueueStore::create_in(const std::filesystem::path& app_data_dir) {
    if (auto made = ensure_directory(app_data_dir); !made) return std::unexpected(made.error());
    return std::make_shared<QueueStore>(app_data_dir / "queue.json");
}

Result<std::vector<QueueItem>> QueueStore::get_raw_queue() const {
    auto bytes = file_.read_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::vector<QueueItem>{};
    const auto trimmed = trim_unicode_whitespace(**bytes);
    if (trimmed.empty()) return std::vector<QueueItem>{};
    auto items = parse_queue_items(trimmed);
    if (items) return std::move(*items);
    // Content that is not UTF-8 is a read failure; anything else that does not
    // parse is dropped on purpose, so a damaged queue never stops the downloads.
    if (!is_valid_utf8(trimmed)) return fail(std::string(kNotUtf8Message));
    return std::vector<QueueItem>{};
}

Result<std::vector<QueueItem>> QueueStore::get_queue() const {
    auto items = get_raw_queue();
    if (items) std::ranges::reverse(*items);
    return items;
}

Result<void> QueueStore::save_queue(const std::vector<QueueItem>& items) const {
    return file_.change([&] { return file_.write(items); });
}

Result<void> QueueStore::change_queue(const std::function<bool(std::vector<QueueItem>&)>& change) const {
    return file_.change([&]() -> Result<void> {
        auto items = get_raw_queue();
        if (!items) return std::unexpected(items.error());
        if (!change(*items)) return {};
        return file_.write(*items);
    });
}

Result<void> QueueStore::add_to_queue(const QueueItem& item) const {
    return change_queue([&](std::vector<QueueItem>& items) {
        if (std::ranges::find(items, item.video_id, &QueueItem::video_id) != items.end()) return false;
        items.push_back(item);
        return true;
    });
}

Result<void> QueueStore::remove_from_queue(std::string_view video_id) const {
    return change_queue([&](std::vector<QueueItem>& items) {
        std::erase_if(items, [&](const QueueItem& q) { return q.video_id == video_id; });
        return true;
    });
}

namespace {

// A lock taken without waiting: its descriptor, none when another process holds it,
// or the reason it cannot be had.
struct Attempt {
    int fd = -1;
    bool held_elsewhere = false;
    std::string reason;
};

Attempt try_flock(int fd) {
    if (fd < 0) return {-1, false, std::generic_category().message(errno)};
    int locked;
    do locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked == 0) return {fd, false, {}};
    const int err = errno;
    ::close(fd);
    return {-1, err == EWOULDBLOCK, std::generic_category().message(err)};
}

Attempt lock_queue_file(const std::filesystem::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return {-1, false, std::move(fd).error().message};
    return try_flock(*fd);
}

}  // namespace

Result<std::optional<QueueLock>> QueueLock::try_take(const std::filesystem::path& data_dir) {
    const Attempt file = lock_queue_file(data_dir / "queue.lock");
    if (file.held_elsewhere) return std::optional<QueueLock>{};
    // Always the folder too, whatever became of queue.lock: it is the lock of the
    // copies for which queue.lock cannot be had.
    const Attempt folder = try_flock(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.held_elsewhere) {
        if (file.fd >= 0) ::close(file.fd);
        return std::optional<QueueLock>{};
    }
    if (file.fd < 0 && folder.fd < 0) return fail(file.reason);
    return std::optional<QueueLock>(QueueLock(file.fd, folder.fd, file.fd < 0 ? file.reason : std::string()));
}

QueueLock::~QueueLock() {
    // Closing releases the locks.
    if (file_fd_ >= 0) ::close(file_fd_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

Result<void> QueueStore::update_queue_item(std::string_view video_id, const QueueChange& change) const {
    return update_matching(video_id, change, false);
}

Result<void> QueueStore::update_served_item(std::string_view video_id, const QueueChange& change) const {
    return update_matching(video_id, change, true);
}

namespace {

// The change of a file that is not in the writer's form: the same read, change
// and write as change_queue, on views of the file's texts.
Result<void> change_parsed_queue(const JsonFile& file, std::string_view text, std::string_view video_id,
                                 const QueueChange& change, bool served, QueueItemStatus wanted) {
    JsonReader reader(text);  // the views point into it and into `text`
    std::vector<QueueItemView> items;
    if (text.empty() || !read_json(reader, items) || !reader.end_document()) {
        // As in get_raw_queue: unparsable content is an empty queue, with no
        // entry to change; content that is not UTF-8 is an error.
        if (!is_valid_utf8(text)) return fail(std::string(kNotUtf8Message));
        return {};
    }
    auto it = std::ranges::find(items, video_id, &QueueItemView::video_id);
    if (served) {
        auto newest = std::ranges::find_if(std::views::reverse(items), [&](const QueueItemView& q) {
            return q.video_id == video_id && q.status == wanted;
        });
        it = newest == std::views::reverse(items).end() ? items.end() : std::prev(newest.base());
    }
    if (it == items.end()) return {};
    std::string owned;
    apply(*it, change, owned);
    return file.write(items);
}

}  // namespace

struct QueueStore::WrittenCopy {
    ReplacedFile file;  // matches no path until this copy has been written
    std::string bytes;
    std::vector<WrittenEntry> entries;
};

QueueStore::QueueStore(std::filesystem::path file) : file_(std::move(file)) {}
QueueStore::~QueueStore() = default;

// For a file as this store writes it, the changed entry alone is rewritten, in a
// copy of the file kept from the last such change while the file is provably the
// one that change put in place; any other file is read as change_queue reads it.
Result<void> QueueStore::update_matching(std::string_view video_id, const QueueChange& change, bool served) const {
    const auto wanted = std::holds_alternative<QueueStart>(change) ? QueueItemStatus::Queued
                                                                  : QueueItemStatus::Downloading;
    return file_.change([&]() -> Result<void> {
        // Taken out for the change: a failure on the way leaves no copy that might
        // not match the file.
        std::unique_ptr<WrittenCopy> copy = std::move(written_);
        if (copy && !copy->file.unchanged_at(file_.path())) copy.reset();
        const bool kept = copy != nullptr;
        if (!kept) {
            auto bytes = file_.read_bytes();
            if (!bytes) return std::unexpected(bytes.error());
            if (!*bytes) return {};
            std::string& text = **bytes;
            const auto trimmed = trim_unicode_whitespace(text);
            std::vector<WrittenEntry> entries;
            if (!scan_written_queue(trimmed, entries))
                return change_parsed_queue(file_, trimmed, video_id, change, served, wanted);
            const auto lead = static_cast<std::size_t>(trimmed.data() - text.data());
            text.erase(lead + trimmed.size());
            text.erase(0, lead);
            copy = std::make_unique<WrittenCopy>(ReplacedFile(), std::move(text), std::move(entries));
        }
        const std::string_view text = copy->bytes;

        // The first entry of the video, or for a served one its newest in the
        // status wanted: from the end, where the entry being downloaded usually is.
        auto matches = [&](const WrittenEntry& entry) {
            return (!served || entry.status == wanted) && is_written_id(text.substr(entry.id, entry.id_size), video_id);
        };
        std::optional<std::size_t> target;
        const std::size_t count = copy->entries.size();
        for (std::size_t k = 0; k < count && !target; ++k) {
            const std::size_t at = served ? count - 1 - k : k;
            if (matches(copy->entries[at])) target = at;
        }
        if (!target) {
            if (kept) written_ = std::move(copy);  // a copy just read could never match
            return {};
        }
        WrittenEntry& entry = copy->entries[*target];
        JsonReader reader(text.substr(entry.begin, entry.end - entry.begin));
        QueueItemView item;
        if (!read_json(reader, item) || !reader.end_document()) return fail(reader.error().message);
        std::string owned;
        apply(item, change, owned);
        // The entry as the writer puts it inside the list: "[\n  " + entry + "\n]".
        const std::string alone = to_pretty_json(std::vector<QueueItemView>{item});
        const std::string_view rewritten = std::string_view(alone).substr(4, alone.size() - 6);
        auto file = ReplacementFile::create(file_.path());
        if (!file) return std::unexpected(file.error());
        file->write(text.substr(0, entry.begin));
        file->write(rewritten);
        file->write(text.substr(entry.end));
        auto replaced = file->commit_and_keep();
        if (!replaced) return std::unexpected(replaced.error());

        // The copy now holds what was written: the entry's new text, and every
        // later entry moved by the change of its length.
        const auto shift = static_cast<std::ptrdiff_t>(rewritten.size()) -
                           static_cast<std::ptrdiff_t>(entry.end - entry.begin);
        copy->bytes.replace(entry.begin, entry.end - entry.begin, rewritten);
        entry.end = entry.begin + rewritten.size();
        entry.status = item.status;  // its id stays: it is the first field, and no change alters it
        for (auto& later : std::span(copy->entries).subspan(*target + 1)) {
            later.begin += shift;
            later.end += shift;
            later.id += shift;
        }
        copy->file = std::move(*replaced);
        written_ = std::move(copy);
        return {};
    });
}

Result<std::optional<QueueItem>> QueueStore::get_next_queued() const {
    auto items = get_raw_queue();
    if (!items) return std::unexpected(items.error());
    for (auto& item : std::views::reverse(*items))
        if (item.status == QueueItemStatus::Queued) return std::optional<QueueItem>(std::move(item));
    return std::optional<QueueItem>{};
}

Result<bool> QueueStore::is_downloading() const {
    auto items = get_raw_queue();
    if (!items) return std::unexpected(items.error());
    return std::ranges::any_of(*items, [](const QueueItem& q) { return q.status == QueueItemStatus::Downloading; });
}

}  // namespace trelvo_lib

#include "library/file_mapping.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>

#include "library/downloads.hpp"
#include "json/json_file.hpp"
#include "json/json_record.hpp"
#include "wvshell/paths.hpp"

namespace trelvo_lib {

namespace {

// video_id is the primary key, so a video has at most one row; the other columns reject NULL.
constexpr const char* kCreateSql =
    "CREATE TABLE IF NOT EXISTS file_mapping (\n"
    "    video_id TEXT PRIMARY KEY,\n"
    "    normalized_filename TEXT NOT NULL,\n"
    "    original_filename TEXT NOT NULL,\n"
    "    file_path TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL\n"
    ")";
// Because video_id is the key, OR REPLACE drops the video's old row and inserts the new one.
constexpr const char* kAddSql =
    "INSERT OR REPLACE INTO file_mapping (video_id, normalized_filename, original_filename, file_path, created_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kLookUpSql = "SELECT file_path FROM file_mapping WHERE video_id = ?1";
constexpr const char* kRemoveSql = "DELETE FROM file_mapping WHERE video_id = ?1";

struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Takes the message of the connection's latest failure, so it must be called before another use of
// db replaces it.
std::unexpected<AppError> sqlite_error(sqlite3* db) { return fail(sqlite3_errmsg(db)); }

Result<Statement> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        // Finalising a null statement does nothing, so this is harmless however prepare failed.
        sqlite3_finalize(raw);
        return sqlite_error(db);
    }
    return Statement(raw);
}

// Binds ?1, ?2, ... in order. The texts outlive the statement's run, so SQLite
// need not copy them.
Result<void> bind_texts(sqlite3* db, sqlite3_stmt* stmt, std::initializer_list<std::string_view> values) {
    int index = 1;
    for (const auto value : values) {
        // A null pointer would bind NULL, not the empty text.
        const char* data = value.data() ? value.data() : "";
        // The length is passed, so texts need no terminator. SQLITE_STATIC requires the bytes to
        // stay valid until stepping ends, and every caller steps within the same scope.
        if (sqlite3_bind_text(stmt, index++, data, static_cast<int>(value.size()), SQLITE_STATIC) != SQLITE_OK)
            return sqlite_error(db);
    }
    return {};
}

Result<void> run_to_end(sqlite3* db, sqlite3_stmt* stmt) {
    int rc;
    // Rows are stepped and dropped. Only SQLITE_DONE counts as success, so a busy or constraint
    // failure is reported.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return sqlite_error(db);
    return {};
}

bool keeps(UChar32 c) {
    // Kept: letters of any script, decimal, letter and other numbers, and these four marks. 'é'
    // and '٣' stay; '/' and ':' do not.
    if (c == '-' || c == '_' || c == '.' || c == ' ') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

const char* column_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_BLOB: return "Blob";
        case SQLITE_NULL: return "Null";
        default: return "Text";
    }
}

}  // namespace

std::string normalize_filename(std::string_view text) {
    // 1. Every character that is not kept becomes '_' (a byte that is not UTF-8 too).
    std::string mapped;
    mapped.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        // U8_NEXT advances i past one character, or past an ill-formed sequence with c negative;
        // either way one '_' takes the place of a character that is not kept.
        U8_NEXT(s, i, length, c);
        // A kept character is copied as its original bytes.
        if (c >= 0 && keeps(c)) mapped.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        else mapped.push_back('_');
    }

    // 2. and 3. Runs of spaces (trimmed at the ends) and of underscores become one.
    std::string out;
    out.reserve(mapped.size());
    bool pending_space = false;
    for (const char c : mapped) {
        if (c == ' ') {
            // A space is only remembered, and only once output exists; a later non-space writes
            // it, so leading and trailing spaces vanish. Example: "  a//b  c " maps to "  a__b  c
            // " and ends as "a_b c".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        // Only adjacent underscores merge: "_ _" stays as it is, because a space separates them.
        if (c == '_' && !out.empty() && out.back() == '_') continue;
        out.push_back(c);
    }

    // "." and ".." would name the download folder itself or its parent; "_" is
    // what every other unusable name turns into, so it is used for them too.
    if (out == "." || out == "..") return "_";
    return out;
}

void FileMapping::ConnectionCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Result<std::shared_ptr<FileMapping>> FileMapping::create(const wvshell::PathResolver& paths) {
    auto dir = paths.app_data_dir();
    if (!dir) return fail(dir.error());
    return create_in(*dir);
}

Result<std::shared_ptr<FileMapping>> FileMapping::create_in(const std::filesystem::path& app_data_dir) {
    if (auto made = ensure_directory(app_data_dir); !made) return std::unexpected(made.error());
    const auto db_path = (app_data_dir / "file_mapping.db").string();

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(db_path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    // The handle is owned before rc is checked, so it is closed on failure too. Its message is
    // used when a handle exists, else the text of the code.
    Connection conn(raw);
    if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_extended_result_codes(conn.get(), 1);
    // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(conn.get(), 5000);

    auto create = prepare(conn.get(), kCreateSql);
    if (!create) return std::unexpected(create.error());
    if (auto done = run_to_end(conn.get(), create->get()); !done) return std::unexpected(done.error());
    // Finalises the schema statement before the connection moves into the new FileMapping.
    create->reset();
    return std::make_shared<FileMapping>(std::move(conn));
}

Result<void> FileMapping::add_mapping(std::string_view video_id, std::string_view normalized_filename,
                                      std::string_view original_filename, std::string_view file_path) const {
    // The time is formed before the lock is taken, and it lives until the step, since its bytes
    // are bound without copying.
    const std::string created_at = rfc3339_utc(std::chrono::system_clock::now());
    std::lock_guard lock(mutex_);
    sqlite3* db = conn_.get();
    auto stmt = prepare(db, kAddSql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(db, stmt->get(), {video_id, normalized_filename, original_filename, file_path, created_at});
        !bound)
        return bound;
    paths_.reset();  // the version counts other connections' changes only
    return run_to_end(db, stmt->get());
}

Result<std::optional<std::string>> FileMapping::get_file_path(std::string_view video_id) const {
    std::lock_guard lock(mutex_);
    sqlite3* db = conn_.get();
    auto stmt = prepare(db, kLookUpSql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(db, stmt->get(), {video_id}); !bound) return std::unexpected(bound.error());
    // Only the first row is read; the primary key allows no second.
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return std::optional<std::string>{};
    if (rc != SQLITE_ROW) return sqlite_error(db);
    const int type = sqlite3_column_type(stmt->get(), 0);
    // A path of any other type, or text that is not valid UTF-8, is an error rather than no row.
    if (type != SQLITE_TEXT)
        return fail(std::string("Invalid column type ") + column_type_name(type) + " at index: 0, name: file_path");
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    std::string path(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0)));
    if (!is_valid_utf8(path)) return fail("invalid UTF-8 in column file_path");
    return std::optional<std::string>(std::move(path));
}

Result<void> FileMapping::remove_mapping(std::string_view video_id) const {
    std::lock_guard lock(mutex_);
    sqlite3* db = conn_.get();
    auto stmt = prepare(db, kRemoveSql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(db, stmt->get(), {video_id}); !bound) return bound;
    paths_.reset();
    return run_to_end(db, stmt->get());
}

Result<bool> FileMapping::names_for_other_video(std::string_view file_path, std::string_view video_id) const {
    static constexpr const char* kOtherVideoSql =
        "SELECT 1 FROM file_mapping WHERE file_path = ?1 AND video_id <> ?2 LIMIT 1";
    std::lock_guard lock(mutex_);
    sqlite3* db = conn_.get();
    auto stmt = prepare(db, kOtherVideoSql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(db, stmt->get(), {file_path, video_id}); !bound) return std::unexpected(bound.error());
    const int rc = sqlite3_step(stmt->get());
    // LIMIT 1 stops at the first match; any row means another video names this path.
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_error(db);
}

Result<std::shared_ptr<const FileMapping::PathsById>> FileMapping::file_paths() const {
    std::lock_guard lock(mutex_);
    sqlite3* db = conn_.get();
    // data_version changes when another connection commits; this connection's own writes drop
    // paths_ instead.
    auto version = prepare(db, "PRAGMA data_version");
    if (!version) return std::unexpected(version.error());
    if (sqlite3_step(version->get()) != SQLITE_ROW) return sqlite_error(db);
    const std::int64_t now = sqlite3_column_int64(version->get(), 0);
    // With the same version and a reading on hand, the shared map is returned without touching the
    // table.
    if (paths_ && paths_version_ == now) return paths_;
    auto rows = prepare(db, "SELECT video_id, file_path FROM file_mapping");
    if (!rows) return std::unexpected(rows.error());
    auto paths = std::make_shared<PathsById>();
    int rc;
    while ((rc = sqlite3_step(rows->get())) == SQLITE_ROW) {
        // Rows with a NULL id, a non-text path or a path that is not valid UTF-8 are left out
        // rather than failing the reading.
        if (sqlite3_column_type(rows->get(), 0) == SQLITE_NULL || sqlite3_column_type(rows->get(), 1) != SQLITE_TEXT)
            continue;
        const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(rows->get(), 0));
        std::string id_text(id, static_cast<std::size_t>(sqlite3_column_bytes(rows->get(), 0)));
        const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(rows->get(), 1));
        std::string path_text(path, static_cast<std::size_t>(sqlite3_column_bytes(rows->get(), 1)));
        if (is_valid_utf8(path_text)) paths->emplace(std::move(id_text), std::move(path_text));
    }
    if (rc != SQLITE_DONE) return sqlite_error(db);
    // The reading is stored only after every row was stepped; a failed step leaves paths_ and its
    // version as they were.
    paths_ = std::move(paths);
    paths_version_ = now;
    return paths_;
}

}  // namespace trelvo_lib

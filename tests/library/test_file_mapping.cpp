// The SQLite file map, the time format of its rows, and file-name normalisation.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "library/downloads.hpp"
#include "library/file_mapping.hpp"

namespace trelvo_lib {
namespace {

namespace fs = std::filesystem;

// Each test gets a new directory made by mkdtemp under the system temp folder, so the database
// file that FileMapping creates there starts absent. TearDown deletes that directory again.
class FileMappingTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "trelvo-map-XXXXXX").string();
        // mkdtemp fills in the six X characters inside the buffer itself, so the string must be
        // writable and is read back afterwards as the real path. If it returns null, no directory
        // was made and the ASSERT ends SetUp.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // TearDown.
        fs::remove_all(dir_, ec);
    }

    // create_in returns either a shared FileMapping or an error with a message. A failure is
    // recorded without stopping the test, and nullptr is returned so the caller's
    // ASSERT_TRUE(open()) ends the test.
    std::shared_ptr<FileMapping> open() const {
        auto map = FileMapping::create_in(dir_);
        EXPECT_TRUE(map) << map.error().message;
        return map ? *map : nullptr;
    }

    // Looks at the database with a connection of its own, as another program would.
    std::vector<std::vector<std::string>> query(const std::string& sql) const {
        // Opens file_mapping.db with a second SQLite connection, separate from the one FileMapping
        // holds, and collects every result row as text.
        sqlite3* db = nullptr;
        sqlite3_open((dir_ / "file_mapping.db").c_str(), &db);
        std::vector<std::vector<std::string>> rows;
        sqlite3_exec(
            db, sql.c_str(),
            [](void* out, int n, char** values, char**) {
                auto& r = *static_cast<std::vector<std::vector<std::string>>*>(out);
                r.emplace_back();
                // SQL NULL becomes the marker "<null>" so it stays distinct from empty text.
                // Returning 0 lets sqlite3_exec go on to the next row.
                for (int i = 0; i < n; ++i) r.back().push_back(values[i] ? values[i] : "<null>");
                return 0;
            },
            &rows, nullptr);
        sqlite3_close(db);
        return rows;
    }

    fs::path dir_;
};

TEST_F(FileMappingTest, CreatesTheTableWithItsColumnsInOrder) {
    ASSERT_TRUE(open());
    const std::vector<std::vector<std::string>> expected = {
        {"0", "video_id", "TEXT", "0", "<null>", "1"},
        {"1", "normalized_filename", "TEXT", "1", "<null>", "0"},
        {"2", "original_filename", "TEXT", "1", "<null>", "0"},
        {"3", "file_path", "TEXT", "1", "<null>", "0"},
        {"4", "created_at", "TEXT", "1", "<null>", "0"},
    };
    EXPECT_EQ(query("PRAGMA table_info(file_mapping)"), expected);
    EXPECT_EQ(query("SELECT COUNT(*) FROM file_mapping")[0][0], "0");
}

TEST_F(FileMappingTest, AddLookUpReplaceAndRemove) {
    auto map = open();
    ASSERT_TRUE(map);
    // The result is two-layered: the outer layer is success or error, and the inner optional is
    // empty when no row has the id.
    auto none = map->get_file_path("v");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    ASSERT_TRUE(map->add_mapping("v", "Title_", "Title!.mp4", "/d/Chan/Title_.mp4"));
    auto first = map->get_file_path("v");
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "/d/Chan/Title_.mp4");

    // A second add for the same id replaces the row rather than adding one, as the single row in
    // the query below shows.
    ASSERT_TRUE(map->add_mapping("v", "Other", "Other.webm", "/d/Chan/Other.webm"));
    auto second = map->get_file_path("v");
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, "/d/Chan/Other.webm");
    const auto rows = query("SELECT video_id, normalized_filename, original_filename FROM file_mapping");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"v", "Other", "Other.webm"}}));

    // Removing an id that has no row counts as success.
    ASSERT_TRUE(map->remove_mapping("unknown"));
    ASSERT_TRUE(map->remove_mapping("v"));
    auto gone = map->get_file_path("v");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

TEST_F(FileMappingTest, TextsAreBoundNotSpliced) {
    auto map = open();
    ASSERT_TRUE(map);
    // If the id were pasted into the SQL text, its quote would end the literal and the rest would
    // run as statements. When the id is bound, it is stored and found unchanged.
    const std::string id = "x'); DROP TABLE file_mapping; --";
    // The path carries both single and double quotes, so neither kind of quoting in the SQL text
    // can be relied on.
    ASSERT_TRUE(map->add_mapping(id, std::string_view{}, "", "/p/it's \"quoted\""));
    auto path = map->get_file_path(id);
    ASSERT_TRUE(path && *path) << (path ? "none" : path.error().message);
    EXPECT_EQ(**path, "/p/it's \"quoted\"");
    // An empty view must reach the database as the empty text, not as NULL.
    EXPECT_EQ(query("SELECT original_filename IS NULL, normalized_filename FROM file_mapping")[0],
              (std::vector<std::string>{"0", ""}));
}

TEST_F(FileMappingTest, ReopeningKeepsRowsAndRowsCarryAnRfc3339Time) {
    {
        // The first mapping is released at the end of this block, before the second create_in
        // opens the same file.
        auto map = open();
        ASSERT_TRUE(map);
        ASSERT_TRUE(map->add_mapping("v", "n", "o", "/f"));
    }
    auto again = open();
    ASSERT_TRUE(again);
    auto path = again->get_file_path("v");
    ASSERT_TRUE(path && *path);
    EXPECT_EQ(**path, "/f");
    const auto created = query("SELECT created_at FROM file_mapping")[0][0];
    // Accepts no fraction or exactly 3, 6 or 9 fraction digits, and the offset must be written as
    // +00:00 rather than Z.
    EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << created;
}

TEST_F(FileMappingTest, FileThatIsNotADatabaseFailsToOpen) {
    // A 4096-byte file of one repeated character has no SQLite header, so opening it fails with
    // SQLite's own error text.
    std::ofstream(dir_ / "file_mapping.db") << std::string(4096, 'x');
    auto map = FileMapping::create_in(dir_);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().message, "file is not a database");
}

TEST_F(FileMappingTest, PathStoredAsAnotherTypeIsAnError) {
    ASSERT_TRUE(open());
    // A TEXT column turns numbers into text, but keeps a blob as it is.
    query("INSERT INTO file_mapping VALUES ('v', 'n', 'o', X'2F66', 't')");
    auto map = open();
    ASSERT_TRUE(map);
    auto path = map->get_file_path("v");
    ASSERT_FALSE(path);
    // The message names the stored type, the column's index within the query's result (0, since
    // only file_path is read) and the column's name.
    EXPECT_EQ(path.error().message, "Invalid column type Blob at index: 0, name: file_path");
}

TEST_F(FileMappingTest, ConcurrentCallsShareTheOneConnection) {
    auto map = open();
    ASSERT_TRUE(map);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // There are 16 threads with 10 ids each, so 160 rows are added. The odd i values 1, 3, 5, 7
    // and 9 remove 5 per thread, which leaves 16 × 5 = 80 rows.
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                if (!map->add_mapping(id, "n", "o", "/f/" + id)) ++failures;
                auto path = map->get_file_path(id);
                if (!path || !*path || **path != "/f/" + id) ++failures;
                if (i % 2 && !map->remove_mapping(id)) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(query("SELECT COUNT(*) FROM file_mapping")[0][0], "80");
}

TEST(Rfc3339, WritesTheFewestFractionDigitsThatShowTheTime) {
    using namespace std::chrono;
    // A leap day at the last second of the day is used as the base, so any wrong carry into the
    // date would show.
    const sys_days day = year{2024} / February / 29;
    const auto base = day + 23h + 59min + 59s;
    // The fraction is written in groups of three digits. 500 ms gives ".500", not ".5". 120 ms + 1
    // µs = 120001 µs needs six digits, and 1 ns needs all nine. A whole second gets no fraction at
    // all.
    const std::pair<system_clock::time_point, std::string> cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
        {base, "2024-02-29T23:59:59+00:00"},
        {base + 500ms, "2024-02-29T23:59:59.500+00:00"},
        {base + 123456us, "2024-02-29T23:59:59.123456+00:00"},
        {base + 1ns, "2024-02-29T23:59:59.000000001+00:00"},
        {base + 120ms + 1us, "2024-02-29T23:59:59.120001+00:00"},
    };
    for (const auto& [time, expected] : cases) EXPECT_EQ(rfc3339_utc(time), expected);
}

TEST(NormalizeFilename, MapsCollapsesAndTrims) {
    // ASCII letters, digits, '-', '_', '.' and the space are kept, and other punctuation becomes
    // '_'. Runs of '_' and runs of spaces each collapse to one, and only spaces are trimmed at the
    // ends, so "a\nb\r" keeps its trailing '_'. "a_ _b" stays as it is because its underscores are
    // not adjacent. "e" followed by U+0301 gives "e_", yet U+0915 U+093F is kept whole.
    const std::pair<std::string, std::string> cases[] = {
        {"Hello, World!", "Hello_ World_"},
        {"a/b:c?d&e#f%g", "a_b_c_d_e_f_g"},
        {"keep-these_. 123", "keep-these_. 123"},
        {"  x  ", "x"},
        {"a   b  c", "a b c"},
        {"a\tb", "a_b"},
        {"a \t b", "a _ b"},
        {"a\u00A0b", "a_b"},
        {"a\nb\r", "a_b_"},
        {"a__b", "a_b"},
        {"a_ _b", "a_ _b"},
        {"???", "_"},
        {"", ""},
        {"e\u0301", "e_"},
        {"\u00E9", "\u00E9"},
        {"\u0915\u093F", "\u0915\u093F"},
        {"\u216B \u00BD \u00B2", "\u216B \u00BD \u00B2"},
        {"\u0663\u0664 \u65E5\u672C\u8A9E \u0416", "\u0663\u0664 \u65E5\u672C\u8A9E \u0416"},
        {"emoji \U0001F600!", "emoji _"},
        {"...", "..."},
        {"bad \xFF byte", "bad _ byte"},
        {"MiXeD CaSe", "MiXeD CaSe"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(normalize_filename(input), expected);
    }
}

TEST(NormalizeFilename, NeverNamesTheFolderItselfOrItsParent) {
    // After trimming, these inputs would be "." or "..". The result must be neither, must not be
    // empty and must hold no '/', so it can never name the folder itself or its parent.
    for (const std::string input : {".", "..", " . ", " .. ", "  ..  "}) {
        SCOPED_TRACE(input);
        const auto name = normalize_filename(input);
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find('/'), std::string::npos);
    }
}

}  // namespace
}  // namespace trelvo_lib

// The video-list cache and the keyed hash that names its files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library/video_cache.hpp"

namespace trelvo_lib {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory with a cache created two levels below it, in folders
// that do not exist yet, so create_in must make the missing parents.
class VideoCacheTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // string passed through data() and then read back as the directory.
        std::string pattern = (fs::temp_directory_path() / "trelvo-cache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The cache is created before "nested" exists; a later test checks that the "video_cache"
        // folder was made inside "data".
        auto cache = VideoCache::create_in(dir_ / "nested" / "data");
        ASSERT_TRUE(cache) << cache.error().message;
        cache_ = *cache;
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // With `content` as the file of `key`, the list viewing it answers as the records
    // read from it do.
    void expect_answers_as_records(const std::string& key, const std::string& content) {
        // The temporary stream is flushed and closed at the end of this statement, so both reads
        // below see the whole content.
        std::ofstream(cache_->get_cache_path_for_channel(key)) << content;
        auto records = cache_->get_cached_videos(key);
        auto list = cache_->read_cached_list(key);
        // Success needs both layers: a result without error, and a list that exists, since a
        // missing file yields an empty optional.
        ASSERT_TRUE(records && *records) << records.error().message;
        ASSERT_TRUE(list && *list) << list.error().message;
        // The view is consumed by compact_json, so it is moved; both sides are reduced to compact
        // JSON so that only values, not layout, are compared.
        EXPECT_EQ(std::move(**list).compact_json(), to_compact_json(**records));
    }
    // ... or fails as they do.
    void expect_fails_as_records(const std::string& key, const std::string& content) {
        std::ofstream(cache_->get_cache_path_for_channel(key)) << content;
        auto records = cache_->get_cached_videos(key);
        auto list = cache_->read_cached_list(key);
        ASSERT_FALSE(records);
        ASSERT_FALSE(list);
        // Failing alone is not enough: the view must report the same parse message as the record
        // reader.
        EXPECT_EQ(list.error().message, records.error().message);
    }

    fs::path dir_;
    std::shared_ptr<VideoCache> cache_;
};

TEST(KeyedHash, MatchesSipHash13WithZeroKeysOverTextAndTerminator) {
    // Lengths 0, 3, 7 (text and terminator fill one block exactly) and 8 cover
    // the tail handling; reference values from an independent implementation.
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"abc", 17224545590736200989ULL},
        {"", 3476900567878811119ULL},
        {"abcdefg", 2492161047327640297ULL},
        {"abcdefgh", 6689927370435554326ULL},
        {"https://www.youtube.com/@example", 459561696713768459ULL},
        {"https://www.youtube.com/@example/", 17951065634972776725ULL},
        {"é日本", 18209860031723835391ULL},
    };
    // SCOPED_TRACE labels any failing comparison with the input text.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(keyed_hash(text), expected);
    }
    // Also pins the lowercase hexadecimal spelling of the hash of "abc".
    EXPECT_EQ(fmt::format("{:x}", keyed_hash("abc")), "ef09e0f4895a251d");
}

TEST_F(VideoCacheTest, NamesFilesByDecimalHashAndKeysAreExact) {
    EXPECT_TRUE(fs::is_directory(dir_ / "nested" / "data" / "video_cache"));
    // The file name is the hash of the key in decimal plus ".json", the same value the hash test
    // expects for "abc".
    EXPECT_EQ(cache_->get_cache_path_for_channel("abc"),
              dir_ / "nested" / "data" / "video_cache" / "17224545590736200989.json");
    // Keys are hashed byte for byte, so a trailing slash gives a different file.
    EXPECT_NE(cache_->get_cache_path_for_channel("https://www.youtube.com/@example"),
              cache_->get_cache_path_for_channel("https://www.youtube.com/@example/"));
}

TEST_F(VideoCacheTest, MissingListIsNoneAndAnEmptyListIsCachedAsSuch) {
    EXPECT_FALSE(cache_->is_cached("k"));
    // A key with no file is a success holding no list, not an error.
    auto missing = cache_->get_cached_videos("k");
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(*missing);

    // An empty vector still writes a file, exactly "[]", and then counts as cached.
    ASSERT_TRUE(cache_->cache_videos("k", {}));
    EXPECT_TRUE(cache_->is_cached("k"));
    std::ifstream in(cache_->get_cache_path_for_channel("k"));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), "[]");
    auto empty = cache_->get_cached_videos("k");
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->empty());
}

TEST_F(VideoCacheTest, ReplacesTheWholeListAndKeepsItsOrder) {
    // Empty braces leave the optional members of the second video value-initialised, checking that
    // absent values survive the round trip.
    const std::vector<Video> first = {{"1", "One", "l1", "d", "2024-01-01", "t1"}, {"2", "Two", "l2", {}, {}, {}}};
    const std::vector<Video> second = {{"3", "Three – ü", "l3", {}, {}, {}}};
    ASSERT_TRUE(cache_->cache_videos("k", first));
    auto read = cache_->get_cached_videos("k");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, first);
    // The second write replaces the first list rather than merging, and order is kept.
    ASSERT_TRUE(cache_->cache_videos("k", second));
    read = cache_->get_cached_videos("k");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, second);
}

TEST_F(VideoCacheTest, OldFilesCountAndDamagedFilesAreErrors) {
    ASSERT_TRUE(cache_->cache_videos("old", {}));
    // The modification time is set to the file clock's epoch; the file still counts as cached, so
    // age never expires an entry.
    fs::last_write_time(cache_->get_cache_path_for_channel("old"), fs::file_time_type{});
    EXPECT_TRUE(cache_->is_cached("old"));

    // A zero-byte file exists, so it is read and fails as a parse error instead of counting as
    // missing.
    std::ofstream(cache_->get_cache_path_for_channel("empty")).close();
    auto empty = cache_->get_cached_videos("empty");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "EOF while parsing a value at line 1 column 0");

    std::ofstream(cache_->get_cache_path_for_channel("wrong")) << R"([{"id":"v","title":"t"}])";
    auto wrong = cache_->get_cached_videos("wrong");
    ASSERT_FALSE(wrong);
    // The parser's message names the absent field and the position where the object closed.
    EXPECT_EQ(wrong.error().message, "missing field `link` at line 1 column 23");
}

TEST_F(VideoCacheTest, ListViewingItsFileAnswersAsTheRecordsRead) {
    // The cache-first commands answer from views into the file; whatever the file
    // holds, that answer must be the one the records read from it would give.
    const std::vector<Video> written = {
        {"1", "A \"quoted\"\ntitle \\ – ü", "l1", "line\nbreak", "2024-01-01", "t1"}, {"2", "", "l2", {}, {}, {}}};
    ASSERT_TRUE(cache_->cache_videos("written", written));
    const std::pair<const char*, std::string> files[] = {
        {"empty list", "[]"},
        {"unknown members, any order", R"([{"x":[1,{"y":"}"}],"link":"l","title":"t","id":"i","pub_date":null}])"},
        {"escapes to unescape", R"([{"id":"\u00e9\/\t","title":"\ud83d\ude00 \"q\"","link":"\\","description":"a\nb"}])"},
        {"array form", R"([["i","t","l",null,"p","th"]])"},
    };
    // Each description doubles as the cache key, so every content gets its own file.
    for (const auto& [what, content] : files) std::ofstream(cache_->get_cache_path_for_channel(what)) << content;

    // The list the cache wrote itself is checked along with the hand-made files.
    std::vector<std::string> keys = {"written"};
    for (const auto& [what, content] : files) keys.emplace_back(what);
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        auto records = cache_->get_cached_videos(key);
        ASSERT_TRUE(records && *records) << records.error().message;
        auto list = cache_->read_cached_list(key);
        ASSERT_TRUE(list && *list) << list.error().message;
        EXPECT_EQ(std::move(**list).compact_json(), to_compact_json(**records));
    }

    auto missing = cache_->read_cached_list("missing");
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(*missing);
}

// A file the cache wrote is answered from its values as they stand, without reading
// its texts; the same file with one change the writer never makes must be answered
// as the records read from it say, or fail as they do.
TEST_F(VideoCacheTest, WrittenFileAnswersAsTheRecordsReadAndAnyOtherFormIsReadInFull) {
    // The texts hold quotes, backslashes, control bytes, non-ASCII and empty strings, so the
    // writer's escaping is exercised.
    const std::vector<Video> videos = {
        {"a", "Quote \" and \\ backslash\nline \x01\x1f\x7f", "https://x/watch?v=a", "", "2024-01-01", "t/a"},
        {"b", "日本語 – é 😀", "l", {}, {}, {}},
        {"c", "", "", "tab\there", {}, "th"},
    };
    ASSERT_TRUE(cache_->cache_videos("written", videos));
    std::ifstream in(cache_->get_cache_path_for_channel("written"));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string written = bytes.str();
    // The writer's text with `from` (which must be in it) put as `to`.
    const auto changed = [&](std::string_view from, std::string_view to) {
        std::string text = written;
        // A missing `from` is recorded as a failure, and the text is returned unchanged.
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // Each variant uses a form the writer never produces, so the view cannot answer from its
    // values as written and must read the file in full, giving what the records give.
    const std::pair<const char*, std::string> answered[] = {
        {"as written", written},
        {"an escape the writer does not make", changed("\"t/a\"", "\"t\\/a\"")},
        {"a character escaped that the writer leaves", changed("\"l\"", "\"\\u00e9\\ud83d\\ude00\"")},
        {"a control character in the long form", changed("tab\\there", "tab\\u0009here")},
        {"hex digits in upper case", changed("\\u001f", "\\u001F")},
        {"keys in another order",
         changed("\"id\": \"b\",\n    \"title\": \"日本語 – é 😀\"", "\"title\": \"日本語 – é 😀\",\n    \"id\": \"b\"")},
        {"an unknown key", changed("\"id\": \"c\",", "\"id\": \"c\",\n    \"views\": 3,")},
        {"another layout", changed("[\n  {", "[{")},
        {"a line break at the end", written + "\n"},
    };
    for (const auto& [what, content] : answered) {
        SCOPED_TRACE(what);
        expect_answers_as_records(what, content);
    }
    // Each of these must be refused by both readers, with the same message.
    const std::pair<const char*, std::string> refused[] = {
        {"a required text null", changed("\"link\": \"l\"", "\"link\": null")},
        {"bytes that are not UTF-8", changed("日本語", "\xe6\x97")},
        {"a raw control character", changed("\\u0001", "\x01")},
        {"a field left out", changed("    \"link\": \"\",\n", "")},
        {"cut short", written.substr(0, written.size() - 1)},
    };
    for (const auto& [what, content] : refused) {
        SCOPED_TRACE(what);
        expect_fails_as_records(what, content);
    }
}

TEST_F(VideoCacheTest, ListViewingItsFileFailsAsTheRecordsDo) {
    const std::pair<const char*, std::string> files[] = {
        {"zero bytes", ""},
        {"missing field", R"([{"id":"v","title":"t"}])"},
        {"cut short", R"([{"id":"v","title":"t","link":"l"})"},
        {"trailing text", "[] x"},
        {"not UTF-8", "[{\"id\":\"\xff\"}]"},
    };
    for (const auto& [what, content] : files) {
        SCOPED_TRACE(what);
        expect_fails_as_records(what, content);
    }
}

}  // namespace
}  // namespace trelvo_lib

// The records' JSON form: what the reader accepts, what it reports and where, and
// the exact bytes the writers produce.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "library/downloads.hpp"
#include "json/json_record.hpp"
#include "library/models.hpp"
#include "library/queue.hpp"
#include "library/settings.hpp"

namespace trelvo_lib {
namespace {

// The "<parsed>" marker makes a case that unexpectedly parses show up as a mismatch with the
// expected message.
template <class T>
std::string error_of(std::string_view text) {
    auto parsed = parse_json<T>(text);
    return parsed ? "<parsed>" : parsed.error().message;
}

using Channels = std::vector<Channel>;
using Playlists = std::vector<Playlist>;
using Queue = std::vector<QueueItem>;

// A queue entry up to and including its "status" member, for the status cases.
constexpr std::string_view kItemHead =
    R"([{"video_id":"v","video_url":"u","video_title":"t","channel_id":"c","channel_name":"n",)";

// Each case pairs an input with its exact message. The line is one-based, and the column counts
// the bytes read so far on that line, so it is 0 when nothing there has been read yet. For
// example, playlist_head is 47 bytes, so the "-1" ends at column 49 and "4294967296" at 57.
// kItemHead is 87 bytes, and `"status":` brings the value to byte 97, so `"queued"` ends at 104.
TEST(RecordReader, ReportsEachKindOfFaultWithItsWordsAndPosition) {
    struct Case {
        const char* what;
        std::string (*parse)(std::string_view);
        std::string input;
        std::string expected;
    };
    const std::string playlist_head = R"([{"id":"p","title":"t","url":"u","video_count":)";
    const Case cases[] = {
        {"missing field", error_of<Channels>, R"([{"id":"a","url":"u"}])",
         "missing field `title` at line 1 column 21"},
        {"missing field in a map value", error_of<DownloadMap>, R"({"v":{"video_id":"v"}})",
         "missing field `channel_id` at line 1 column 21"},
        {"missing progress", error_of<Queue>, std::string(kItemHead) + R"("status":"Queued"}])",
         "missing field `progress` at line 1 column 105"},
        {"duplicate field", error_of<Channels>, R"([{"id":"a","id":"b"}])",
         "duplicate field `id` at line 1 column 15"},
        {"number for text", error_of<Channel>, "{\n  \"id\": \"a\",\n  \"title\": 5\n}",
         "invalid type: integer `5`, expected a string at line 3 column 12"},
        {"null for text", error_of<Channels>, R"([{"id":null}])",
         "invalid type: null, expected a string at line 1 column 11"},
        {"null for the quality flag", error_of<Settings>, R"({"enable_quality_selection": null})",
         "invalid type: null, expected a boolean at line 1 column 33"},
        {"string for a record", error_of<Channels>, R"(["x"])",
         "invalid type: string \"x\", expected struct Channel at line 1 column 4"},
        {"quote in a reported string", error_of<Channels>, R"(["a\"b"])",
         "invalid type: string \"a\\\"b\", expected struct Channel at line 1 column 7"},
        {"map for a list", error_of<Queue>, R"({"a":1})",
         "invalid type: map, expected a sequence at line 1 column 0"},
        {"list for a map", error_of<DownloadMap>, "[]",
         "invalid type: sequence, expected a map at line 1 column 0"},
        {"negative count", error_of<Playlists>, playlist_head + "-1}]",
         "invalid value: integer `-1`, expected u32 at line 1 column 49"},
        {"count above u32", error_of<Playlists>, playlist_head + "4294967296}]",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 57"},
        {"fractional count", error_of<Playlists>, playlist_head + "1.5}]",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 50"},
        {"whole float count", error_of<Playlists>, playlist_head + "2e0}]",
         "invalid type: floating point `2.0`, expected u32 at line 1 column 50"},
        {"string count", error_of<Playlists>, playlist_head + "\"3\"}]",
         "invalid type: string \"3\", expected u32 at line 1 column 50"},
        {"count out of double range", error_of<Playlists>, playlist_head + "1e400}]",
         "number out of range at line 1 column 52"},
        {"lower-case status", error_of<Queue>, std::string(kItemHead) + R"("status":"queued","progress":"p"}])",
         "unknown variant `queued`, expected one of `Queued`, `Downloading`, `Completed`, `Failed` at line 1 column 104"},
        {"unknown status in object form", error_of<Queue>,
         std::string(kItemHead) + R"("status":{"Paused":null},"progress":"p"}])",
         "unknown variant `Paused`, expected one of `Queued`, `Downloading`, `Completed`, `Failed` at line 1 column 105"},
        {"status object with a value", error_of<Queue>,
         std::string(kItemHead) + R"("status":{"Queued":1},"progress":"p"}])",
         "invalid type: integer `1`, expected unit at line 1 column 107"},
        {"number for a status", error_of<Queue>, std::string(kItemHead) + R"("status":5,"progress":"p"}])",
         "invalid type: integer `5`, expected enum QueueItemStatus at line 1 column 97"},
        {"short array form", error_of<Channels>, R"([["id","title","url"]])",
         "invalid length 3, expected struct Channel with 5 elements at line 1 column 21"},
        {"empty settings array", error_of<Settings>, "[]",
         "invalid length 0, expected struct Settings with 2 elements at line 1 column 2"},
        {"long array form", error_of<Settings>, "[null,true,1]", "trailing characters at line 1 column 12"},
        {"empty text", error_of<Channels>, "", "EOF while parsing a value at line 1 column 0"},
        {"blank text", error_of<Channels>, " \n ", "EOF while parsing a value at line 2 column 1"},
        {"cut short", error_of<Channels>, R"([{"id":"a")", "EOF while parsing an object at line 1 column 10"},
        {"cut in a string", error_of<Channels>, R"([{"id":"a)", "EOF while parsing a string at line 1 column 9"},
        {"trailing text", error_of<Channels>, "[]\nx", "trailing characters at line 2 column 1"},
        {"not JSON", error_of<Channels>, "x", "expected value at line 1 column 1"},
        {"trailing comma", error_of<Channels>, R"([{"id":"a","title":"b","url":"c"},])",
         "trailing comma at line 1 column 35"},
        {"missing comma", error_of<Channels>, R"([{"id":"a" "title":"b"}])",
         "expected `,` or `}` at line 1 column 12"},
        {"missing colon", error_of<Channels>, R"([{"id" "a"}])", "expected `:` at line 1 column 8"},
        {"bad escape", error_of<Channels>, R"([{"id":"\q"}])", "invalid escape at line 1 column 10"},
        {"lone surrogate", error_of<Channels>, R"([{"id":"\ud800"}])",
         "lone leading surrogate in hex escape at line 1 column 15"},
        {"raw line break in a string", error_of<Channels>, "[{\"id\":\"a\nb\"}]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"invalid UTF-8 in a string", error_of<Channels>, "[{\"id\":\"\xff\"}]",
         "invalid unicode code point at line 1 column 9"},
        {"leading zero", error_of<Playlists>, playlist_head + "01}]", "invalid number at line 1 column 49"},
        {"bad literal in a skipped value", error_of<Channels>, R"([{"x":nul}])", "expected ident at line 1 column 10"},
    };
    // SCOPED_TRACE labels every failure with the case's description.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.parse(c.input), c.expected);
    }
}

TEST(RecordReader, OptionalFieldsAbsentOrNullReadAsNoneAndAreWrittenAsNull) {
    // Leaving the optional fields out and writing them as null must read alike.
    auto absent = parse_channels(R"([{"id":"a","title":"t","url":"u"}])");
    auto null = parse_channels(R"([{"id":"a","title":"t","url":"u","description":null,"image":null}])");
    ASSERT_TRUE(absent && null);
    EXPECT_EQ(*absent, *null);
    EXPECT_FALSE((*absent)[0].description);
    // The writer always emits every field, with null for none.
    EXPECT_EQ(to_compact_json(*absent),
              R"([{"id":"a","title":"t","url":"u","description":null,"image":null}])");
}

TEST(RecordReader, SkipsUnknownMembersWhateverTheirShape) {
    // Brackets inside strings, nesting, numbers of every form and a repeated
    // unknown key must all be stepped over without disturbing the known fields.
    const std::string text = R"([{"x":{"y":[1,{"z":"]}"}],"w":[[],{}]},"title":"t","n":-1.5e+3,)"
                             R"("id":"a","x":true,"url":"u","e":"\"\\","z":0}])";
    // "x" appears twice without a duplicate-field error, unlike the repeated "id" in the fault
    // table, because it is not a known field.
    auto channels = parse_channels(text);
    ASSERT_TRUE(channels) << channels.error().message;
    ASSERT_EQ(channels->size(), 1u);
    EXPECT_EQ((*channels)[0], (Channel{"a", "t", "u", std::nullopt, std::nullopt}));
}

// The reader must step over an unknown value nested 100000 brackets deep and still read the known
// fields.
TEST(RecordReader, SkipsDeeplyNestedUnknownValueWithoutRecursion) {
    const std::size_t depth = 100000;
    std::string text = R"([{"id":"a","title":"t","url":"u","deep":)";
    text += std::string(depth, '[') + std::string(depth, ']') + "}]";
    auto channels = parse_channels(text);
    ASSERT_TRUE(channels) << channels.error().message;
    EXPECT_EQ((*channels)[0].id, "a");
}

TEST(RecordReader, ReadsArrayFormsOfRecords) {
    // An array form lists the fields by position in their declared order, with null for an
    // optional that is absent.
    auto channels = parse_channels(R"([["a","t","u",null,"img"]])");
    ASSERT_TRUE(channels) << channels.error().message;
    EXPECT_EQ((*channels)[0], (Channel{"a", "t", "u", std::nullopt, "img"}));

    // A playlist array has six elements, with the count last.
    auto playlists = parse_playlists(R"([["p","t","u","d",null,7]])");
    ASSERT_TRUE(playlists) << playlists.error().message;
    EXPECT_EQ((*playlists)[0].video_count, 7u);

    // The quality flag may be left off the end of a settings array.
    auto short_settings = parse_settings(R"(["/d"])");
    // One element is enough for settings, yet the empty array fails, so download_directory cannot
    // be left off.
    ASSERT_TRUE(short_settings) << short_settings.error().message;
    EXPECT_EQ(*short_settings, (Settings{"/d", false}));
    auto full_settings = parse_settings(R"([null, true])");
    ASSERT_TRUE(full_settings) << full_settings.error().message;
    EXPECT_EQ(*full_settings, (Settings{std::nullopt, true}));

    // A queue item array has nine elements, with the status given by its name.
    auto queue = parse_queue_items(R"([["v","u","t","c","n","Failed","p","boom",null]])");
    ASSERT_TRUE(queue) << queue.error().message;
    EXPECT_EQ((*queue)[0].status, QueueItemStatus::Failed);
    EXPECT_EQ((*queue)[0].error, "boom");
}

TEST(RecordReader, SettingsDefaultsAndQualityFlag) {
    // An empty object reads as the defaults: no directory and the flag off.
    auto empty = parse_settings("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Settings{});
    // Members can appear in any order.
    auto set = parse_settings(R"({"enable_quality_selection": true, "download_directory": "/x"})");
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, (Settings{"/x", true}));
}

// A status reads from its name or from an object whose single key is the name and whose value is
// null. Whitespace inside the object is allowed.
TEST(RecordReader, ReadsStatusFromNameOrUnitObject) {
    const std::pair<std::string, QueueItemStatus> cases[] = {
        {R"("Queued")", QueueItemStatus::Queued},
        {R"("Downloading")", QueueItemStatus::Downloading},
        {R"({"Completed":null})", QueueItemStatus::Completed},
        {R"({ "Failed" : null })", QueueItemStatus::Failed},
    };
    for (const auto& [status, expected] : cases) {
        SCOPED_TRACE(status);
        auto queue = parse_queue_items(std::string(kItemHead) + R"("status":)" + status + R"(,"progress":"p"}])");
        ASSERT_TRUE(queue) << queue.error().message;
        EXPECT_EQ((*queue)[0].status, expected);
        EXPECT_EQ((*queue)[0].progress, "p");
    }
}

// Both ends of the u32 range are read.
TEST(RecordReader, VideoCountCoversTheWholeU32Range) {
    auto playlists = parse_playlists(R"([{"id":"p","title":"t","url":"u","video_count":4294967295},)"
                                     R"({"id":"q","title":"t","url":"u","video_count":0}])");
    ASSERT_TRUE(playlists) << playlists.error().message;
    EXPECT_EQ((*playlists)[0].video_count, 4294967295u);
    EXPECT_EQ((*playlists)[1].video_count, 0u);
}

TEST(RecordReader, DecodesEveryStringEscape) {
    // Every escape is decoded, and the surrogate pair becomes one four-byte sequence. Raw UTF-8 in
    // the link passes through unchanged.
    auto videos = parse_videos(
        R"([{"id":"\"\\\/\b\f\n\r\t","title":"caf\u00e9 \u65e5 \ud83d\ude00","link":"plain é 日本"}])");
    ASSERT_TRUE(videos) << videos.error().message;
    EXPECT_EQ((*videos)[0].id, "\"\\/\b\f\n\r\t");
    EXPECT_EQ((*videos)[0].title, "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80");
    EXPECT_EQ((*videos)[0].link, "plain é 日本");
}

TEST(RecordReader, LaterMemberWinsInTheDownloadsMap) {
    // In the downloads map a repeated key is not an error: the later value replaces the earlier
    // one.
    auto downloads = parse_downloads(R"({"v":{"video_id":"v","channel_id":"c","file_path":"/old","downloaded_at":"t"},)"
                                     R"("v":{"video_id":"v","channel_id":"c","file_path":"/new","downloaded_at":"t"}})");
    ASSERT_TRUE(downloads) << downloads.error().message;
    ASSERT_EQ(downloads->size(), 1u);
    EXPECT_EQ(downloads->at("v").file_path, "/new");
}

TEST(RecordReader, ValidatesUtf8) {
    // The invalid cases are an overlong form, an encoded surrogate, a value above the top code
    // point, a cut sequence and a lone continuation byte. The eight ASCII bytes before the cut
    // sequence check that a truncation after a run of plain bytes is still caught.
    const std::pair<std::string, bool> cases[] = {
        {"plain ascii text", true},
        {"\xE2\x82\xAC and \xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"abcdefgh\xE2\x82", false},  // cut short after an ASCII run
        {"\x80", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(is_valid_utf8(text), valid);
    }
}

// The pretty layout uses a two-space indent, `": "` after keys and no final newline. Empty
// containers are written as "[]" and "{}".
TEST(RecordWriter, PrettyLayoutIsExact) {
    EXPECT_EQ(to_pretty_json(std::vector<Channel>{}), "[]");
    EXPECT_EQ(to_pretty_json(DownloadMap{}), "{}");
    EXPECT_EQ(to_pretty_json(std::vector<Channel>{{"a", "t", "u", "d", std::nullopt}}),
              "[\n"
              "  {\n"
              "    \"id\": \"a\",\n"
              "    \"title\": \"t\",\n"
              "    \"url\": \"u\",\n"
              "    \"description\": \"d\",\n"
              "    \"image\": null\n"
              "  }\n"
              "]");
    // The default settings write a null directory and a false flag.
    EXPECT_EQ(to_pretty_json(Settings{}),
              "{\n  \"download_directory\": null,\n  \"enable_quality_selection\": false\n}");
    EXPECT_EQ(to_pretty_json(DownloadMap{{"v", {"v", "adhoc", "/f", "2024-01-01T00:00:00+00:00"}}}),
              "{\n"
              "  \"v\": {\n"
              "    \"video_id\": \"v\",\n"
              "    \"channel_id\": \"adhoc\",\n"
              "    \"file_path\": \"/f\",\n"
              "    \"downloaded_at\": \"2024-01-01T00:00:00+00:00\"\n"
              "  }\n"
              "}");
}

TEST(RecordWriter, CompactFormKeepsFieldOrder) {
    // The compact form has no whitespace, fields appear in their declared order, and an absent
    // optional is written as null.
    EXPECT_EQ(to_compact_json(Playlist{"p", "t", "u", std::nullopt, "th", 3}),
              R"({"id":"p","title":"t","url":"u","description":null,"thumbnail":"th","video_count":3})");
    EXPECT_EQ(to_compact_json(Video{"v", "t", "l", std::nullopt, "2024", std::nullopt}),
              R"({"id":"v","title":"t","link":"l","description":null,"pub_date":"2024","thumbnail":null})");
    // The QueueItem fields, in order, are the ids, url and names, then status, progress, error and
    // format_id.
    QueueItem item{"v", "u", "t", "c", "n", QueueItemStatus::Downloading, "50%", std::nullopt, "137+140"};
    EXPECT_EQ(to_compact_json(item),
              R"({"video_id":"v","video_url":"u","video_title":"t","channel_id":"c","channel_name":"n",)"
              R"("status":"Downloading","progress":"50%","error":null,"format_id":"137+140"})");
}

TEST(RecordWriter, EscapesOnlyWhatJsonRequiresAndSurvivesBadUtf8) {
    const Channel channel{"a\"b\\c\n\x01", "日本 é", "u", std::nullopt, std::nullopt};
    const auto compact = to_compact_json(channel);
    EXPECT_NE(compact.find(R"("id":"a\"b\\c\n\u0001")"), std::string::npos) << compact;
    // Characters beyond ASCII are written as raw UTF-8, not escaped.
    EXPECT_NE(compact.find(R"("title":"日本 é")"), std::string::npos) << compact;

    // Text from outside that is not UTF-8 must not stop a store from writing.
    const Channel broken{"a", "bad \xff byte", "u", std::nullopt, std::nullopt};
    const auto written = to_pretty_json(std::vector<Channel>{broken});
    // The invalid byte is written as the replacement character's encoding, so the output is valid
    // UTF-8 and parses back.
    EXPECT_NE(written.find("bad \xEF\xBF\xBD byte"), std::string::npos) << written;
    EXPECT_TRUE(parse_channels(written));
}

// A file as written is changed by copying its bytes, which holds only while each
// string there is exactly what the writer makes of its text.
TEST(RecordWriter, KnowsTheStringsItWouldWriteAsTheyStand) {
    // What the writer makes of these, at every offset of a 16-byte block.
    const std::string texts[] = {"", "plain", "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é 日本 \xF0\x9F\x98\x80",
                                 std::string(40, 'x') + "\"" + std::string(17, 'y')};
    // Each text is written once at each padding from 0 to 16, which puts the string at every
    // offset of a 16-byte block. The 40-byte run puts the quote across a block boundary.
    for (const auto& text : texts) {
        for (std::size_t pad = 0; pad < 17; ++pad) {
            JsonOut out(false);
            out.text(text);
            const std::string written = std::move(out).take();
            // The ", 1]" after the string means written_string_end has to stop at the string's
            // closing quote and not at the end of the text.
            const std::string doc = std::string(pad, ' ') + written + ", 1]";
            // For a string the writer would make, the result is the index just past its closing
            // quote.
            EXPECT_EQ(written_string_end(doc, pad), pad + written.size()) << written << " at " << pad;
        }
    }
    // What a reader takes but the writer never makes, and what no reader takes.
    const std::string others[] = {
        R"("\/")", R"("\u0041")", R"("\u000a")", R"("\u001F")", R"("\u00e9")", R"("\ud83d\ude00")",
        "\"a\tb\"", "\"raw\nline\"", R"("cut short)", R"("\x")", R"("ends in \)", "plain", "",
        "\"" + std::string(20, 'z') + "\x01" + "\"",
    };
    for (const auto& other : others) EXPECT_EQ(written_string_end(other, 0), std::string_view::npos) << other;
}

TEST(RecordWriter, DirectWriterMatchesTheDomDumpByteForByte) {
    // Files are written without a DOM for speed; the DOM form (to_json) serves
    // command results. Both must give the same bytes, invalid UTF-8 included.
    const std::string tricky = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é 日本 \xF0\x9F\x98\x80"
                               " bad:\xff|\xE0\x80|\xE2\x82" "A|\xED\xA0\x80|\xF4\x90|\xC3";
    const std::vector<Channel> channels = {{tricky, "t", "u", tricky, std::nullopt}, {"b", "", "", {}, "i"}};
    const std::vector<Video> videos = {{"v", tricky, "l", {}, "p", tricky}};
    const std::vector<Playlist> playlists = {{"p", "t", "u", {}, {}, 0u}, {"q", tricky, "u", "d", "t", 4294967295u}};
    const std::vector<QueueItem> queue = {
        {"v", "u", tricky, "c", "n", QueueItemStatus::Completed, "Completed", tricky, "f"}};
    const DownloadMap downloads = {{"a", {"a", "c", tricky, "t"}}, {tricky, {tricky, "c", "f", "t"}}};
    const Settings settings{tricky, true};

    auto same = [](const auto& value) {
        // ordered_json keeps members in insertion order, which the byte comparison with the direct
        // writer needs.
        const nlohmann::ordered_json dom(value);
        EXPECT_EQ(to_pretty_json(value), pretty_json(dom));
        EXPECT_EQ(to_compact_json(value), compact_json(dom));
    };
    same(channels);
    same(videos);
    same(playlists);
    same(queue);
    same(downloads);
    same(settings);
    // Empty containers are compared too, since both writers have to produce the same empty forms.
    same(std::vector<QueueItem>{});
    same(DownloadMap{});
}

TEST(RecordWriter, SpecialCharactersRoundTripAtEveryOffsetOfAWord) {
    // Strings are scanned eight bytes at a time; a character that needs care must
    // be found wherever it falls in a word and however short the string is.
    const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x7f", "\xC3\xA9", "\xE2\x80\x93",
                                    "\xF0\x9F\x98\x80"};
    for (const auto& special : specials) {
        // Each special is put at every position of strings of 0 to 20 filler bytes. That is 231
        // placements per special and 1848 in all, spanning up to three eight-byte words.
        for (std::size_t length = 0; length <= 20; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text(length, 'a');
                text.insert(at, special);
                SCOPED_TRACE(testing::PrintToString(text));
                const std::vector<Channel> channels = {{text, "t", "u", text, std::nullopt}};
                const auto written = to_compact_json(channels);
                // ASSERT stops the test at the first mismatch instead of reporting up to 1848 of
                // them.
                ASSERT_EQ(written, compact_json(nlohmann::ordered_json(channels)));
                auto back = parse_channels(written);
                ASSERT_TRUE(back) << back.error().message;
                ASSERT_EQ(*back, channels);
            }
        }
    }
}

TEST(RecordWriter, EveryRecordRoundTripsThroughBothForms) {
    // Each record is read and written through one field table; a field the table
    // read into the wrong member, or wrote under the wrong key, shows here.
    const std::string tricky = "A \"quoted\"\ntitle \\ – ü\t日本";
    const std::vector<Channel> channels = {{"c", tricky, "u", tricky, "img"}, {tricky, "t", "", {}, {}}};
    const std::vector<Video> videos = {{"v", tricky, "l", tricky, "2024", "th"}, {"w", "", tricky, {}, {}, {}}};
    const std::vector<Playlist> playlists = {{"p", tricky, "u", "d", "th", 4294967295u}, {"q", "", "", {}, {}, {}}};
    const std::vector<QueueItem> queue = {
        {"v1", "https://x/watch?v=1", tricky, "c", "Ch", QueueItemStatus::Failed, "Failed", tricky, std::nullopt},
        {"v2", "u", "t", "adhoc", "Ad-hoc downloads", QueueItemStatus::Queued, "Queued", std::nullopt, "best"},
        {"v3", "u", "t", "c", tricky, QueueItemStatus::Downloading, tricky, {}, {}},
        {"v4", "u", "t", "c", "n", QueueItemStatus::Completed, "Completed", {}, {}},
    };
    const DownloadMap downloads = {{"a", {"a", "adhoc", tricky, "2024-01-01T00:00:00+00:00"}},
                                   {tricky, {tricky, "c", "/f", "t"}}};
    // The settings cover a non-ASCII directory with the flag on, no directory, and the tricky
    // text.
    const Settings settings[] = {{"/home/ü/Videos", true}, {std::nullopt, false}, {tricky, false}};

    auto round_trip = [](const auto& value, auto parse) {
        // Both the pretty and the compact text must parse back equal to the value.
        for (const auto& text : {to_pretty_json(value), to_compact_json(value)}) {
            SCOPED_TRACE(text);
            auto back = parse(text);
            ASSERT_TRUE(back) << back.error().message;
            EXPECT_EQ(*back, value);
        }
    };
    round_trip(channels, parse_channels);
    round_trip(videos, parse_videos);
    round_trip(playlists, parse_playlists);
    round_trip(queue, parse_queue_items);
    round_trip(downloads, parse_downloads);
    // Settings are checked one value at a time, because each is a single record and not a list.
    for (const auto& s : settings) round_trip(s, parse_settings);
}

}  // namespace
}  // namespace trelvo_lib

// Channel and playlist identification, listings and channel pages: the pure rules
// from tables, the page requests against a loopback server, and the whole fetch with
// the scripted yt-dlp stand-in.
#include "host_client.hpp"
#include "loopback_server.hpp"
#include "youtube/rss_handler.hpp"
#include "test_ytdlp_support.hpp"

#include <gtest/gtest.h>

namespace trelvo_lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::FakeYtDlp;
using trelvo_test::LoopbackServer;
using trelvo_test::Reply;
using trelvo_test::run_sync;

// A 24-character channel ID; the tables below slice it out of channel addresses and expect it back
// whole.
const std::string kId = "UCaaaaaaaaaaaaaaaaaaaaaa";
// The same ID with its two-letter prefix switched to the uploads-playlist form; the channel rules
// turn it back into kId, so the prefix swap is the only difference between the two.
const std::string kUploads = "UUaaaaaaaaaaaaaaaaaaaaaa";

struct IdCase {
    std::string input;
    // A non-empty value is the exact ID the extraction must return.
    std::string expected;  // empty: the call fails with the message and the input
};

class ChannelIdRules : public ::testing::TestWithParam<IdCase> {};

TEST_P(ChannelIdRules, Extract) {
    const auto& c = GetParam();
    auto result = rss_handler::extract_channel_id(c.input);
    if (c.expected.empty()) {
        // The streamed message is evaluated only when the assertion fails, which is exactly when
        // result holds a value, so dereferencing it there is sound.
        ASSERT_FALSE(result.has_value()) << *result;
        EXPECT_EQ(result.error().message, "Could not extract channel ID from URL: " + c.input);
    } else {
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, c.expected);
    }
}

// Rules shown by the rows: a /channel/ path yields its next 24 characters; a handle runs up to the
// next slash or query mark, so percent escapes and '#' stay; /user/ names come back under the c/
// form; a bare ID must be exactly 24 characters with no spaces; an uploads playlist maps to its
// channel, but other playlists fail; and a bare handle or a short-link host fails.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelIdRules,
    ::testing::Values(
        IdCase{"https://www.youtube.com/channel/" + kId, kId},
        IdCase{"https://www.youtube.com/channel/" + kId + "extra/videos", kId},  // first 24 characters
        IdCase{"https://m.youtube.com/channel/" + kId, kId},                     // any host ending in the domain
        IdCase{"youtube.com/channel/" + kId, kId},
        IdCase{"https://www.youtube.com/channel/UCshort", ""},
        IdCase{"https://www.youtube.com/@Some.Handle%20x#frag/videos?x=1", "@Some.Handle%20x#frag"},
        IdCase{"https://www.youtube.com/@MixedCase?feature=share", "@MixedCase"},
        IdCase{"https://www.youtube.com/c/CustomName/videos", "c/CustomName"},
        IdCase{"https://www.youtube.com/user/CustomName", "c/CustomName"},
        IdCase{"https://www.youtubeXcom/c/CustomName", ""},  // the dot matches only a dot
        IdCase{kId, kId},
        IdCase{" " + kId, ""},
        IdCase{kId + " ", ""},
        IdCase{"https://www.youtube.com/playlist?list=" + kUploads, kId},
        IdCase{kUploads, kId},
        IdCase{"https://www.youtube.com/playlist?list=PLabcdefabcdefabcdefabcd", ""},
        IdCase{"https://www.youtube.com/channel/" + kId + "?list=UUbbbbbbbbbbbbbbbbbbbbbb", kId},  // rule 1 first
        IdCase{"@handle", ""},
        IdCase{"https://youtu.be/dQw4w9WgXcQ", ""},
        IdCase{"", ""}));

struct PlaylistCase {
    std::string input;
    std::string expected;
};

class PlaylistIdRules : public ::testing::TestWithParam<PlaylistCase> {};

// Same shape as the channel table: an empty expectation means failure with the fixed message
// followed by the unchanged input.
TEST_P(PlaylistIdRules, Extract) {
    const auto& c = GetParam();
    auto result = rss_handler::extract_playlist_id(c.input);
    if (c.expected.empty()) {
        ASSERT_FALSE(result.has_value()) << *result;
        EXPECT_EQ(result.error().message, "Could not extract playlist ID from URL: " + c.input);
    } else {
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, c.expected);
    }
}

// The ID must follow "list=" directly after '?' or '&', and it takes only letters, digits, '_' and
// '-'. So "PL.x" stops at the dot, giving "PL", while an empty value, a bare ID, "/list=" or
// "xlist=" all fail.
INSTANTIATE_TEST_SUITE_P(Table, PlaylistIdRules,
                         ::testing::Values(PlaylistCase{"https://www.youtube.com/playlist?list=PL_a-1", "PL_a-1"},
                                           PlaylistCase{"https://www.youtube.com/watch?v=x&list=PLx9&index=2", "PLx9"},
                                           PlaylistCase{"https://www.youtube.com/playlist?list=PL.x", "PL"},
                                           PlaylistCase{"PLabcdef", ""},
                                           PlaylistCase{"https://www.youtube.com/playlist?list=", ""},
                                           PlaylistCase{"https://www.youtube.com/playlist/list=PLx", ""},
                                           PlaylistCase{"https://www.youtube.com/playlist?xlist=PLx", ""}));

// An upload_date that is present and not null wins over timestamp. An 8-byte date becomes
// YYYY-MM-DD with a 'Z' suffix, and other lengths pass through unchanged. An integer timestamp
// becomes an RFC 3339 time with "+00:00". Floats, strings and values beyond signed 64 bits give
// nothing.
TEST(PublicationDate, FromUploadDateOrTimestamp) {
    struct Case {
        json entry;
        std::optional<std::string> expected;
    };
    // Trace of the first row: "20240131" is split at bytes 4 and 6 into 2024, 01 and 31, and the
    // timestamp 5 is never read.
    const std::vector<Case> cases = {
        {{{"upload_date", "20240131"}, {"timestamp", 5}}, "2024-01-31T00:00:00Z"},
        {{{"upload_date", "2024-01"}}, "2024-01"},
        {{{"upload_date", nullptr}, {"timestamp", 0}}, "1970-01-01T00:00:00+00:00"},
        {{{"timestamp", 1704067199}}, "2023-12-31T23:59:59+00:00"},
        {{{"timestamp", -1}}, "1969-12-31T23:59:59+00:00"},
        {{{"timestamp", 1.5}}, std::nullopt},
        {{{"timestamp", "1704067199"}}, std::nullopt},
        {{{"timestamp", 18446744073709551615ull}}, std::nullopt},  // beyond a signed 64-bit value
        {{{"timestamp", 9223372036854775807ll}}, ""},              // no calendar goes that far
        {{{"upload_date", "2024\xC3\xA9" "01"}}, "2024-\xC3\xA9-01T00:00:00Z"},  // cut between characters
        {{{"upload_date", "202\xC3\xA9" "010"}}, "202\xC3\xA9" "010"},  // never inside one
        {json::object(), std::nullopt},
    };
    // The dump names the failing entry, because the loop shares a single test name.
    for (const auto& c : cases) EXPECT_EQ(rss_handler::publication_date(c.entry), c.expected) << c.entry.dump();
}

// The fixture holds six entries: a null one, one without any identifying field, and four that
// become videos.
TEST(PlaylistListing, RecordAndVideosFromARecordedListing) {
    auto info = rss_handler::parse_playlist_listing(trelvo_test::read_text(trelvo_test::fixture_path("youtube/playlist.json")),
                                                    "PLtest123");
    ASSERT_TRUE(info.has_value()) << info.error().message;
    const Playlist& p = info->playlist;
    EXPECT_EQ(p.id, "PLtest123");
    // When "title" is null the listing falls back to "playlist_title".
    EXPECT_EQ(p.title, "Holiday clips");  // title is null, so playlist_title
    EXPECT_EQ(p.url, "https://www.youtube.com/playlist?list=PLtest123");
    // In a playlist listing an empty description becomes no value; the channel fetch below keeps
    // an empty one as "".
    EXPECT_EQ(p.description, std::nullopt);  // empty description
    // Of the listing's thumbnails, the last one is taken.
    EXPECT_EQ(p.thumbnail, "https://i.ytimg.com/pl/last.jpg");
    EXPECT_EQ(p.video_count, 6u);  // the null and the unidentifiable entry count too

    ASSERT_EQ(info->videos.size(), 4u);
    const Video& first = info->videos[0];
    EXPECT_EQ(first, (Video{"vid00000001", "With an eight-digit date", "https://www.youtube.com/watch?v=vid00000001",
                            "Kept in the playlist form.", "2024-01-31T00:00:00Z",
                            "https://i.ytimg.com/vi/vid00000001/2.jpg"}));
    const Video& by_url = info->videos[1];
    // Without an id, the video ID is read from the v= parameter of the entry's url, even when it
    // is not the first parameter.
    EXPECT_EQ(by_url, (Video{"vid00000003", "Identified by its url", "https://www.youtube.com/watch?feature=x&v=vid00000003",
                             std::nullopt, "1970-01-01T00:00:00+00:00",
                             "https://i.ytimg.com/vi/vid00000003/hqdefault.jpg"}));
    const Video& untitled = info->videos[2];
    // A missing title becomes "Unknown Title". Missing thumbnails in a playlist listing are built
    // from the video ID under the i.ytimg.com hqdefault form.
    EXPECT_EQ(untitled, (Video{"vid00000005", "Unknown Title", "https://www.youtube.com/watch?v=vid00000005",
                               std::nullopt, "2024-01", "https://i.ytimg.com/vi/vid00000005/hqdefault.jpg"}));
    EXPECT_EQ(info->videos[3].pub_date, std::nullopt);
}

TEST(PlaylistListing, WithoutEntriesAndNotJson) {
    // An entries value that is an object rather than an array gives no videos and no count, but
    // the title is still read.
    auto bare = rss_handler::parse_playlist_listing(R"({"title": "T", "entries": {}})", "PLx");
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->videos.empty());
    EXPECT_EQ(bare->playlist.video_count, std::nullopt);
    EXPECT_EQ(bare->playlist.title, "T");

    // Text that is not JSON is reported with a fixed prefix followed by the parser's own message.
    auto broken = rss_handler::parse_playlist_listing("not json", "PLx");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().message.starts_with("Failed to parse playlist JSON: ")) << broken.error().message;
}

// ---- channel pages ----

class ChannelPages : public ::testing::Test {
protected:
    wvshell::Runtime runtime{2, 4};
    LoopbackServer server;

    // Serves the named fixture at target as a 200 HTML reply.
    void page(const std::string& target, const std::string& fixture) {
        server.route(target, Reply{200, trelvo_test::read_text(trelvo_test::fixture_path("youtube/" + fixture)),
                                   {{"Content-Type", "text/html; charset=utf-8"}}, {}});
    }
    // Runs the asynchronous page lookup to completion on this runtime and returns its result.
    Result<std::string> id_from(const std::string& target) {
        return run_sync(runtime, rss_handler::fetch_channel_id_from_url(runtime, server.url(target)));
    }
};

// Each fixture carries a different ID key. When a page has several keys, the earlier key in the
// handler's order wins wherever it appears in the HTML. A page without any key and a 404 produce
// distinct errors.
TEST_F(ChannelPages, KeysAreTriedInOrderWhateverTheirPlaceInThePage) {
    page("/@all", "channel_page.html");
    page("/@external", "channel_page_external_id.html");
    page("/@browse", "channel_page_browse_id.html");
    page("/@none", "channel_page_without_id.html");
    EXPECT_EQ(id_from("/@all").value(), kId);
    EXPECT_EQ(id_from("/@external").value(), "UCeeeeeeeeeeeeeeeeeeeeee");
    EXPECT_EQ(id_from("/@browse").value(), "UCbbbbbbbbbbbbbbbbbbbbbb");
    EXPECT_EQ(id_from("/@none").error().message, "Could not find channel ID in page HTML");
    EXPECT_EQ(id_from("/@missing").error().message, "Failed to fetch URL: 404 Not Found");
}

// Five redirects are followed to the final page, while a chain of six fails. The hit count shows
// the final page was reached only by the five-step chain, and every hop, redirects included,
// carries the same browser user agent.
TEST_F(ChannelPages, SentWithTheBrowserUserAgentAndAtMostFiveRedirects) {
    page("/final", "channel_page.html");
    server.redirect_chain("/five", 5, "/final");
    server.redirect_chain("/six", 6, "/final");
    EXPECT_EQ(id_from("/five").value(), kId);
    EXPECT_FALSE(id_from("/six").has_value());
    EXPECT_EQ(server.hits("/final"), 1);
    for (const auto& request : server.requests())
        EXPECT_EQ(request.user_agent,
                  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/120.0.0.0 Safari/537.36");
}

// An address without a scheme is rejected before any request reaches the server.
TEST_F(ChannelPages, AddressMustBeAbsolute) {
    auto result = run_sync(runtime, rss_handler::fetch_channel_id_from_url(runtime, "www.youtube.com/@x"));
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(server.requests().size(), 0u);
}

// ---- the whole channel fetch, with the service pointed at the loopback server ----

class ChannelFetch : public ::testing::Test {
protected:
    wvshell::Runtime runtime{2, 4};
    trelvo_test::TempDir dir;
    LoopbackServer server;
    ServiceTerms terms;
    // The fake and the manager share one executable path inside the temporary directory, so the
    // manager runs the scripted program.
    FakeYtDlp fake{dir.path() / "yt-dlp"};
    YtDlpManager ytdlp{runtime, dir.path() / "yt-dlp", {}};

    // The server's port is known only after construction, so terms are built here. This points the
    // base and channel-page addresses at the loopback server and gives each fallback host its own
    // name, which the assertions can then tell apart.
    void SetUp() override {
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        terms = ServiceTerms{host, "short.invalid", server.base() + "/", "thumbs.invalid", "avatars.invalid"};
    }
    // Channel listings go through the uploads playlist, so the scripted answer must match this
    // address's arguments exactly.
    std::string uploads_address() const { return terms.playlist_address(kUploads); }
    void listing(const std::string& fixture) {
        fake.respond(json::array({FakeYtDlp::answer(FakeYtDlp::listing_args(uploads_address()), fixture)}));
    }
    Result<ChannelInfo> fetch(const std::string& url) {
        return run_sync(runtime, rss_handler::fetch_channel_info(url, ytdlp, terms));
    }
};

TEST_F(ChannelFetch, HandleAddressIsReadFromItsPageAndKeptAsTheChannelsId) {
    server.route("/@testchannel/videos", Reply{200, trelvo_test::read_text(trelvo_test::fixture_path("youtube/channel_page.html")), {}, {}});
    listing("channel_uploads.json");
    // The handle address is read from its page to find the ID, but the resulting channel keeps the
    // given address as both its id and url.
    const std::string address = server.url("/@testchannel/videos");
    auto info = fetch(address);
    ASSERT_TRUE(info.has_value()) << info.error().message;

    EXPECT_EQ(info->channel, (Channel{address, "Test Channel", address, "Videos about testing.",
                                      "https://yt3.example/avatar=s900"}));
    // Because the listing supplied a name and an avatar, the channel page is never requested.
    EXPECT_EQ(server.hits("/channel/" + kId), 0);  // name and avatar came from the listing
    ASSERT_EQ(info->videos.size(), 3u);
    EXPECT_EQ(info->videos[0], (Video{"vid00000001", "First video", "https://www.youtube.com/watch?v=vid00000001",
                                      std::nullopt, "2024-01-01T00:00:00+00:00",
                                      "https://i.ytimg.com/vi/vid00000001/hqdefault.jpg?sqp=b"}));
    // A video without a thumbnail gets one built under the terms' thumbnail host.
    EXPECT_EQ(info->videos[1].thumbnail, "https://thumbs.invalid/vi/vid00000002/hqdefault.jpg");
    EXPECT_EQ(info->videos[1].pub_date, "2023-12-31T00:00:00Z");
    EXPECT_EQ(info->videos[2].id, "vid00000003");
    EXPECT_EQ(info->videos[2].title, "Unknown Title");
    EXPECT_EQ(fake.calls(), std::vector<std::vector<std::string>>{FakeYtDlp::listing_args(uploads_address())});
}

TEST_F(ChannelFetch, MissingNameAndAvatarComeFromTheChannelPage) {
    // With a bare ID and an anonymous listing, the name and avatar are filled from the /channel/
    // page.
    server.route("/channel/" + kId, Reply{200, trelvo_test::read_text(trelvo_test::fixture_path("youtube/channel_page.html")), {}, {}});
    listing("channel_uploads_anonymous.json");
    auto info = fetch(kId);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->channel.title, "Test Channel");  // " - YouTube" removed
    EXPECT_EQ(info->channel.image, "https://yt3.example/avatar-from-page=s900");
    // Unlike in a playlist listing, an empty channel description stays an empty string.
    EXPECT_EQ(info->channel.description, "");  // an empty channel description stays
    EXPECT_EQ(info->channel.id, kId);
}

TEST_F(ChannelFetch, UnreadableChannelPageLeavesTheDefaults) {
    // The server has no route for the channel page, so it answers 404.
    listing("channel_uploads_anonymous.json");  // the page answers 404
    auto info = fetch(terms.channel_page_address(kId));
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->channel.title, "Unknown Channel");
    // The default avatar is built from the avatar host, "/ytc/" and the channel ID.
    EXPECT_EQ(info->channel.image, "https://avatars.invalid/ytc/" + kId);
    // The page is tried exactly once; its failure does not fail the fetch.
    EXPECT_EQ(server.hits("/channel/" + kId), 1);
}

TEST_F(ChannelFetch, ListingFailuresEndTheFetch) {
    // A null entry in a channel listing ends the fetch, whereas the playlist listing above skips
    // one.
    listing("channel_uploads_null_entry.json");
    EXPECT_EQ(fetch(kId).error().message, "Video entry missing ID");

    listing("channel_uploads_no_entries.json");
    // The message embeds the full response as compact JSON with sorted keys.
    EXPECT_EQ(fetch(kId).error().message,
              "Playlist data does not contain entries array. Response: "
              R"({"_type":"playlist","channel":"Test Channel","entries":null,"id":"UUaaaaaaaaaaaaaaaaaaaaaa","thumbnails":[{"url":"https://yt3.example/a"}]})");

    // Scripts the listing to exit with status 1; its error output becomes the message verbatim,
    // trailing newline included.
    fake.respond(json::array({FakeYtDlp::answer_text(FakeYtDlp::listing_args(uploads_address()), "", 1,
                                                     "ERROR: This channel does not exist.\n")}));
    EXPECT_EQ(fetch(kId).error().message, "Failed to fetch playlist: ERROR: This channel does not exist.\n");

    EXPECT_EQ(fetch(server.url("/@nobody")).error().message, "Failed to fetch URL: 404 Not Found");
    // An address on the short-link host matches no channel rule, so it fails at extraction before
    // any request is made.
    EXPECT_EQ(fetch("https://short.invalid/x").error().message,
              "Could not extract channel ID from URL: https://short.invalid/x");
}

TEST_F(ChannelFetch, PlaylistIsListedThroughItsOwnAddress) {
    // The listing is requested through the playlist's canonical address, not through the watch
    // address it was found in.
    const std::string address = terms.playlist_address("PLtest123");
    fake.respond(json::array({FakeYtDlp::answer(FakeYtDlp::listing_args(address), "playlist.json")}));
    auto info = run_sync(runtime, rss_handler::fetch_playlist_info(
                                      "https://www.youtube.com/watch?v=abc&list=PLtest123&index=3", ytdlp, terms));
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->playlist.url, address);
    EXPECT_EQ(info->playlist.id, "PLtest123");
    EXPECT_EQ(info->videos.size(), 4u);
}

}  // namespace
}  // namespace trelvo_lib

// The YouTube commands as the page calls them, through trelvo-host, with the
// scripted yt-dlp stand-in installed in the data directory; plus the page-listing
// rules as tables, and Debian's real yt-dlp for the format list.
#include "commands/youtube.hpp"
#include "tools/child_process.hpp"
#include "host_client.hpp"
#include "loopback_server.hpp"
#include "test_ytdlp_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace trelvo_lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::FakeYtDlp;
using trelvo_test::LoopbackServer;
using trelvo_test::Reply;

// The uploads playlist differs from the channel id only in its opening letters. The listings
// scripted below for kChannel are keyed on kUploads, so a get_videos call on the /channel/ address
// succeeds only if the host asks yt-dlp for this uploads playlist.
const std::string kId = "UCaaaaaaaaaaaaaaaaaaaaaa";
const std::string kChannel = "https://www.youtube.com/channel/" + kId;
const std::string kUploads = "https://www.youtube.com/playlist?list=UUaaaaaaaaaaaaaaaaaaaaaa";

// Each pair is an input and the yt-dlp target expected from page_target. The three home-page
// forms, "ytsearch20:" and "ytsearch:" all become the default "ytsearch10:popular", while
// "ytsearch5:" and a search with text are kept. A results page becomes a ten-result search of its
// query: plus signs and %20 turn into spaces, but other percent escapes are left as written. The
// service's own addresses pass through. Any other text becomes a ten-result search, including an
// upper-cased home address and text with a leading hyphen.
TEST(PageTarget, MapsAddressesAndSearchTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://youtube.com", "ytsearch10:popular"},
        {"https://www.youtube.com", "ytsearch10:popular"},
        {"https://www.youtube.com/", "ytsearch10:popular"},
        {"https://youtube.com/", "https://youtube.com/"},  // not a home-page form: passed on
        {"ytsearch20:", "ytsearch10:popular"},
        {"ytsearch:", "ytsearch10:popular"},
        {"ytsearch5:", "ytsearch5:"},
        {"ytsearch20:cute cats", "ytsearch20:cute cats"},
        {"https://www.youtube.com/results?search_query=cute+cats&sp=EgIQAQ", "ytsearch10:cute cats"},
        {"https://www.youtube.com/results?search_query=cute%20cats", "ytsearch10:cute cats"},
        {"https://www.youtube.com/results?search_query=caf%C3%A9", "ytsearch10:caf%C3%A9"},
        {"https://youtu.be/dQw4w9WgXcQ", "https://youtu.be/dQw4w9WgXcQ"},
        {"https://www.youtube.com/@someone/videos", "https://www.youtube.com/@someone/videos"},
        {"cats", "ytsearch10:cats"},
        {"-cats", "ytsearch10:-cats"},
        {"HTTPS://WWW.YOUTUBE.COM", "ytsearch10:HTTPS://WWW.YOUTUBE.COM"},
    };
    // Streaming the input after the expectation names the failing case in the test output.
    for (const auto& [url, target] : cases) EXPECT_EQ(commands::page_target(url), target) << url;

    // With terms for another domain, the mapping follows the terms given. The home page of
    // video.test maps to the default search, and an address on v.test passes through. A youtu.be
    // address is no longer one of the service's, so it becomes search text.
    ServiceTerms other = ServiceTerms::for_domain("video.test", "v.test", "t.test", "a.test");
    EXPECT_EQ(commands::page_target("https://www.video.test/", other), "ytsearch10:popular");
    EXPECT_EQ(commands::page_target("https://v.test/x", other), "https://v.test/x");
    EXPECT_EQ(commands::page_target("https://youtu.be/x", other), "ytsearch10:https://youtu.be/x");
}

TEST(PageListing, EntriesBecomeVideosWithoutReformatting) {
    auto videos = commands::extract_videos_from_json(
        json::parse(trelvo_test::read_text(trelvo_test::fixture_path("youtube/page_listing.json"))));
    // The fields are taken as yt-dlp gave them. An empty description stays "" and is not none,
    // "20240102" and "2 days ago" both pass unchanged as pub_date, and a link keeps its extra
    // query member.
    ASSERT_EQ(videos.size(), 3u);  // the null entry and the one without a title are left out
    EXPECT_EQ(videos[0], (Video{"cat00000001", "Cat one", "https://www.youtube.com/watch?v=cat00000001", "",
                                "20240102", "https://i.ytimg.com/vi/cat00000001/b.jpg"}));
    EXPECT_EQ(videos[1], (Video{"cat00000003", "Cat three", "https://www.youtube.com/watch?v=cat00000003&pp=x",
                                std::nullopt, "2 days ago", "https://i.ytimg.com/vi/cat00000003/direct.jpg"}));
    EXPECT_EQ(videos[2], (Video{"cat00000004", "Cat four", "https://www.youtube.com/watch?v=cat00000004",
                                std::nullopt, std::nullopt, std::nullopt}));

    // A playlist document with no entries yields nothing. A lone object with an id and a title
    // counts as one video, but without a title it yields none, and an empty array yields none.
    EXPECT_TRUE(commands::extract_videos_from_json(json{{"_type", "playlist"}, {"id", "x"}}).empty());
    EXPECT_EQ(commands::extract_videos_from_json(json{{"id", "v"}, {"title", "T"}}).size(), 1u);
    EXPECT_TRUE(commands::extract_videos_from_json(json{{"id", "v"}}).empty());
    EXPECT_TRUE(commands::extract_videos_from_json(json::array()).empty());
}

// ---- through the host ----

class YouTubeCommands : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so home exists before data is derived from it,
    // and data exists before the scripted yt-dlp is placed inside it.
    trelvo_test::TempDir home;
    fs::path data = home.path() / TRELVO_IDENTIFIER;
    FakeYtDlp fake{data / "yt-dlp"};
    std::unique_ptr<trelvo_test::HostProcess> host;

    void SetUp() override {
        trelvo_test::write_text(data / "ffmpeg", "");  // keeps the start-up check off the network
        // The host starts only after yt-dlp and ffmpeg are present in the data directory, so it
        // finds both at start-up.
        host = std::make_unique<trelvo_test::HostProcess>(home.path());
    }

    // The answers go to the scripted program as one JSON array. Each answer names the arguments it
    // is meant for.
    void respond(std::vector<json> answers) { fake.respond(json(answers)); }

    // A reply without "ok" counts as a failure here. The caller still gets the "result", or a null
    // JSON when there is none, so the rest of the test keeps running.
    json ok(const std::string& cmd, const json& args) {
        json reply = host->call(cmd, args);
        EXPECT_TRUE(reply.value("ok", false)) << cmd << ": " << reply.dump();
        return reply.value("result", json());
    }
    // This mirrors ok: a missing "ok" defaults to true and so fails the expectation. It returns
    // the "error" text, or an empty string.
    std::string error(const std::string& cmd, const json& args) {
        json reply = host->call(cmd, args);
        EXPECT_FALSE(reply.value("ok", true)) << cmd << ": " << reply.dump();
        return reply.value("error", std::string());
    }
};

// The handle's page is served from loopback, and the stored id and url are both the address
// exactly as given. Adding the address a second time fetches the page again (two hits) but stores
// the channel only once. A youtu.be address yields no channel id, and a page that is not found
// reports its status line.
TEST_F(YouTubeCommands, AddChannelByHandleReadsItsPageAndStoresItOnce) {
    LoopbackServer server;
    server.route("/youtube.com/@testchannel",
                 Reply{200, trelvo_test::read_text(trelvo_test::fixture_path("youtube/channel_page.html")), {}, {}});
    respond({FakeYtDlp::answer(FakeYtDlp::listing_args(kUploads), "channel_uploads.json")});
    const std::string address = server.url("/youtube.com/@testchannel");

    json channel = ok("add_channel", {{"url", address}});
    EXPECT_EQ(channel, json::parse(R"({"id": ")" + address + R"(", "title": "Test Channel", "url": ")" + address +
                                   R"(", "description": "Videos about testing.", "image": "https://yt3.example/avatar=s900"})"));
    ok("add_channel", {{"url", address}});
    json channels = ok("get_channels", json::object());
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0]["id"], address);
    EXPECT_EQ(server.hits("/youtube.com/@testchannel"), 2);

    EXPECT_EQ(error("add_channel", {{"url", "https://youtu.be/abc"}}),
              "Could not extract channel ID from URL: https://youtu.be/abc");
    EXPECT_EQ(error("add_channel", {{"url", server.url("/youtube.com/@gone")}}), "Failed to fetch URL: 404 Not Found");
}

// The id comes from the list member of a watch address, and the stored url is the canonical
// playlist address. Adding the canonical form afterwards leaves one playlist. A bare id is not
// accepted as an address.
TEST_F(YouTubeCommands, AddPlaylistStoresItUnderItsIdAndCanonicalAddress) {
    const std::string canonical = "https://www.youtube.com/playlist?list=PLtest123";
    respond({FakeYtDlp::answer(FakeYtDlp::listing_args(canonical), "playlist.json")});
    json playlist = ok("add_playlist", {{"url", "https://www.youtube.com/watch?v=vid00000001&list=PLtest123"}});
    EXPECT_EQ(playlist["id"], "PLtest123");
    EXPECT_EQ(playlist["url"], canonical);
    EXPECT_EQ(playlist["video_count"], 6);
    ok("add_playlist", {{"url", canonical}});
    EXPECT_EQ(ok("get_playlists", json::object()).size(), 1u);
    EXPECT_EQ(error("add_playlist", {{"url", "PLtest123"}}), "Could not extract playlist ID from URL: PLtest123");
}

TEST_F(YouTubeCommands, CachedListsAreServedUntilARefreshReplacesThem) {
    respond({FakeYtDlp::answer(FakeYtDlp::listing_args(kUploads), "channel_uploads.json")});
    json first = ok("get_videos", {{"url", kChannel}});
    ASSERT_EQ(first.size(), 3u);
    // Here pub_date comes back in full date-time form with an offset, unlike the page listing,
    // which keeps yt-dlp's text.
    EXPECT_EQ(first[0]["pub_date"], "2024-01-01T00:00:00+00:00");

    respond({FakeYtDlp::answer(FakeYtDlp::listing_args(kUploads), "channel_uploads_refreshed.json")});
    // The new script is not consulted: the cached list is returned, and yt-dlp has run once in
    // all.
    EXPECT_EQ(ok("get_videos", {{"url", kChannel}}), first);
    EXPECT_EQ(fake.calls().size(), 1u);

    // A refresh calls yt-dlp again and replaces the cache, so the next get_videos returns the
    // refreshed list.
    json refreshed = ok("refresh_channel_videos", {{"url", kChannel}});
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(refreshed[0]["id"], "vid00000009");
    EXPECT_EQ(ok("get_videos", {{"url", kChannel}}), refreshed);

    // A failed refresh keeps the cached list; with the list cached, yt-dlp is not even needed.
    respond({FakeYtDlp::answer_text(FakeYtDlp::listing_args(kUploads), "", 1, "ERROR: offline\n")});
    // yt-dlp's standard error is appended as it stands, trailing newline included.
    EXPECT_EQ(error("refresh_channel_videos", {{"url", kChannel}}), "Failed to fetch playlist: ERROR: offline\n");
    // With yt-dlp gone, the cached list is still served, so a cache hit does not depend on the
    // program being there.
    fs::remove(data / "yt-dlp");
    EXPECT_EQ(ok("get_videos", {{"url", kChannel}}), refreshed);
}

TEST_F(YouTubeCommands, PlaylistListsAreCachedUnderTheAddressAsGiven) {
    const std::string canonical = "https://www.youtube.com/playlist?list=PLtest123";
    respond({FakeYtDlp::answer(FakeYtDlp::listing_args(canonical), "playlist.json")});
    json videos = ok("get_playlist_videos", {{"url", canonical}});
    EXPECT_EQ(videos.size(), 4u);
    EXPECT_EQ(ok("get_playlist_videos", {{"url", canonical}}), videos);
    // The cache is keyed on the url text, so this extra member makes a second yt-dlp call.
    ok("get_playlist_videos", {{"url", canonical + "&x=1"}});  // another text is another cache entry
    EXPECT_EQ(fake.calls().size(), 2u);
    // A refresh always calls yt-dlp, which makes three calls. Because the answer is unchanged, it
    // returns the same list.
    EXPECT_EQ(ok("refresh_playlist_videos", {{"url", canonical}}), videos);
    EXPECT_EQ(fake.calls().size(), 3u);
}

TEST_F(YouTubeCommands, FailedCacheWritesCarryTheirPrefixOnlyInTheCacheFirstCommands) {
    respond({FakeYtDlp::answer(FakeYtDlp::listing_args(kUploads), "channel_uploads.json")});
    ok("get_channels", json::object());  // the host has finished starting
    // A plain file where the cache folder should be makes every cache write fail.
    fs::remove_all(data / "video_cache");
    trelvo_test::write_text(data / "video_cache", "not a folder");

    // Only the cache-first command adds the "Failed to cache videos: " prefix. The refresh reports
    // the same underlying message without it.
    std::string cache_first = error("get_videos", {{"url", kChannel}});
    EXPECT_TRUE(cache_first.starts_with("Failed to cache videos: ")) << cache_first;
    std::string refresh = error("refresh_channel_videos", {{"url", kChannel}});
    EXPECT_FALSE(refresh.empty());
    EXPECT_EQ("Failed to cache videos: " + refresh, cache_first);
}

// The first run fails and the second, with identical arguments, succeeds, so exactly two calls
// with the same arguments are expected.
TEST_F(YouTubeCommands, PageListingRetriesOnceAndReportsTheFirstFailure) {
    const auto search = FakeYtDlp::page_args("ytsearch10:cats");
    respond({FakeYtDlp::answer_text(search, "first out", 1, "ERROR: first\n"),
             FakeYtDlp::answer(search, "page_listing_second.json")});
    json videos = ok("extract_videos_from_page", {{"url", "cats"}});
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_EQ(videos[0]["id"], "cat00000009");
    EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{search, search}));

    const auto failing = FakeYtDlp::page_args("ytsearch10:dogs");
    respond({FakeYtDlp::answer_text(failing, "first out", 1, "ERROR: first\n"),
             FakeYtDlp::answer_text(failing, "second out", 1, "ERROR: second\n")});
    // When both tries fail, the first failure is reported: its standard error without the trailing
    // newline, then ". ", then its standard output. The results address maps to "ytsearch10:dogs",
    // which is what the script is keyed on.
    EXPECT_EQ(error("extract_videos_from_page", {{"url", "https://www.youtube.com/results?search_query=dogs"}}),
              "Failed to extract videos: ERROR: first. first out");
}

TEST_F(YouTubeCommands, PageListingShapes) {
    const std::string watch = "https://www.youtube.com/watch?v=vid00000001";
    const std::string hyphen = "-https://www.youtube.com/@x";
    respond({FakeYtDlp::answer(FakeYtDlp::page_args("ytsearch10:popular"), "page_listing.json"),
             FakeYtDlp::answer(FakeYtDlp::page_args(watch), "video_info.json"),
             FakeYtDlp::answer_text(FakeYtDlp::page_args(hyphen), R"({"_type": "playlist", "id": "x"})"),
             FakeYtDlp::answer_text(FakeYtDlp::page_args("ytsearch10:broken"), "{oops")});

    // The home page maps to the default search, whose listing gives three videos.
    EXPECT_EQ(ok("extract_videos_from_page", {{"url", "https://www.youtube.com/"}}).size(), 3u);
    // A watch address answered with a single video document yields a list of one video.
    json single = ok("extract_videos_from_page", {{"url", watch}});
    EXPECT_EQ(single, json::parse(R"([{"id": "vid00000001", "title": "First video", "link": "https://www.youtube.com/watch?v=vid00000001", "description": "A video.", "pub_date": "20240101", "thumbnail": "https://i.ytimg.com/vi/vid00000001/maxresdefault.jpg"}])"));
    EXPECT_EQ(ok("extract_videos_from_page", {{"url", hyphen}}), json::array());  // an operand, not an option
    // Output that is not JSON, here for the search "ytsearch10:broken", is reported under the
    // "Failed to parse JSON: " prefix.
    EXPECT_TRUE(error("extract_videos_from_page", {{"url", "broken"}}).starts_with("Failed to parse JSON: "));
}

TEST_F(YouTubeCommands, ChannelAddressOfAVideo) {
    const std::string v = "https://www.youtube.com/watch?v=vid00000001";
    // The answers cover a full video document, uploader_id together with channel_id, a channel_url
    // that is not text, no channel fields at all, and a yt-dlp failure.
    respond({FakeYtDlp::answer(FakeYtDlp::info_args(v), "video_info.json"),
             FakeYtDlp::answer_text(FakeYtDlp::info_args("u"), R"({"uploader_id": "@handle", "channel_id": "UCx"})"),
             FakeYtDlp::answer_text(FakeYtDlp::info_args("c"), R"({"channel_id": "UCx", "channel_url": 5})"),
             FakeYtDlp::answer_text(FakeYtDlp::info_args("none"), R"({"id": "x"})"),
             FakeYtDlp::answer_text(FakeYtDlp::info_args("bad"), "", 1, "ERROR: Unsupported URL: bad\n")});
    EXPECT_EQ(ok("get_channel_url_from_video", {{"videoUrl", v}}), kChannel);
    // uploader_id is preferred over channel_id. It is put after "/@" exactly as given, followed by
    // "/videos".
    EXPECT_EQ(ok("get_channel_url_from_video", {{"videoUrl", "u"}}), "https://www.youtube.com/@@handle/videos");
    // A channel_url that is a number is ignored, so the address is built from channel_id.
    EXPECT_EQ(ok("get_channel_url_from_video", {{"videoUrl", "c"}}), "https://www.youtube.com/channel/UCx");
    EXPECT_EQ(error("get_channel_url_from_video", {{"videoUrl", "none"}}), "Could not extract channel URL from video");
    EXPECT_EQ(error("get_channel_url_from_video", {{"videoUrl", "bad"}}),
              "Failed to get video info: ERROR: Unsupported URL: bad\n");
}

// The text keeps its odd spacing, the 1.50 and its final newline. Getting it back byte for byte
// shows the formats are passed on without being parsed and written again.
TEST_F(YouTubeCommands, FormatsArePassedOnAsTheExactText) {
    const std::string text = "{\"id\":  \"x\", \"formats\": [ {\"format_id\": \"18\"} ], \"a\": 1.50}\n";
    // The "--" before the address keeps "-x" an operand for yt-dlp and not an option.
    respond({FakeYtDlp::answer_text({"-J", "--", "-x"}, text),
             FakeYtDlp::answer_text({"-J", "--", "bad"}, "", 1, "ERROR: Unsupported URL: bad\n")});
    EXPECT_EQ(ok("get_video_formats", {{"videoUrl", "-x"}}), text);
    EXPECT_EQ(error("get_video_formats", {{"videoUrl", "bad"}}), "Failed to fetch formats: ERROR: Unsupported URL: bad\n");
}

// Debian's own yt-dlp, offline: its generic extractor reads a clip from loopback.
TEST(RealYtDlp, VideoFormatsAreYtDlpsOwnDocument) {
    const fs::path real = "/usr/bin/yt-dlp";
    ASSERT_TRUE(fs::exists(real)) << "install the yt-dlp package";
    LoopbackServer server;
    // Served with a video content type, the 4096 zero bytes are read by yt-dlp's generic
    // extractor, as the extractor check below expects.
    server.route("/clip.mp4", Reply{200, std::string(4096, '\0'), {{"Content-Type", "video/mp4"}}, {}});
    const std::string clip = server.url("/clip.mp4");

    trelvo_test::TempDir home;
    const fs::path data = home.path() / TRELVO_IDENTIFIER;
    fs::create_directories(data);
    // The link makes the host run the real yt-dlp from its data directory.
    fs::create_symlink(real, data / "yt-dlp");
    trelvo_test::write_text(data / "ffmpeg", "");
    trelvo_test::HostProcess host(home.path());
    json reply = host.call("get_video_formats", {{"videoUrl", clip}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    ASSERT_TRUE(reply["result"].is_string());  // passed on as text, for the page to parse

    // This runs yt-dlp directly with the same arguments the host is expected to use, giving a
    // document to compare against.
    auto direct = run_collecting(real, {"-J", "--", clip});
    ASSERT_TRUE(direct && direct->success());
    // yt-dlp stamps each run with its time and picks a browser User-Agent at random.
    auto scrub = [](json doc) {
        // A std::function is used so the lambda can call itself for each nested value.
        std::function<void(json&)> walk = [&](json& v) {
            if (v.is_object()) {
                // Erasing a key the object lacks does nothing, so objects without these members
                // pass unchanged.
                v.erase("epoch");
                v.erase("http_headers");
            }
            // is_structured is true for arrays as well as objects, so every nested value is
            // reached.
            if (v.is_structured())
                for (auto& child : v) walk(child);
        };
        walk(doc);
        return doc;
    };
    json from_command = json::parse(reply["result"].get<std::string>());
    json from_ytdlp = json::parse(direct->standard_output);
    EXPECT_EQ(scrub(from_command), scrub(from_ytdlp));
    EXPECT_EQ(from_command["extractor"], "generic");
    // The single format's url is the loopback clip itself.
    EXPECT_EQ(from_command["formats"][0]["url"], clip);
}

}  // namespace
}  // namespace trelvo_lib

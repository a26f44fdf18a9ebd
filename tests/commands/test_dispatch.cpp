// The command layer as the page meets it: trelvo-host runs the real set-up hook and
// dispatcher over a real data directory.
#include "app/config.hpp"
#include "app/lib.hpp"
#include "host_client.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"
#include "video_server/video_server.hpp"

#include <wvshell/message.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>

using namespace trelvo_test;
namespace fs = std::filesystem;

namespace {

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(Dispatch, NamesMatchExactly) {
    TempDir home;
    HostProcess host(home.path());
    for (const char* name : {"Get_channels", "get_channel", "get_channels ", "GET_CHANNELS"}) {
        const Json reply = host.call(name);
        EXPECT_FALSE(reply["ok"].get<bool>()) << name;
        EXPECT_NE(reply["error"].get<std::string>().find(name), std::string::npos) << reply.dump();
    }
    const Json ok = host.call("get_channels", {{"unused", 1}, {"url", "x"}});
    ASSERT_TRUE(ok["ok"].get<bool>()) << ok.dump();
    EXPECT_EQ(ok["result"], Json::array());
}

TEST(Dispatch, ArgumentsAreTypedBeforeTheBodyRuns) {
    TempDir home;
    HostProcess host(home.path());
    const fs::path data = host.data_dir();

    struct Case {
        const char* cmd;
        Json args;
        const char* key;
    } cases[] = {
        {"set_enable_quality_selection", {{"enabled", "true"}}, "enabled"},
        {"set_enable_quality_selection", {{"enabled", 1}}, "enabled"},
        {"set_enable_quality_selection", Json::object(), "enabled"},
        {"set_download_directory", {{"directory", nullptr}}, "directory"},
        {"set_download_directory", {{"directory", Json::array()}}, "directory"},
        {"remove_channel", {{"id", 5}}, "id"},
        {"remove_playlist", Json::object(), "id"},
    };
    // A damaged store file would make any store read fail with a syntax error:
    // the argument error must come first.
    fs::create_directories(data);
    std::ofstream(data / "channels.json") << "";
    for (const auto& c : cases) {
        const Json reply = host.call(c.cmd, c.args);
        ASSERT_FALSE(reply["ok"].get<bool>()) << c.cmd << " " << c.args.dump();
        const std::string error = reply["error"];
        EXPECT_NE(error.find(c.cmd), std::string::npos) << error;
        EXPECT_NE(error.find(std::string("`") + c.key + "`"), std::string::npos) << error;
    }
    EXPECT_FALSE(fs::exists(data / "settings.json"));
    EXPECT_EQ(file_text(data / "channels.json"), "");
}

TEST(Dispatch, LibraryCommandsReadAndChangeTheStores) {
    TempDir home;
    HostProcess host(home.path());
    const fs::path data = host.data_dir();

    Json settings = host.call("get_settings");
    ASSERT_TRUE(settings["ok"].get<bool>()) << settings.dump();
    EXPECT_EQ(settings["result"], (Json{{"download_directory", nullptr}, {"enable_quality_selection", false}}));
    EXPECT_FALSE(fs::exists(data / "settings.json")) << "reading the defaults creates no file";

    EXPECT_EQ(host.call("set_download_directory", {{"directory", "/no/such/dir"}})["result"], nullptr);
    EXPECT_EQ(host.call("set_enable_quality_selection", {{"enabled", true}})["result"], nullptr);
    settings = host.call("get_settings");
    EXPECT_EQ(settings["result"], (Json{{"download_directory", "/no/such/dir"}, {"enable_quality_selection", true}}));

    // Hand-written stores, read back in stored order; removal takes the first match only.
    std::ofstream(data / "channels.json")
        << R"([{"id":"a","title":"A","url":"a"},{"id":"b","title":"B","url":"b","extra":[1]},{"id":"a","title":"A2","url":"a"}])";
    Json channels = host.call("get_channels")["result"];
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[1], (Json{{"id", "b"}, {"title", "B"}, {"url", "b"}, {"description", nullptr}, {"image", nullptr}}));
    const Json removed = host.call("remove_channel", {{"id", "a"}});
    EXPECT_TRUE(removed["ok"].get<bool>());
    EXPECT_EQ(removed["result"], nullptr);
    channels = host.call("get_channels")["result"];
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]["id"], "b");
    EXPECT_EQ(channels[1]["title"], "A2");

    const std::string before = file_text(data / "channels.json");
    EXPECT_TRUE(host.call("remove_channel", {{"id", "unknown"}})["ok"].get<bool>());
    EXPECT_EQ(file_text(data / "channels.json"), before);

    EXPECT_EQ(host.call("get_playlists")["result"], Json::array());
    EXPECT_EQ(host.call("remove_playlist", {{"id", "PL1"}})["result"], nullptr);

    // A damaged settings file is reported, and left as it was.
    std::ofstream(data / "settings.json") << "{\"download_directory\": ";
    const Json broken = host.call("set_enable_quality_selection", {{"enabled", false}});
    EXPECT_FALSE(broken["ok"].get<bool>());
    EXPECT_NE(broken["error"].get<std::string>().find("line 1 column"), std::string::npos) << broken.dump();
    EXPECT_EQ(file_text(data / "settings.json"), "{\"download_directory\": ");
    EXPECT_EQ(host.finish(), 0);
}

TEST(Dispatch, CallsRunConcurrentlyAndTheHostWaitsForThemAtEndOfInput) {
    TempDir home;
    HostProcess host(home.path());
    std::vector<int> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(host.send("set_download_directory", {{"directory", "/d/" + std::to_string(i)}}));
        ids.push_back(host.send("set_enable_quality_selection", {{"enabled", i % 2 == 0}}));
    }
    // End of input straight away: every call under way must still be answered.
    EXPECT_EQ(host.finish(), 0);
    for (int id : ids) EXPECT_TRUE(host.wait_reply(id, std::chrono::seconds(1))["ok"].get<bool>()) << id;
}

namespace {

// The application in this process on a data folder of its own, kept off the network
// (present tools: the start-up checks fetch nothing) and off fixed ports.
struct InProcessApp {
    TempDir home;
    fs::path data = home.path() / TRELVO_IDENTIFIER_FOR_TESTS;
    std::optional<wvshell::App> app;

    InProcessApp() {
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        fs::create_directories(data);
        for (const char* tool : {"yt-dlp", "ffmpeg"}) std::ofstream(data / tool) << "";
        trelvo_lib::video_server::use_port_for_tests(0);
    }
    void start() {
        auto context = trelvo_lib::build_context();
        ASSERT_TRUE(context) << context.error().message;
        wvshell::Builder builder;
        trelvo_lib::configure(builder);
        app.emplace(builder.build(std::move(*context)));
    }

    // One call alone: its result, or {"error": text}.
    Json one(const std::string& cmd, const Json& args) {
        std::promise<Json> done;
        app->invoke({cmd, args, {true, "main"}, wvshell::Reply([&done](bool ok, std::string body) {
                         done.set_value(ok ? Json::parse(body) : Json{{"error", body}});
                     })});
        return done.get_future().get();
    }
    // The calls as one many-call message, answered in the same shape.
    std::vector<Json> each(const std::string& cmd, const std::vector<Json>& args) {
        std::promise<std::string> done;
        auto message = wvshell::parse_page_message(Json{{"id", 1}, {"cmd", cmd}, {"each", args}}.dump());
        EXPECT_TRUE(message);
        wvshell::invoke_message(*app, std::move(*message), {true, "main"},
                                wvshell::Reply([&done](bool, std::string body) { done.set_value(std::move(body)); }));
        const Json answer = Json::parse(done.get_future().get());
        std::vector<Json> out;
        for (size_t i = 0; i < answer["results"].size(); ++i) {
            const std::string at = std::to_string(i);
            out.push_back(answer["errors"].contains(at) ? Json{{"error", answer["errors"][at]}} : answer["results"][i]);
        }
        return out;
    }
};

void write_file(const fs::path& p, const std::string& bytes = "data") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

// The grid's checks sent as many calls of one command are answered from one reading of
// the stores per slice: every answer must be the one the call gets alone, in every
// state of row, record and file, after changes by this process and by another
// connection, and with a damaged record file.
TEST(Dispatch, ManyCallsOfTheFileChecksAnswerAsEachCallAlone) {
    InProcessApp a;
    const fs::path media = a.home.path() / "media";
    const std::string present = (media / "Show" / "Title.mp4").string();
    const std::string other = (media / "Other" / "Clip.webm").string();
    write_file(present);
    write_file(media / "Show" / "Title.mp3");
    write_file(other);
    write_file(media / "Other" / "Clip.mp3");
    {
        auto map = trelvo_lib::FileMapping::create_in(a.data);
        auto records = trelvo_lib::DownloadsStore::create_in(a.data);
        ASSERT_TRUE((*map)->add_mapping("split", "n", "o", (media / "gone.mp4").string()));
        ASSERT_TRUE((*records)->add_download({"split", "adhoc", other, "2024-05-01T10:00:00+00:00"}));
        ASSERT_TRUE((*records)->add_download({"missing", "adhoc", (media / "missing.mp4").string(), "2024-05-01T10:00:00+00:00"}));
        ASSERT_TRUE((*map)->add_mapping("both", "n", "o", present));
        ASSERT_TRUE((*records)->add_download({"both", "adhoc", present, "2024-05-01T10:00:00+00:00"}));
        ASSERT_TRUE((*records)->add_download({"recorded", "adhoc", other, "2024-05-01T10:00:00+00:00"}));
    }
    a.start();
    const std::vector<Json> args = {{{"videoId", "none"}},    {{"videoId", "split"}},   {{"videoId", "missing"}},
                                    {{"videoId", "both"}},    {{"videoId", "recorded"}}, {{"videoId", 5}},
                                    Json::object(),           {{"videoId", "both"}}};
    // The same calls as the page sends them, every argument a plain string, which the
    // message's reader keeps as texts; the ones above it leaves to the full reading.
    std::vector<Json> plain_args;
    for (const auto& call : args)
        if (!call.contains("videoId") || call["videoId"].is_string()) plain_args.push_back(call);
    plain_args.push_back({{"other", "both"}});
    ASSERT_TRUE(wvshell::read_plain_each(Json{{"cmd", "c"}, {"each", plain_args}}.dump()));
    ASSERT_FALSE(wvshell::read_plain_each(Json{{"cmd", "c"}, {"each", args}}.dump()));
    const char* commands[] = {"is_video_downloaded", "get_download_path", "has_mp3_file", "get_mp3_path"};
    auto agree = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto* calls : std::initializer_list<const std::vector<Json>*>{&args, &plain_args})
            for (const char* cmd : commands) {
                SCOPED_TRACE(cmd);
                const auto together = a.each(cmd, *calls);
                ASSERT_EQ(together.size(), calls->size());
                for (size_t i = 0; i < calls->size(); ++i)
                    EXPECT_EQ(together[i], a.one(cmd, (*calls)[i])) << (*calls)[i].dump();
            }
    };
    agree("as set up");
    EXPECT_EQ(a.each("is_video_downloaded", args)[3], true);
    EXPECT_EQ(a.each("get_download_path", args)[1], other) << "the row's file is gone: the record answers";

    // A change through the application's own file map, then by another connection.
    ASSERT_TRUE(a.app->state<trelvo_lib::FileMapping>()->add_mapping("none", "n", "o", present));
    EXPECT_EQ(a.each("is_video_downloaded", args)[0], true);
    agree("after a row added by the application");
    {
        auto map = trelvo_lib::FileMapping::create_in(a.data);
        ASSERT_TRUE((*map)->remove_mapping("none"));
        ASSERT_TRUE((*map)->add_mapping("recorded", "n", "o", (media / "gone.mp4").string()));
    }
    EXPECT_EQ(a.each("is_video_downloaded", args)[0], false);
    EXPECT_EQ(a.each("is_video_downloaded", args)[4], false);
    agree("after rows changed by another connection");

    // The record file rewritten by another store, then damaged.
    {
        auto records = trelvo_lib::DownloadsStore::create_in(a.data);
        ASSERT_TRUE((*records)->remove_download("missing"));
    }
    EXPECT_EQ(a.each("get_download_path", args)[2], nullptr);
    agree("after a record removed");
    std::ofstream(a.data / "downloads.json") << "{ not json";
    EXPECT_TRUE(a.each("get_download_path", args)[1].contains("error"));
    agree("with a damaged record file");
}

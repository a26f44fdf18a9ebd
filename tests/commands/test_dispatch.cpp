// The command layer as the page meets it: trelvo-host runs the real set-up hook and
// dispatcher over a real data directory.
#include "host_client.hpp"

#include <gtest/gtest.h>

#include <fstream>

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

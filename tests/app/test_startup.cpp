// Start-up creates the managed values in order and stops, with the failing value's
// own text and exit code 101, at the first that cannot be created.
#include "host_client.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace trelvo_test;
namespace fs = std::filesystem;

TEST(StartUp, FirstValueThatCannotBeCreatedEndsStartUpWithItsText) {
    struct Case {
        const char* blocker;  // a directory where the value needs a file, or a file where it needs a directory
        bool as_directory;
        const char* text;
        const char* not_text;  // a later value's text that must not appear
    } cases[] = {
        {"file_mapping.db", true, "Failed to initialize file mapping: ", "Failed to initialize queue store"},
        {"video_cache", false, "Failed to initialize video cache: ", "Failed to initialize yt-dlp manager"},
    };
    for (const auto& c : cases) {
        TempDir home;
        const fs::path data = home.path() / TRELVO_IDENTIFIER;
        fs::create_directories(data);
        if (c.as_directory) fs::create_directories(data / c.blocker / "x");
        else std::ofstream(data / c.blocker) << "not a folder";
        HostProcess host(home.path());
        EXPECT_EQ(host.finish(std::chrono::seconds(30)), 101) << c.blocker;
        const std::string err = host.stderr_text();
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        EXPECT_EQ(err.find(c.not_text), std::string::npos) << err;
    }
}

TEST(StartUp, FirstStartCreatesTheDataDirectoryAndAnswersWithoutNetwork) {
    TempDir home;
    HostProcess host(home.path());
    // No network here: the tool checks fail in the background while commands answer.
    const Json reply = host.call("get_channels");
    EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    EXPECT_TRUE(fs::is_directory(host.data_dir()));
    EXPECT_TRUE(fs::is_directory(host.data_dir() / "video_cache"));
    EXPECT_TRUE(fs::exists(host.data_dir() / "file_mapping.db"));
    EXPECT_EQ(host.finish(), 0);
}

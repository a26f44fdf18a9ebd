// The command table in process: how a body's parameters are taken from a call, the
// table's names, and the dispatcher's answers without the set-up hook.
#include "app/config.hpp"
#include "app/lib.hpp"
#include "commands/command.hpp"
#include "host_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>

using namespace trelvo_lib;
using trelvo_test::TempDir;

namespace {

// Managed values of the test bodies: one registered, one never.
struct Counter {
    // Set to 7 in SetUp, so an echo answer with counter 7 shows that the value came from the
    // application and not from the call's own "counter" key, which the third case sends as "x".
    int value = 0;
};
// Never passed to manage(), so a command that asks for it must be rejected before its body runs.
struct NeverManaged {};

// Compared before and after each call in the table test, so that a rejected call can be shown
// never to reach its body.
std::atomic<int> bodies_run{0};

// After the CommandCall, the parameters are bound in signature order: three call arguments by the
// names given in kEcho, then the managed Counter. The answer echoes each one, so a test can see
// exactly what was taken.
CommandTask echo(CommandCall& call, std::string text, std::optional<std::string> maybe, bool flag,
                 std::shared_ptr<Counter> counter) {
    ++bodies_run;
    co_return Json{{"command", call.command()},
                   {"text", text},
                   {"maybe", maybe ? Json(*maybe) : Json(nullptr)},
                   {"flag", flag},
                   {"counter", counter->value}};
}

CommandTask needs_unmanaged(std::string text, std::shared_ptr<NeverManaged>) {
    ++bodies_run;
    co_return text;
}

// The names pair one by one with the body's parameters after the CommandCall. The rejection texts
// quote them, for example `text` or `flag`.
constexpr CommandEntry kEcho = command<&echo>("echo", "text", "maybe", "flag", "counter");
// The last name, neverManaged, is the key that the rejection names when no NeverManaged value has
// been managed.
constexpr CommandEntry kNeedsUnmanaged = command<&needs_unmanaged>("needs_unmanaged", "text", "neverManaged");

class CommandTableTest : public ::testing::Test {
protected:
    // setenv runs before build_context so that the context it builds sees the temporary home and
    // not the user's data folder.
    void SetUp() override {
        ASSERT_EQ(setenv("XDG_DATA_HOME", home.path().c_str(), 1), 0);
        auto context = build_context();
        ASSERT_TRUE(context) << context.error().message;
        wvshell::Builder builder;
        app = builder.build(std::move(*context));
        // Managed after build. The 7 is what every accepted echo answer reports as counter.
        app.manage(std::make_shared<Counter>(Counter{7}));
    }

    // Starts answer_of on the application's executor and blocks until it sets the promise. call
    // and answer live in this frame, and get() returns only after answer_of has used them.
    std::string run(const CommandEntry& entry, const Json& args) {
        CommandCall call(app, std::string(entry.name), args);
        std::promise<std::string> answer;
        boost::asio::co_spawn(app.runtime().executor(), answer_of(entry, call, answer), boost::asio::detached);
        return answer.get_future().get();
    }

    // The body's JSON text, or its error text prefixed with "error: ".
    static boost::asio::awaitable<void> answer_of(const CommandEntry& entry, CommandCall& call,
                                                  std::promise<std::string>& answer) {
        // A failed result carries the rejection, and its message is the text the cases compare
        // after the "error: " prefix.
        CommandResult result = co_await entry(call);
        if (!result) {
            answer.set_value("error: " + result.error().message);
            co_return;
        }
        std::string body;
        // The reply's callback stores the text in body, which is read on the next line; the bool
        // it receives is ignored, so failure is judged only by the branch above.
        std::move(*result).send(wvshell::Reply([&body](bool, std::string text) { body = std::move(text); }));
        answer.set_value(std::move(body));
    }

    // Declared before app, so it is destroyed after the application that uses its folder.
    TempDir home;
    wvshell::AppHandle app;
};

}  // namespace

// Parameters are taken in signature order and the first failure ends the call. With maybe 1 and
// flag "no", text is missing and comes first, so text is reported. A bad text also outranks the
// missing NeverManaged value that follows it.
TEST_F(CommandTableTest, ArgumentsThenManagedValuesAreTakenInSignatureOrder) {
    struct Case {
        const char* what;
        const CommandEntry& entry;
        Json args;
        std::string answer;  // the body's JSON text, or "error: " and the rejection
    } cases[] = {
        {"all given", kEcho, {{"text", "a"}, {"maybe", "b"}, {"flag", true}},
         R"({"command":"echo","text":"a","maybe":"b","flag":true,"counter":7})"},
        {"optional text null", kEcho, {{"text", "a"}, {"maybe", nullptr}, {"flag", false}},
         R"({"command":"echo","text":"a","maybe":null,"flag":false,"counter":7})"},
        {"optional text absent, extra keys ignored", kEcho,
         {{"flag", false}, {"text", ""}, {"extra", 1}, {"counter", "x"}},
         R"({"command":"echo","text":"","maybe":null,"flag":false,"counter":7})"},
        {"text missing", kEcho, {{"maybe", "b"}, {"flag", true}},
         "error: invalid args `text` for command `echo`: command echo missing required key text"},
        {"arguments not an object", kEcho, Json::array({"a", "b", true}),
         "error: invalid args `text` for command `echo`: command echo missing required key text"},
        {"text null", kEcho, {{"text", nullptr}, {"flag", true}},
         "error: invalid args `text` for command `echo`: invalid type: null, expected a string"},
        {"text a number", kEcho, {{"text", 5}, {"flag", true}},
         "error: invalid args `text` for command `echo`: invalid type: integer `5`, expected a string"},
        {"optional text a boolean", kEcho, {{"text", "a"}, {"maybe", false}, {"flag", true}},
         "error: invalid args `maybe` for command `echo`: invalid type: boolean `false`, expected a string"},
        {"boolean as a string", kEcho, {{"text", "a"}, {"flag", "true"}},
         "error: invalid args `flag` for command `echo`: invalid type: string \"true\", expected a boolean"},
        {"boolean missing", kEcho, {{"text", "a"}},
         "error: invalid args `flag` for command `echo`: command echo missing required key flag"},
        {"the first bad argument is the one reported", kEcho, {{"maybe", 1}, {"flag", "no"}},
         "error: invalid args `text` for command `echo`: command echo missing required key text"},
        {"managed value missing", kNeedsUnmanaged, {{"text", "a"}},
         "error: state not managed for field `neverManaged` on command `needs_unmanaged`. You must call "
         "`.manage()` before using this command"},
        {"a bad argument before a missing managed value", kNeedsUnmanaged, {{"text", 1.5}},
         "error: invalid args `text` for command `needs_unmanaged`: invalid type: floating point `1.5`, expected a "
         "string"},
    };
    for (const auto& c : cases) {
        const int before = bodies_run;
        EXPECT_EQ(run(c.entry, c.args), c.answer) << c.what;
        // Acceptance is read from the expected text, so every case expecting "error: " must leave
        // bodies_run unchanged, and every other case must raise it by exactly one.
        const bool accepted = !c.answer.starts_with("error: ");
        EXPECT_EQ(bodies_run - before, accepted ? 1 : 0) << c.what << ": the body runs only when all is taken";
    }
}

// Comparing whole vectors fixes names, count and order at once: a duplicate, a missing name or a
// swap makes them differ.
TEST(CommandTable, HoldsEveryCommandOnceInTheDispatchersOrder) {
    const std::vector<std::string_view> expected = {
        "add_channel",          "get_channels",
        "remove_channel",       "add_playlist",
        "get_playlists",        "remove_playlist",
        "get_playlist_videos",  "refresh_playlist_videos",
        "get_videos",           "get_video_formats",
        "download_video",       "cancel_download",
        "download_video_direct", "add_direct_to_queue",
        "get_adhoc_downloads",  "get_settings",
        "set_download_directory", "set_enable_quality_selection",
        "is_video_downloaded",  "get_download_path",
        "delete_downloaded_video", "verify_video_file",
        "get_video_url",        "convert_video_to_mp3",
        "has_mp3_file",         "get_mp3_path",
        "get_mp3_url",
        "add_to_queue",         "get_queue",
        "remove_from_queue",    "delete_orphan_files",
        "refresh_channel_videos", "update_ytdlp",
        "extract_videos_from_page", "get_channel_url_from_video"};
    std::vector<std::string_view> names;
    for (const auto& entry : command_table()) names.push_back(entry.name);
    EXPECT_EQ(names, expected);

    // Every key is one the page sends or one a managed value is taken under.
    const std::set<std::string_view> known = {
        "url",       "id",         "directory",   "enabled",       "videoId",  "videoUrl",
        "videoTitle", "videoPath", "channelId",   "channelName",   "formatId", "store",
        "playlistStore", "settings", "downloads", "fileMapping",   "queue",    "videoCache",
        "ytdlp",     "ffmpeg",     "activeDownloads", "path"};
    // Each entry's keys cover both its argument names and the keys its managed values are taken
    // under.
    for (const auto& entry : command_table())
        for (std::string_view key : entry.keys()) EXPECT_TRUE(known.contains(key)) << entry.name << ": " << key;
}

// Through the real dispatcher, in process: without the set-up hook nothing is
// managed and the shell names the value's key; with it, results are compact JSON.
TEST(CommandTable, ResultsAreCompactJsonAndMissingStateIsNamed) {
    TempDir home;
    ASSERT_EQ(setenv("XDG_DATA_HOME", home.path().c_str(), 1), 0);
    auto context = build_context();
    ASSERT_TRUE(context) << context.error().message;

    // The promise is held in a shared_ptr captured by the Reply, so it stays alive however long
    // the reply is kept after invoke.
    auto call = [](const wvshell::AppHandle& app, const std::string& name) {
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        wvshell::Invocation inv{name, wvshell::Json::object(), {true, "main"},
                                wvshell::Reply([promise](bool ok, std::string body) {
                                    promise->set_value({ok, std::move(body)});
                                })};
        app.invoke(std::move(inv));
        return future.get();
    };

    wvshell::Builder bare;
    // Only the dispatcher is installed, with no set-up, so nothing is managed and get_settings
    // fails naming its `settings` key.
    bare.invoke_handler(dispatch_command);
    // *context is passed without std::move, so the same context is still available for the
    // configured build below, which does move it.
    auto unmanaged = bare.build(*context);
    auto [ok, error] = call(unmanaged, "get_settings");
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("`settings`"), std::string::npos) << error;
    EXPECT_NE(error.find("get_settings"), std::string::npos) << error;

    wvshell::Builder builder;
    // configure does the set-up that the bare builder lacked, so the same command now succeeds.
    configure(builder);
    auto app = builder.build(std::move(*context));
    auto [ok2, body] = call(app, "get_settings");
    EXPECT_TRUE(ok2);
    // With no settings file yet, the defaults come back as compact JSON with no spaces, in this
    // key order.
    EXPECT_EQ(body, R"({"download_directory":null,"enable_quality_selection":false})");
    // An event with no window to receive it is dropped, and the emitter carries on.
    EXPECT_TRUE(app.emit("queue-updated", nullptr));
}

// The yt-dlp manager against a real HTTPS server on loopback: installation,
// verification, serialised installs, and the runs it shares with other modules.
#include "host_client.hpp"
#include "loopback_server.hpp"
#include "test_ytdlp_support.hpp"
#include "tools/ytdlp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <sys/stat.h>

namespace trelvo_lib {
namespace {

namespace fs = std::filesystem;
using trelvo_test::LoopbackServer;
using trelvo_test::Reply;
using trelvo_test::run_sync;

// Release path on the loopback server; the manager's source base points here, and the asset and
// SHA2-256SUMS routes sit below it.
const std::string kRelease = "/yt-dlp/releases/latest/download";
const std::string kAsset = "yt-dlp_linux";
// The served asset: its SHA-256 is what the tests publish, and an installed file must equal it
// byte for byte.
const std::string kBinary = "#!/bin/sh\necho 'fake yt-dlp 2099.01.01'\n";

// Builds a three-line list in "digest  name" form where only the middle line names kAsset; the
// names around it ("yt-dlp", "yt-dlp_linux_aarch64") share its prefix, so a lookup has to match
// the whole name.
std::string sums_for(const std::string& digest) {
    return std::string(64, '0') + "  yt-dlp\n" + digest + "  " + kAsset + "\n" + std::string(64, 'f') +
           "  yt-dlp_linux_aarch64\n";
}

class YtDlpInstall : public ::testing::Test {
protected:
    wvshell::Runtime runtime{4, 8};
    trelvo_test::TempDir dir;
    LoopbackServer server{LoopbackServer::Scheme::Https};
    // The progress callback may be called on runtime worker threads, so appends to messages are
    // serialised by this mutex.
    std::mutex mutex;
    std::vector<std::string> messages;

    fs::path binary() const { return dir.path() / "yt-dlp"; }

    // An empty base means the HTTPS loopback server's release path; other bases point the manager
    // at a plain-HTTP server or a closed port. The CA bundle is the loopback server's, so its
    // certificate is accepted.
    YtDlpManager manager(std::string base = {}) {
        HttpClientOptions http;
        http.ca_bundle = server.ca_file();
        if (base.empty()) base = server.url(kRelease);
        return YtDlpManager(
            runtime, binary(),
            [this](const std::string& m) {
                std::lock_guard lock(mutex);
                messages.push_back(m);
            },
            YtDlpSource{base, kAsset}, http);
    }

    // The delay applies to the asset reply only, which keeps a download in flight long enough for
    // concurrent callers to arrive.
    void publish(const std::string& asset, const std::string& sums, std::chrono::milliseconds delay = {}) {
        server.route(kRelease + "/" + kAsset, Reply{200, asset, {}, delay});
        server.route(kRelease + "/SHA2-256SUMS", Reply{200, sums, {}, {}});
    }

    // Lists the install directory, so tests can show that no temporary file is left beside the
    // binary.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        return names;
    }

    // The full progress sequence in order; failure cases truncate it to the steps they reached,
    // e.g. a count of 2 keeps only the two download messages.
    std::vector<std::string> install_messages() const {
        return {"Downloading yt-dlp...", "Downloading yt-dlp from " + server.url(kRelease + "/" + kAsset) + "...",
                "Installing yt-dlp...", "yt-dlp ready!"};
    }
};

TEST_F(YtDlpInstall, FreshInstallEmitsItsStepsAndLeavesAnExecutableVerifiedBinary) {
    publish(kBinary, sums_for(sha256_hex(kBinary)));
    auto m = manager();
    ASSERT_TRUE(run_sync(runtime, m.ensure_available()).has_value());

    EXPECT_EQ(messages, install_messages());
    EXPECT_EQ(trelvo_test::read_text(binary()), kBinary);
    // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so the mode must be
    // exactly 0755.
    struct stat st {};
    ASSERT_EQ(::stat(binary().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(entries(), std::vector<std::string>{"yt-dlp"});  // no temporary file left behind
}

TEST_F(YtDlpInstall, PresentBinaryCountsAsInstalledWithoutAnyRequest) {
    // Presence alone counts: ensure_available makes no request and emits nothing, whatever the
    // file holds.
    trelvo_test::write_text(binary(), "");  // empty and not executable: still present
    auto m = manager();
    ASSERT_TRUE(run_sync(runtime, m.ensure_available()).has_value());
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(server.requests().empty());
}

struct FailedInstall {
    const char* name;
    int asset_status;
    bool correct_digest;
    bool list_asset;
    int sums_status;
    const char* error_start;
    std::size_t messages;  // how far the sequence got
};

class YtDlpFailedInstall : public YtDlpInstall, public ::testing::WithParamInterface<FailedInstall> {};

TEST_P(YtDlpFailedInstall, LeavesNoFileAndStopsAtTheFailingStep) {
    const auto& c = GetParam();
    // A digest of other text lets the download succeed and verification fail.
    std::string digest = c.correct_digest ? sha256_hex(kBinary) : sha256_hex("something else");
    // Without the asset, the list names only a different build, so no checksum can be found for
    // kAsset.
    std::string sums = c.list_asset ? sums_for(digest) : std::string(64, 'a') + "  yt-dlp_macos\n";
    // A status other than 200 registers no route, and the server answers an unrouted path with
    // 404.
    if (c.asset_status == 200) server.route(kRelease + "/" + kAsset, Reply{200, kBinary, {}, {}});
    if (c.sums_status == 200) server.route(kRelease + "/SHA2-256SUMS", Reply{200, sums, {}, {}});

    auto m = manager();
    auto result = run_sync(runtime, m.ensure_available());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with(c.error_start)) << result.error().message;
    EXPECT_TRUE(entries().empty());
    auto expected = install_messages();
    // Cuts the expected messages to the failing case's count; comparing whole vectors then also
    // proves nothing was emitted past that step.
    expected.resize(c.messages);
    EXPECT_EQ(messages, expected);
}

// Only WrongChecksum reaches the third message, "Installing yt-dlp..."; a missing asset, an
// unlisted asset or a missing checksum list all stop after the two download messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, YtDlpFailedInstall,
    ::testing::Values(FailedInstall{"AssetMissing", 404, true, true, 200, "Failed to download yt-dlp: 404 Not Found", 2},
                      FailedInstall{"WrongChecksum", 200, false, true, 200, "Downloaded yt-dlp failed verification", 3},
                      FailedInstall{"AssetNotListed", 200, true, false, 200, "SHA2-256SUMS lists no SHA-256 checksum for yt-dlp_linux", 2},
                      FailedInstall{"ChecksumsMissing", 200, true, true, 404, "Failed to download yt-dlp checksums: 404 Not Found", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// No routes are published at all, so the first request, for the asset, gets 404.
TEST_F(YtDlpInstall, ExactlyThe404TextForAMissingAsset) {
    auto m = manager();
    auto result = run_sync(runtime, m.ensure_available());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to download yt-dlp: 404 Not Found");
}

TEST_F(YtDlpInstall, CertificateOfAnUntrustedServerIsRefused) {
    publish(kBinary, sums_for(sha256_hex(kBinary)));
    // No CA bundle is given, so the loopback server's certificate is checked against system trust
    // alone and the download fails; no progress callback is passed.
    YtDlpManager m(runtime, binary(), {}, YtDlpSource{server.url(kRelease), kAsset});  // system trust only
    auto result = run_sync(runtime, m.ensure_available());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(entries().empty());
}

TEST_F(YtDlpInstall, PlainHttpIsRefusedEvenWithMatchingChecksums) {
    LoopbackServer plain;
    plain.route(kRelease + "/" + kAsset, Reply{200, kBinary, {}, {}});
    plain.route(kRelease + "/SHA2-256SUMS", Reply{200, sums_for(sha256_hex(kBinary)), {}, {}});
    auto m = manager(plain.url(kRelease));
    ASSERT_FALSE(run_sync(runtime, m.ensure_available()).has_value());
    // Zero hits on the asset route show the plain-HTTP URL is refused before any request for the
    // asset.
    EXPECT_EQ(plain.hits(kRelease + "/" + kAsset), 0);
    EXPECT_TRUE(entries().empty());
}

// With the asset delayed 300 ms, all eight calls overlap one download; one asset hit and one copy
// of the messages show that they shared a single install.
TEST_F(YtDlpInstall, EightSimultaneousCallsDownloadOnceAndAllSucceed) {
    publish(kBinary, sums_for(sha256_hex(kBinary)), std::chrono::milliseconds(300));
    auto m = manager();
    std::vector<std::future<Result<void>>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(boost::asio::co_spawn(runtime.executor(), m.ensure_available(), boost::asio::use_future));
    for (auto& call : calls) EXPECT_TRUE(call.get().has_value());
    EXPECT_EQ(server.hits(kRelease + "/" + kAsset), 1);
    EXPECT_EQ(messages, install_messages());
    EXPECT_EQ(trelvo_test::read_text(binary()), kBinary);
}

TEST_F(YtDlpInstall, UpdateReplacesTheOldBinaryOnlyOnceTheNewOneIsVerified) {
    publish(kBinary, sums_for(sha256_hex(kBinary)));
    auto m = manager();
    ASSERT_TRUE(run_sync(runtime, m.update()).has_value());
    EXPECT_EQ(messages, install_messages()) << "nothing to remove";

    messages.clear();
    trelvo_test::write_text(binary(), "old");
    ASSERT_TRUE(run_sync(runtime, m.update()).has_value());
    auto expected = install_messages();
    // The removal message comes just before "yt-dlp ready!", so the old binary goes only after the
    // new one is downloaded and verified.
    expected.insert(expected.end() - 1, "Removing old yt-dlp version...");
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(trelvo_test::read_text(binary()), kBinary);
    EXPECT_EQ(entries(), std::vector<std::string>{"yt-dlp"});
}

// A port on loopback that nothing listens on: the connection is refused.
std::string closed_loopback_url() {
    // Binding port 0 makes the system pick a free port; closing the acceptor leaves nothing
    // listening there.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    // The URL is HTTPS, so the failure comes from the refused connection, not from a scheme check.
    return "https://127.0.0.1:" + std::to_string(port) + kRelease;
}

TEST_F(YtDlpInstall, FailedUpdateLeavesTheOldBinaryWorking) {
    // The old binary prints a version line, so the test can show that it still runs after a failed
    // update.
    const std::string old_binary = "#!/bin/sh\necho 'old yt-dlp 2023.03.04'\n";
    struct Case {
        const char* name;
        std::function<void()> serve;
        bool unreachable;
    } cases[] = {
        {"no release reachable", [] {}, true},
        {"asset missing", [] {}, false},
        {"checksum wrong", [&] { publish(kBinary, sums_for(sha256_hex("another build"))); }, false},
    };
    for (const auto& c : cases) {
        trelvo_test::write_text(binary(), old_binary);
        // Made executable for each case so that run({"--version"}) can start it.
        fs::permissions(binary(), fs::perms(0755));
        messages.clear();
        c.serve();
        // A fresh manager for each case; only the unreachable case gets the closed-port base.
        auto m = manager(c.unreachable ? closed_loopback_url() : std::string());
        ASSERT_FALSE(run_sync(runtime, m.update()).has_value()) << c.name;
        EXPECT_EQ(trelvo_test::read_text(binary()), old_binary) << c.name;
        EXPECT_EQ(entries(), std::vector<std::string>{"yt-dlp"}) << c.name << ": no temporary file left";
        // No removal message may appear, since the old binary is removed only after a successful
        // download and verification.
        EXPECT_EQ(std::ranges::count(messages, "Removing old yt-dlp version..."), 0) << c.name;
        auto version = run_sync(runtime, m.run({"--version"}));
        ASSERT_TRUE(version.has_value()) << c.name;
        EXPECT_TRUE(version->success()) << c.name;
        EXPECT_EQ(version->standard_output, "old yt-dlp 2023.03.04\n") << c.name;
    }
}

TEST(ChecksumList, FindsTheLineOfExactlyThatAsset) {
    const std::string a(64, 'a'), b(64, 'B');
    // The second line uses the "*" binary-mode marker, an upper-case digest and a CRLF ending; the
    // lookup still returns it, in lower case, as 64 'b'.
    const std::string list = a + "  yt-dlp_linux_aarch64\n" + b + " *yt-dlp_linux\r\n";
    EXPECT_EQ(checksum_for(list, "yt-dlp_linux", "SHA2-256SUMS").value(), std::string(64, 'b'));
    EXPECT_EQ(checksum_for(list, "yt-dlp_linux_aarch64", "SHA2-256SUMS").value(), a);
    // "yt-dlp" names neither line exactly; the next check shows that a digest too short for
    // SHA-256 is rejected.
    EXPECT_FALSE(checksum_for(list, "yt-dlp", "SHA2-256SUMS").has_value());
    EXPECT_FALSE(checksum_for("abc  yt-dlp\n", "yt-dlp", "SHA2-256SUMS").has_value());
}

// ---- running yt-dlp ----

class YtDlpRuns : public ::testing::Test {
protected:
    wvshell::Runtime runtime{2, 4};
    trelvo_test::TempDir dir;
    fs::path binary() const { return dir.path() / "yt-dlp"; }
    // No progress callback and no source: these tests only run an existing binary.
    YtDlpManager manager() { return YtDlpManager(runtime, binary(), {}); }
    // Writes body as a shell script and makes it executable, standing in for yt-dlp.
    void script(const std::string& body) {
        trelvo_test::write_text(binary(), "#!/bin/sh\n" + body);
        fs::permissions(binary(), fs::perms(0755));
    }
};

TEST_F(YtDlpRuns, OperandsFollowTheEndOfOptionsMarker) {
    // Prints each argument on its own line, so the output shows the exact argument vector.
    script("for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    auto m = manager();
    // Operands come after "--", so an operand that starts with "-", like "-o/tmp/x", reaches
    // yt-dlp as a URL rather than as an option.
    EXPECT_EQ(run_sync(runtime, m.get_formats("-o/tmp/x")).value(), "-J\n--\n-o/tmp/x\n");
    EXPECT_EQ(run_sync(runtime, m.get_playlist_info("--exec=rm")).value(),
              "--flat-playlist\n-J\n--playlist-end\n200\n--\n--exec=rm\n");
}

TEST_F(YtDlpRuns, FailuresCarryStandardErrorBehindTheirPrefix) {
    // On a nonzero exit, standard error follows the caller's prefix, and the partial standard
    // output is dropped.
    script("printf 'ERROR: [youtube] nope: Video unavailable\\n' >&2\nprintf 'partial'\nexit 1\n");
    auto m = manager();
    EXPECT_EQ(run_sync(runtime, m.get_formats("x")).error().message,
              "Failed to fetch formats: ERROR: [youtube] nope: Video unavailable\n");
    EXPECT_EQ(run_sync(runtime, m.get_playlist_info("x")).error().message,
              "Failed to fetch playlist: ERROR: [youtube] nope: Video unavailable\n");

    // The shell kills itself; with nothing on standard error, the message is the prefix alone.
    script("kill -9 $$\n");  // ended by a signal, with nothing on standard error
    EXPECT_EQ(run_sync(runtime, m.get_formats("x")).error().message, "Failed to fetch formats: ");
}

TEST_F(YtDlpRuns, OutputThatIsNotUtf8IsAnError) {
    // The invalid byte \377 follows the 11 characters of {"title": " (indices 0 to 10), so the
    // error reports index 11.
    script("printf '{\"title\": \"\\377\"}'\n");
    auto m = manager();
    auto result = run_sync(runtime, m.get_formats("x"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "invalid utf-8 sequence of 1 bytes from index 11");
}

TEST_F(YtDlpRuns, MissingBinaryGivesTheSystemsMessage) {
    auto m = manager();
    // With no binary, the error message is the system's text for a missing file.
    EXPECT_EQ(run_sync(runtime, m.get_formats("x")).error().message, "No such file or directory");
}

TEST_F(YtDlpRuns, LargeOutputOnBothStreamsDoesNotStall) {
    // Far more than a pipe holds, written to standard error first: a reader that
    // drained one stream before the other would wait forever.
    script("head -c 3000000 /dev/zero | tr '\\0' e >&2\nhead -c 3000000 /dev/zero | tr '\\0' o\n");
    auto m = manager();
    auto output = run_sync(runtime, m.run({"x"}));
    ASSERT_TRUE(output.has_value());
    EXPECT_TRUE(output->success());
    // Each stream arrives whole at 3,000,000 bytes, so neither was cut short by the other filling
    // its pipe.
    EXPECT_EQ(output->standard_error.size(), 3000000u);
    EXPECT_EQ(output->standard_output.size(), 3000000u);
}

// Lines end at LF or CRLF, and the trailing "c" without a line end still comes through. Standard
// output is read to its end before standard error, and the last entry is the exit code, 3.
TEST(ChildOutput, LinesArriveAsTheChildWritesThem) {
    wvshell::Runtime runtime{2, 2};
    const std::vector<std::string> args = {"-c", "printf 'a\\nb\\r\\nc'; printf 'e1\\n' >&2; exit 3"};
    auto lines = run_sync(runtime, [](std::vector<std::string> args) -> boost::asio::awaitable<std::vector<std::string>> {
        auto child = ChildProcess::spawn(co_await boost::asio::this_coro::executor, "/bin/sh", args);
        std::vector<std::string> out;
        // When the spawn fails, an empty vector makes the comparison fail.
        if (!child) co_return out;
        while (auto line = co_await (*child)->read_stdout_line()) out.push_back(*line);
        while (auto line = co_await (*child)->read_stderr_line()) out.push_back("err:" + *line);
        auto status = co_await (*child)->wait();
        // "?" stands for a status that could not be read or that carries no exit code.
        out.push_back(status && status->exit_code ? std::to_string(*status->exit_code) : "?");
        co_return out;
    }(args));
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "err:e1", "3"}));
}

// Line ends that a pause splits across two reads still end one line each.
TEST(ChildOutput, LineEndsSplitAcrossReads) {
    wvshell::Runtime runtime{2, 2};
    // A CR followed, after a pause, by LF is one line end ("x", "y"); a lone CR ends a line ("p1",
    // "p2"); a CR followed by CRLF ends "q" and then an empty line.
    struct Case {
        const char* script;
        std::vector<std::string> lines;
    } cases[] = {
        {"printf 'x\\r'; sleep 0.3; printf '\\ny\\n'", {"x", "y"}},
        {"printf 'p1\\rp2\\r'; sleep 0.3; printf 'p3\\n'", {"p1", "p2", "p3"}},
        {"printf 'q\\r'; sleep 0.3; printf '\\r\\n'", {"q", ""}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> args = {"-c", c.script};
        auto lines = run_sync(runtime, [](std::vector<std::string> args) -> boost::asio::awaitable<std::vector<std::string>> {
            auto child = ChildProcess::spawn(co_await boost::asio::this_coro::executor, "/bin/sh", args);
            std::vector<std::string> out;
            if (!child) co_return out;
            while (auto line = co_await (*child)->read_stdout_line()) out.push_back(*line);
            // Waits for the child so it is reaped before the next case spawns another.
            co_await (*child)->wait();
            co_return out;
        }(args));
        EXPECT_EQ(lines, c.lines) << c.script;
    }
}

}  // namespace
}  // namespace trelvo_lib

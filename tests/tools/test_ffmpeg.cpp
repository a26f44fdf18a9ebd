// The FFmpeg manager against a real HTTPS server on loopback, with zip archives made
// here and unpacked by the system's unzip.
#include "tools/ffmpeg.hpp"
#include "host_client.hpp"
#include "loopback_server.hpp"
#include "test_ytdlp_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace trelvo_lib {
namespace {

namespace fs = std::filesystem;
using trelvo_test::LoopbackServer;
using trelvo_test::Reply;
using trelvo_test::run_sync;

// A zip archive of stored (uncompressed) entries; names ending in "/" are folders, and
// the entries named in `links` are symbolic links to the text they hold.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::set<std::string>& links = {}) {
    // Builds the standard reflected CRC-32 lookup table once per process. Zip entries carry this
    // checksum, and unzip checks it when extracting.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starts from all ones and inverts at the end, as CRC-32 requires, so the value matches what
    // unzip computes for each entry's data.
    auto crc32 = [](const std::string& data) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
        return c ^ 0xFFFFFFFFu;
    };
    // Zip fields are little-endian: the low byte is written first, and u32 is two u16 halves, low
    // half first.
    auto u16 = [](std::string& out, std::uint16_t v) { out.append({char(v & 0xFF), char(v >> 8)}); };
    auto u32 = [&](std::string& out, std::uint32_t v) {
        u16(out, std::uint16_t(v & 0xFFFF));
        u16(out, std::uint16_t(v >> 16));
    };
    std::string body, directory;
    for (const auto& [name, data] : entries) {
        const bool folder = name.ends_with('/');
        // Records where this entry's local header begins, because the central directory record
        // written below must point back to it.
        const std::uint32_t offset = static_cast<std::uint32_t>(body.size());
        const std::uint32_t crc = crc32(data), size = static_cast<std::uint32_t>(data.size());
        u32(body, 0x04034b50);
        // These are version needed, flags, method 0 (stored, so data is copied as is) and the time
        // and date fields.
        u16(body, 10), u16(body, 0), u16(body, 0), u16(body, 0), u16(body, 0x21);
        // Compressed and uncompressed sizes are both the data length, because stored entries are
        // not compressed.
        u32(body, crc), u32(body, size), u32(body, size);
        u16(body, std::uint16_t(name.size())), u16(body, 0);
        // A link entry's data is its target text, which is how unzip recreates the symbolic link.
        body += name + data;

        u32(directory, 0x02014b50);
        // The high byte of version-made-by marks a Unix host, which makes unzip honour the mode
        // bits placed in the external attributes below.
        u16(directory, 0x031E), u16(directory, 10), u16(directory, 0), u16(directory, 0);
        u16(directory, 0), u16(directory, 0x21);
        u32(directory, crc), u32(directory, size), u32(directory, size);
        u16(directory, std::uint16_t(name.size())), u16(directory, 0), u16(directory, 0);
        u16(directory, 0), u16(directory, 0);
        // The Unix mode goes in the upper 16 bits of the external attributes. The folder test
        // comes first, so a name ending in "/" is a folder even if it appears in links. Any other
        // entry that is not a link becomes a regular file with mode 0755.
        u32(directory, (folder ? 040755u : links.contains(name) ? 0120777u : 0100755u) << 16);
        u32(directory, offset);
        directory += name;
    }
    // The central directory follows all local entries, so its offset in the end record is simply
    // body.size().
    std::string zip = body + directory;
    u32(zip, 0x06054b50);
    // These are disk numbers, then the entry count for this disk and in total. Counts and name
    // lengths are truncated to 16 bits, which is enough for the small archives used here.
    u16(zip, 0), u16(zip, 0), u16(zip, std::uint16_t(entries.size())), u16(zip, std::uint16_t(entries.size()));
    u32(zip, static_cast<std::uint32_t>(directory.size())), u32(zip, static_cast<std::uint32_t>(body.size()));
    u16(zip, 0);
    return zip;
}

// The installed binary is a shell script, so it can be run and read back byte for byte.
const std::string kBinary = "#!/bin/sh\necho 'ffmpeg version test'\n";

class FFmpegInstall : public ::testing::Test {
protected:
    wvshell::Runtime runtime{4, 8};
    trelvo_test::TempDir dir;
    LoopbackServer server{LoopbackServer::Scheme::Https};
    std::mutex mutex;
    std::vector<std::string> messages;

    fs::path data() const { return dir.path() / "data"; }
    fs::path temp() const { return dir.path() / "tmp"; }

    void SetUp() override {
        fs::create_directories(data());
        fs::create_directories(temp());
    }

    // Each call builds a new manager with the same paths, CA bundle and message sink. Several
    // managers in one test therefore compete for the same install.
    FFmpegManager manager() {
        HttpClientOptions http;
        http.ca_bundle = server.ca_file();
        return FFmpegManager(
            runtime, data() / "ffmpeg",
            [this](const std::string& m) {
                // Progress may be reported from runtime threads, for example by the eight managers
                // in the simultaneous test, so appends are serialised.
                std::lock_guard lock(mutex);
                messages.push_back(m);
            },
            FFmpegSource{server.url("/ffmpeg/getrelease/zip"), server.url("/ffmpeg/getrelease/zip.sha256")}, http,
            temp());
    }

    void publish(const std::string& zip, std::string digest = {}, std::chrono::milliseconds delay = {}) {
        // By default the published digest is the archive's own SHA-256, so verification passes.
        // Tests pass a different digest to make it fail.
        if (digest.empty()) digest = sha256_hex(zip);
        // The delay applies only to the archive reply. The checksum file answers at once, in the
        // "digest  name" line format.
        server.route("/ffmpeg/getrelease/zip", Reply{200, zip, {}, delay});
        server.route("/ffmpeg/getrelease/zip.sha256", Reply{200, digest + "  ffmpeg.zip\n", {}, {}});
    }

    // This is the full message sequence of a successful install. Failure tests compare its length:
    // 3 means unpacking was reached, and 2 means it stopped after the download.
    std::vector<std::string> install_messages() const {
        return {"Downloading FFmpeg...", "Downloading FFmpeg from " + server.url("/ffmpeg/getrelease/zip") + "...",
                "Extracting FFmpeg...", "FFmpeg ready!"};
    }
};

TEST_F(FFmpegInstall, BinaryInASubfolderIsInstalledAndTheTemporaryFilesGo) {
    // A folder named like the binary is searched, not taken for it.
    publish(make_zip({{"ffmpeg-7.0/", ""}, {"ffmpeg-7.0/README.txt", "docs"}, {"ffmpeg-7.0/ffmpeg/", ""},
                      {"ffmpeg-7.0/ffmpeg/ffmpeg", kBinary}}));
    auto m = manager();
    // The folder ffmpeg-7.0/ffmpeg/ has the binary's name but must be descended into. The file
    // inside it is the one installed.
    ASSERT_TRUE(run_sync(runtime, m.ensure_available()).has_value());

    EXPECT_EQ(messages, install_messages());
    EXPECT_EQ(trelvo_test::read_text(m.binary_path()), kBinary);
    struct stat st {};
    ASSERT_EQ(::stat(m.binary_path().c_str(), &st), 0);
    // Only the permission bits are compared. They must be 0755 whatever mode the extracted file
    // had.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(m.archive_path()));
    EXPECT_FALSE(fs::exists(m.extract_dir()));
}

TEST_F(FFmpegInstall, ArchiveWithoutTheBinaryFailsAndKeepsItsTemporaryFiles) {
    // The top-level entries are a folder named ffmpeg and an unrelated file, but no file named
    // ffmpeg, so the search fails.
    publish(make_zip({{"ffmpeg/", ""}, {"ffmpeg/README.txt", "no binary here"}, {"ffprobe", "x"}}));
    auto m = manager();
    auto result = run_sync(runtime, m.ensure_available());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "FFmpeg binary not found in extracted archive");
    EXPECT_FALSE(fs::exists(m.binary_path()));
    // On this failure, both the downloaded archive and the unpacked tree stay on disk.
    EXPECT_TRUE(fs::exists(m.archive_path()));
    EXPECT_TRUE(fs::exists(m.extract_dir() / "ffmpeg" / "README.txt"));
    EXPECT_EQ(messages.size(), 3u);
}

TEST_F(FFmpegInstall, StaleUnpackingFolderIsEmptiedFirst) {
    auto m = manager();
    fs::create_directories(m.extract_dir() / "old");
    // If the extraction folder were not emptied first, this stale file named ffmpeg would be found
    // and installed.
    trelvo_test::write_text(m.extract_dir() / "old" / "ffmpeg", "stale binary from an earlier attempt");
    publish(make_zip({{"bin/", ""}, {"bin/ffprobe", "x"}}));
    auto result = run_sync(runtime, m.ensure_available());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "FFmpeg binary not found in extracted archive");
    EXPECT_FALSE(fs::exists(m.binary_path()));
    // The failure proves the stale file was not taken, and its absence proves the folder was
    // cleared before unpacking.
    EXPECT_FALSE(fs::exists(m.extract_dir() / "old"));
}

// Only a file is the binary. A link named ffmpeg is installed as the file it names
// inside the archive; a link to a folder, to nothing or to a file outside the archive
// is not taken (and a file outside is left where it is).
TEST_F(FFmpegInstall, ALinkIsTakenOnlyForAFileOfTheArchive) {
    // This target lies in the temporary folder, outside any extracted tree. A link to it must
    // neither be followed nor moved away.
    const std::string outside = (temp() / "outside").string();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::set<std::string> links;
        bool installed;
    } cases[] = {
        {"a link to a folder", {{"ffmpeg-7.0/", ""}, {"ffmpeg-7.0/README.txt", "docs"}, {"ffmpeg", "ffmpeg-7.0"}},
         {"ffmpeg"}, false},
        {"a link to a folder beside the binary",
         {{"bin/", ""}, {"bin/ffmpeg", kBinary}, {"ffmpeg", "bin"}}, {"ffmpeg"}, true},
        {"a link to the binary under another name",
         {{"bin/", ""}, {"bin/ffmpeg-7.0", kBinary}, {"ffmpeg", "bin/ffmpeg-7.0"}}, {"ffmpeg"}, true},
        {"a link to nothing", {{"ffmpeg", "missing"}}, {"ffmpeg"}, false},
        {"a link to a file outside", {{"ffmpeg", outside}}, {"ffmpeg"}, false},
    };
    for (const auto& c : cases) {
        // The outside file is rewritten and any earlier install removed for each case. The
        // error_code overload keeps a missing file from throwing.
        trelvo_test::write_text(outside, kBinary);
        std::error_code ec;
        fs::remove(data() / "ffmpeg", ec);
        publish(make_zip(c.entries, c.links));
        auto m = manager();
        auto result = run_sync(runtime, m.ensure_available());
        // symlink_status inspects the installed path itself, so a link left in place would show as
        // a symlink rather than as its target.
        const auto st = fs::symlink_status(m.binary_path());
        if (c.installed) {
            EXPECT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(st.type(), fs::file_type::regular) << c.name;
            EXPECT_EQ(trelvo_test::read_text(m.binary_path()), kBinary) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().message, "FFmpeg binary not found in extracted archive") << c.name;
            EXPECT_EQ(st.type(), fs::file_type::not_found) << c.name;
        }
        // In every case, installed or not, the outside file must keep its content.
        EXPECT_EQ(trelvo_test::read_text(outside), kBinary) << c.name;
    }
}

TEST_F(FFmpegInstall, ArchiveThatFailsVerificationIsDeletedAndNeverUnpacked) {
    // The digest belongs to other text, so the archive cannot match it.
    publish(make_zip({{"ffmpeg", kBinary}}), sha256_hex("another archive"));
    auto m = manager();
    auto result = run_sync(runtime, m.ensure_available());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("Downloaded FFmpeg archive failed verification"));
    EXPECT_FALSE(fs::exists(m.archive_path()));
    EXPECT_FALSE(fs::exists(m.extract_dir()));
    EXPECT_FALSE(fs::exists(m.binary_path()));
    // There are only two messages: the manager stopped before "Extracting FFmpeg...".
    EXPECT_EQ(messages.size(), 2u);
}

TEST_F(FFmpegInstall, MissingArchiveGivesTheStatus) {
    // Nothing was published, so the loopback server answers the archive request with 404.
    auto m = manager();
    auto result = run_sync(runtime, m.ensure_available());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to download FFmpeg: 404 Not Found");
    EXPECT_FALSE(fs::exists(m.archive_path()));
}

TEST_F(FFmpegInstall, PresentBinaryNeedsNoRequest) {
    // An empty file at the binary path is enough for the manager to report success without any
    // request.
    trelvo_test::write_text(data() / "ffmpeg", "");
    auto m = manager();
    ASSERT_TRUE(run_sync(runtime, m.ensure_available()).has_value());
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(FFmpegInstall, SimultaneousInstallationsShareOneDownload) {
    // The 300 ms delay keeps the first download in flight while the other managers start. A single
    // hit proves they waited on it instead of downloading again.
    publish(make_zip({{"ffmpeg", kBinary}}), {}, std::chrono::milliseconds(300));
    std::vector<FFmpegManager> managers;
    for (int i = 0; i < 8; ++i) managers.push_back(manager());
    std::vector<std::future<Result<void>>> calls;
    for (auto& m : managers)
        calls.push_back(boost::asio::co_spawn(runtime.executor(), m.ensure_available(), boost::asio::use_future));
    for (auto& call : calls) EXPECT_TRUE(call.get().has_value());
    EXPECT_EQ(server.hits("/ffmpeg/getrelease/zip"), 1);
    EXPECT_EQ(trelvo_test::read_text(data() / "ffmpeg"), kBinary);
}

TEST_F(FFmpegInstall, UnconfiguredChecksumNeverInstalls) {
    publish(make_zip({{"ffmpeg", kBinary}}));
    HttpClientOptions http;
    http.ca_bundle = server.ca_file();
    // An empty checksum URL must stop the install before the archive is even requested.
    FFmpegManager m(runtime, data() / "ffmpeg", {}, FFmpegSource{server.url("/ffmpeg/getrelease/zip"), ""}, http,
                    temp());
    ASSERT_FALSE(run_sync(runtime, m.ensure_available()).has_value());
    EXPECT_EQ(server.hits("/ffmpeg/getrelease/zip"), 0);
    EXPECT_FALSE(fs::exists(m.binary_path()));
}

// The temporary folder is chosen when an installation needs it: a bad TMPDIR fails
// only the installation, with a text that names the folder, and the application
// starts and answers as usual.
TEST(FFmpegTemporaryFolder, ABadOneFailsOnlyTheInstallationAndIsNamed) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& home)> tmpdir;
        // This is the system's error text expected in the host's reply for each bad TMPDIR.
        const char* reason;
    } cases[] = {
        {"missing", [](const fs::path& home) { return home / "no such folder"; }, "No such file or directory"},
        {"a file",
         [](const fs::path& home) {
             trelvo_test::write_text(home / "plain file", "x");
             return home / "plain file";
         },
         "Not a directory"},
    };
    for (const auto& c : cases) {
        trelvo_test::TempDir home;
        const fs::path tmpdir = c.tmpdir(home.path());
        trelvo_test::HostProcess host(home.path(), {{"TMPDIR", tmpdir.string()}});
        // Settings still answer, which shows the bad TMPDIR did not stop start-up.
        EXPECT_TRUE(host.call("get_settings")["ok"].get<bool>()) << c.name << host.stderr_text();
        // A conversion needs FFmpeg, so it triggers the install that meets the bad folder.
        const auto reply = host.call("convert_video_to_mp3", {{"videoId", "v"}, {"videoPath", "/nothing"}});
        EXPECT_EQ(reply["error"], "Cannot use the temporary folder \"" + tmpdir.string() +
                                      "\" to install FFmpeg: " + c.reason)
            << c.name;
        EXPECT_EQ(host.finish(), 0) << c.name;
        EXPECT_EQ(host.stderr_text().find("Failed to initialize FFmpeg manager"), std::string::npos)
            << c.name << host.stderr_text();
    }

    // A folder the user may not write to; root may write anywhere, so the host runs as nobody.
    trelvo_test::TempDir home;
    const fs::path closed = home.path() / "closed";
    fs::create_directories(closed);
    // Home is opened to everyone so the unprivileged host can reach the closed folder. Mode 0555
    // then refuses it write access.
    fs::permissions(home.path(), fs::perms::all);
    fs::permissions(closed, fs::perms(0555));
    // When running as root, the host is started through setpriv with other user and group ids and
    // no supplementary groups. Otherwise it starts directly.
    const bool root = ::geteuid() == 0;
    if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to start a host as nobody";
    std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups", TRELVO_HOST_PATH};
    trelvo_test::HostProcess host(home.path(), {{"TMPDIR", closed.string()}},
                                  root ? "/usr/bin/setpriv" : TRELVO_HOST_PATH,
                                  root ? as_nobody : std::vector<std::string>{});
    const auto reply = host.call("convert_video_to_mp3", {{"videoId", "v"}, {"videoPath", "/nothing"}});
    EXPECT_EQ(reply["error"], "Cannot use the temporary folder \"" + closed.string() +
                                  "\" to install FFmpeg: Permission denied")
        << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

TEST(FFmpegFindFile, SearchesFoldersAndReportsAbsence) {
    trelvo_test::TempDir dir;
    fs::create_directories(dir.path() / "a" / "b");
    trelvo_test::write_text(dir.path() / "a" / "b" / "ffmpeg", "x");
    // The search goes down through nested folders and returns the full path of the match.
    EXPECT_EQ(FFmpegManager::find_file(dir.path(), "ffmpeg").value(), dir.path() / "a" / "b" / "ffmpeg");
    // The match is case-sensitive, and a missing root folder gives the same not-found error as a
    // failed search.
    EXPECT_EQ(FFmpegManager::find_file(dir.path(), "FFMPEG").error().message,
              "FFmpeg binary not found in extracted archive");
    EXPECT_EQ(FFmpegManager::find_file(dir.path() / "missing", "ffmpeg").error().message,
              "FFmpeg binary not found in extracted archive");
}

}  // namespace
}  // namespace trelvo_lib

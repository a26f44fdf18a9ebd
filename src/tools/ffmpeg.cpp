#include "tools/ffmpeg.hpp"

#include "base/diagnostics.hpp"
#include "base/quoted.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>

#include <dirent.h>

#ifndef TRELVO_FFMPEG_URL
#define TRELVO_FFMPEG_URL ""
#endif
#ifndef TRELVO_FFMPEG_CHECKSUM_URL
#define TRELVO_FFMPEG_CHECKSUM_URL ""
#endif

namespace trelvo_lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const char* const kNotFound = "FFmpeg binary not found in extracted archive";

InstallGate& install_gate() {
    static InstallGate gate;
    return gate;
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// The first 64-digit hexadecimal word: publishers write the bare digest or
// sha256sum's "<digest>  <name>".
Result<std::string> digest_in(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::string_view word = text.substr(start, i - start);
        bool hex = word.size() == 64;
        for (char c : word) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
        if (hex) {
            std::string digest(word);
            for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return digest;
        }
    }
    return fail("The FFmpeg checksum file holds no SHA-256 checksum");
}

Result<void> write_file(const fs::path& path, const std::string& body) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail(std::generic_category().message(errno));
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out) return fail(std::generic_category().message(errno));
    return {};
}

// Moves the unpacked binary to its place. The binary path only ever names a whole,
// executable file: a copy across file systems goes to a temporary name beside it first.
Result<void> move_into_place(const fs::path& found, const fs::path& binary) {
    std::error_code ec;
    fs::permissions(found, fs::perms(0755), fs::perm_options::replace, ec);  // best effort
    fs::rename(found, binary, ec);
    if (!ec) return {};
    if (ec != std::errc::cross_device_link) return fail(ec.message());

    static thread_local std::mt19937_64 random{std::random_device{}()};
    fs::path temp = binary.parent_path() / ("." + binary.filename().string() + ".install-" +
                                            std::to_string(random()));
    fs::copy_file(found, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(temp, fs::perms(0755), fs::perm_options::replace, ec);
    if (!ec) fs::rename(temp, binary, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(ec.message());
    }
    fs::remove(found, ec);
    return {};
}

bool is_inside(const fs::path& path, const fs::path& folder) {
    auto [in_folder, in_path] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return in_folder == folder.end() && in_path != path.end();
}

}  // namespace

FFmpegSource FFmpegSource::defaults() { return {TRELVO_FFMPEG_URL, TRELVO_FFMPEG_CHECKSUM_URL}; }

FFmpegManager::FFmpegManager(wvshell::Runtime& runtime, fs::path binary_path, ProgressSink progress,
                             FFmpegSource source, HttpClientOptions http, fs::path temp_dir)
    : runtime_(runtime),
      binary_path_(std::move(binary_path)),
      progress_(std::move(progress)),
      source_(std::move(source)),
      http_(std::move(http)),
      temp_dir_(std::move(temp_dir)) {
    http_.https_only = true;
}

// The system's temporary directory as the standard library finds it, named even
// when it is missing or no folder.
static fs::path system_temp_name() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return "/tmp";
}

// The folder for the archive and the unpacking directory: the system's temporary
// folder is shared with every user, so the fixed names live in a folder of this
// user's own (mode 0700, not a link, owned by us), or a fresh one when that is taken.
static Result<fs::path> private_temp_dir() {
    const fs::path base = system_temp_name();
    auto refused = [&](int error) {
        return fail("Cannot use the temporary folder " + quote_for_log(base.native()) +
                    " to install FFmpeg: " + std::generic_category().message(error));
    };
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) return refused(errno);
    if (!S_ISDIR(st.st_mode)) return refused(ENOTDIR);
    const fs::path dir = base / ("trelvo-" + std::to_string(::geteuid()));
    ::mkdir(dir.c_str(), 0700);
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
        return dir;
    std::string pattern = (base / "trelvo-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return refused(errno);
    return fs::path(pattern);
}

Result<fs::path> FFmpegManager::installation_folder() const {
    if (!temp_dir_.empty()) return temp_dir_;
    return private_temp_dir();
}

Result<std::shared_ptr<FFmpegManager>> FFmpegManager::create(const wvshell::AppHandle& app) {
    auto dir = app.path().app_data_dir();
    if (!dir) return fail(dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail(ec.message());
    // The application owns the manager: a strong handle here would keep it alive for ever.
    ProgressSink progress = [weak = app.weak()](const std::string& message) {
        if (auto app = weak.lock()) app.emit("ffmpeg-progress", wvshell::Json{{"message", message}});
    };
    return std::make_shared<FFmpegManager>(app.runtime(), *dir / "ffmpeg", std::move(progress));
}

void FFmpegManager::emit(const std::string& message) const {
    if (progress_) progress_(message);
}

asio::awaitable<Result<void>> FFmpegManager::ensure_available() {
    // A look at the file system, so on the blocking pool like any other.
    auto installed = [this] { return present(binary_path_); };
    if (co_await runtime_.run_blocking(installed)) co_return Result<void>{};
    // The archive and unpacking paths are the same for every installation in the
    // process, so only one may run at a time.
    auto held = co_await install_gate().acquire();
    if (co_await runtime_.run_blocking(installed)) co_return Result<void>{};
    co_return co_await download_ffmpeg();
}

asio::awaitable<Result<void>> FFmpegManager::download_ffmpeg() {
    emit("Downloading FFmpeg...");
    const std::string& url = source_.archive_url;
    emit("Downloading FFmpeg from " + url + "...");
    auto folder = co_await runtime_.run_blocking([this] { return installation_folder(); });
    if (!folder) co_return std::unexpected(folder.error());
    if (url.empty()) co_return fail("No FFmpeg download location was configured for this build");
    if (source_.checksum_url.empty())
        co_return fail("No FFmpeg checksum location was configured for this build; FFmpeg is not installed unverified");

    auto client = HttpClient::create(http_);
    if (!client) co_return std::unexpected(client.error());
    auto response = co_await async_get(runtime_, *client, url);
    if (!response) co_return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        co_return fail("Failed to download FFmpeg: " + status_text(response->status));

    const fs::path archive = archive_in(*folder);
    const fs::path unpack = extract_dir_in(*folder);
    auto written = co_await runtime_.run_blocking(
        [&archive, &response]() { return write_file(archive, response->body); });
    if (!written) co_return written;
    response->body = {};

    auto discard_archive = [&] {
        std::error_code ignored;
        fs::remove(archive, ignored);
    };
    auto sums = co_await async_get(runtime_, *client, source_.checksum_url);
    if (!sums) {
        discard_archive();
        co_return std::unexpected(sums.error());
    }
    if (sums->status < 200 || sums->status > 299) {
        discard_archive();
        co_return fail("Failed to download the FFmpeg checksum: " + status_text(sums->status));
    }
    auto expected = digest_in(sums->body);
    if (!expected) {
        discard_archive();
        co_return std::unexpected(expected.error());
    }
    auto actual = co_await runtime_.run_blocking([&archive]() { return sha256_file(archive); });
    if (!actual) {
        discard_archive();
        co_return std::unexpected(actual.error());
    }
    if (*actual != *expected) {
        discard_archive();
        co_return fail("Downloaded FFmpeg archive failed verification: its SHA-256 is " + *actual +
                       ", but the publisher lists " + *expected);
    }

    emit("Extracting FFmpeg...");
    auto unpacked = co_await runtime_.run_blocking([&]() -> Result<fs::path> {
        std::error_code ec;
        fs::remove_all(unpack, ec);  // a leftover from a failed installation must not be found
        fs::create_directories(unpack, ec);
        if (ec) return fail(ec.message());
        auto unzip = find_program("unzip");
        if (!unzip) return std::unexpected(unzip.error());
        auto status = run_inheriting(*unzip, {"-o", archive.string(), "-d", unpack.string()});
        if (!status) return std::unexpected(status.error());
        // unzip reports warnings with 1; anything above means the tree may hold a
        // partial binary, which must not be installed.
        if (*status > 1) return fail("Failed to extract FFmpeg: unzip exited with status " + std::to_string(*status));
        auto found = find_file(unpack, "ffmpeg");
        if (!found) return found;
        // A link is installed as the file it names, and only one from the archive:
        // a link to a file elsewhere would move that file away.
        const fs::path file = fs::canonical(*found, ec);
        const fs::path root = fs::canonical(unpack, ec);
        if (ec || !is_inside(file, root)) return fail(kNotFound);
        if (auto moved = move_into_place(file, binary_path_); !moved) return std::unexpected(moved.error());
        return *found;
    });
    if (!unpacked) co_return std::unexpected(unpacked.error());

    std::error_code ignored;
    fs::remove(archive, ignored);
    fs::remove_all(unpack, ignored);
    emit("FFmpeg ready!");
    co_return Result<void>{};
}

Result<fs::path> FFmpegManager::find_file(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fail(kNotFound);
    // readdir keeps the order in which the directory lists its entries.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) return fail(std::generic_category().message(errno));
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) return fail(std::generic_category().message(errno));
            break;
        }
        std::string entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        fs::path path = dir / entry_name;
        // Links are not followed: a link to a parent folder would never end.
        if (fs::is_directory(fs::symlink_status(path, ec))) {
            if (auto found = find_file(path, name)) return found;
            continue;
        }
        // Only a file can be the binary: a link to a folder, or to nothing, is passed over.
        if (entry_name == name && fs::is_regular_file(fs::status(path, ec))) return path;
    }
    return fail(kNotFound);
}

asio::awaitable<void> init_ffmpeg_task(wvshell::AppHandle app) {
    auto manager = app.state<FFmpegManager>();
    if (!manager) co_return;
    auto ready = co_await manager->ensure_available();
    if (!ready) log_error_line("Failed to initialize FFmpeg: " + ready.error().message);
}

}  // namespace trelvo_lib

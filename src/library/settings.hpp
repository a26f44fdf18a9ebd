#pragma once
// The user's settings and the store that keeps them in settings.json.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_file.hpp"
#include "json/json_record.hpp"

namespace wvshell {
class PathResolver;
}

namespace trelvo_lib {

struct Settings {
    std::optional<std::string> download_directory;
    bool enable_quality_selection = false;
    bool operator==(const Settings&) const = default;
};

nlohmann::ordered_json to_json(const Settings& settings);
void to_json(nlohmann::ordered_json& out, const Settings& settings);
void write_json(JsonOut& out, const Settings& settings);
bool read_json(JsonReader& reader, Settings& out);
Result<Settings> parse_settings(std::string_view text);

class SettingsStore {
public:
    static Result<std::shared_ptr<SettingsStore>> create(const wvshell::PathResolver& paths);
    // In the given application data directory (created when missing).
    static Result<std::shared_ptr<SettingsStore>> create_in(const std::filesystem::path& app_data_dir);

    explicit SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::filesystem::path& path() const noexcept { return file_.path(); }

    // The default settings when the file does not exist.
    Result<Settings> get_settings() const;
    Result<void> save_settings(const Settings& settings) const;
    // Stores the text as it is; the quality flag is kept.
    Result<void> set_download_directory(std::string directory) const;
    // Switches quality selection; the download directory is kept.
    Result<void> set_enable_quality_selection(bool enabled) const;

private:
    template <class F>
    Result<void> update(F&& change) const;

    JsonFile file_;
};

}  // namespace trelvo_lib

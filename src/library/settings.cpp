/*
 * Gives Settings its JSON forms through one field table that drives the tree, streamed writer and
 * reader alike, and keeps the values in settings.json under the application data directory.
 * SettingsStore reads straight from its JsonFile. Each save runs inside file_.change, and the
 * one-field setters reread the file inside that same change before writing, so the field they
 * leave alone keeps its stored value.
 */
#include "library/settings.hpp"

#include "wvshell/paths.hpp"

namespace trelvo_lib {

namespace {

using nlohmann::ordered_json;

// Absent means off; null is an error, which read_bool gives.
constexpr JsonField<Settings> kSettingsFields[] = {
    optional_field<&Settings::download_directory>("download_directory"),
    optional_field<&Settings::enable_quality_selection>("enable_quality_selection"),
};
// An array form may leave off the trailing quality flag.
constexpr JsonShape<Settings> kSettingsShape{"Settings", kSettingsFields, 1};

}  // namespace

ordered_json to_json(const Settings& settings) { return record_tree(settings, kSettingsShape); }
// This overload has the shape nlohmann's argument-dependent to_json lookup uses, so a Settings
// converts to ordered_json implicitly.
void to_json(ordered_json& out, const Settings& settings) { out = to_json(settings); }
void write_json(JsonOut& out, const Settings& settings) { write_record(out, settings, kSettingsShape); }
bool read_json(JsonReader& reader, Settings& out) { return read_record(reader, out, kSettingsShape); }

Result<Settings> parse_settings(std::string_view text) { return parse_json<Settings>(text); }

Result<std::shared_ptr<SettingsStore>> SettingsStore::create(const wvshell::PathResolver& paths) {
    auto dir = paths.app_data_dir();
    if (!dir) return fail(dir.error());
    return create_in(*dir);
}

Result<std::shared_ptr<SettingsStore>> SettingsStore::create_in(const std::filesystem::path& app_data_dir) {
    // The directory is made before the store exists; if that fails, its error is returned and no
    // store is built.
    if (auto made = ensure_directory(app_data_dir); !made) return std::unexpected(made.error());
    return std::make_shared<SettingsStore>(app_data_dir / "settings.json");
}

Result<Settings> SettingsStore::get_settings() const {
    return file_.read_value<Settings>();
}

Result<void> SettingsStore::save_settings(const Settings& settings) const {
    return file_.change([&] { return file_.write(settings); });
}

template <class F>
Result<void> SettingsStore::update(F&& change) const {
    // Reading inside the change that writes means the setter edits the file's current contents,
    // not a copy read earlier.
    return file_.change([&]() -> Result<void> {
        auto settings = get_settings();
        // A read error stops the update before anything is written.
        if (!settings) return std::unexpected(settings.error());
        change(*settings);
        return file_.write(*settings);
    });
}

Result<void> SettingsStore::set_download_directory(std::string directory) const {
    return update([&](Settings& s) { s.download_directory = std::move(directory); });
}

Result<void> SettingsStore::set_enable_quality_selection(bool enabled) const {
    return update([&](Settings& s) { s.enable_quality_selection = enabled; });
}

}  // namespace trelvo_lib

#include "library/download_names.hpp"

#include "library/file_mapping.hpp"

namespace trelvo_lib {

std::string cut_at_character(std::string_view text, std::size_t budget) {
    if (text.size() > budget) {
        std::size_t end = budget;
        // Step back over continuation bytes (10xxxxxx) to the start of a character.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text = text.substr(0, end);
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    }
    return std::string(text);
}

std::string download_base_name(std::string_view title, std::string_view video_id) {
    std::string base = cut_at_character(normalize_filename(title));
    if (base.empty()) base = cut_at_character(normalize_filename(video_id));
    if (base.empty()) base = "_";  // neither gives a name: the stand-in of every unusable one
    return base;
}

std::string download_folder_name(std::string_view name) { return cut_at_character(normalize_filename(name)); }

}  // namespace trelvo_lib

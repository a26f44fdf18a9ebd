#pragma once
// A text or path for a diagnostic line, in double quotes: quotes, backslashes and
// control characters escaped with a backslash, bytes that are not UTF-8 as \xNN, so
// a hostile file name cannot forge or split a log line.
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace trelvo_lib {

inline std::string quote_for_log(std::string_view text) {
    std::string out = "\"";
    char hex[16];
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            for (std::int32_t k = start; k < i; ++k) {
                std::snprintf(hex, sizeof hex, "\\x%02X", bytes[k]);
                out += hex;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
                    std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
                    out += hex;
                } else {
                    out.append(text.substr(start, i - start));
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace trelvo_lib

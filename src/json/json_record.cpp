/*
 * Writes and reads JSON text. JsonOut builds output in a growing buffer, handing full stretches to
 * a sink when one is set, and keeps a stack of per-container "has items" flags so commas,
 * indentation and key separators come out right; its strings are escaped and bad UTF-8 is replaced
 * by U+FFFD. written_string_end and WrittenRecordLayout::take_compact recognise text in exactly
 * the shape JsonOut writes and rewrite a pretty record compactly in place. JsonReader is a pull
 * parser over one text: callers read each value with a read_* call, walk containers with
 * next_element, next_key and colon, and finish with end_document. Only the first failure is
 * recorded, and its line and column are worked out only when error() asks. Both sides share the
 * word-at-a-time and SSE2 scans that find the bytes in a string that need attention.
 */
#include "json/json_record.hpp"

#include "base/quoted.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace trelvo_lib {

namespace {

// Takes an int so that the -1 that peek returns at the end of the text tests false.
constexpr bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// Bytes that end the fast scan of a string: the closing quote, an escape, a
// control character (not allowed unescaped) or the start of a multi-byte sequence.
constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    // Every byte from 0x80 up stops the scan, so each non-ASCII character goes through the UTF-8
    // check.
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// Index of the first of eight bytes that kStringStop stops at, or 8. Strings are
// mostly plain ASCII, so testing a word at a time is most of the reading and
// writing speed. Each mask may also flag bytes above a true hit (borrows run
// upwards), never below one, so its lowest flag is a true hit.
inline std::size_t first_string_stop(const unsigned char* p) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // After the swap the byte at the lowest address sits in the lowest bits on every machine, so
    // countr_zero divided by 8 is a byte index.
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    // Sets the high bit of each byte of v that is zero: subtracting one borrows out of a zero
    // byte, and & ~v drops bytes whose own high bit was already set.
    auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // The same borrow trick with 0x20 in every byte flags the bytes below a space, the control
    // characters.
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    // XOR with a repeated quote or backslash turns exactly those bytes into zeros; w & highs adds
    // every byte from 0x80 up.
    const std::uint64_t hits = zero_bytes(w ^ (ones * '"')) | zero_bytes(w ^ (ones * '\\')) | below_space | (w & highs);
    // For example a quote in the fourth byte sets bit 31 of hits; countr_zero gives 31, and 31 / 8
    // is index 3.
    return hits ? static_cast<std::size_t>(std::countr_zero(hits)) / 8 : 8;
}

#ifdef __SSE2__
// Sixteen bytes at a time, where the machine has the instructions: the index of
// the first byte at or after `i` that `stops` (a byte mask of a 16-byte block)
// flags, or the first index from which fewer than 16 bytes are left.
template <class Stops>
inline std::size_t skip_blocks(const unsigned char* s, std::size_t i, std::size_t n, Stops stops) noexcept {
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        // movemask gathers the top bit of each of the 16 compare results, bit k for byte k, so
        // countr_zero is the offset of the first flagged byte.
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops(v)));
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
        i += 16;
    }
    // Fewer than 16 bytes are left here; the caller scans them another way.
    return i;
}

inline __m128i quotes_and_escapes(__m128i v) noexcept {
    return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
}
#endif

// Index of the first stop byte at or after `i`, or n.
inline std::size_t skip_plain(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
#ifdef __SSE2__
    // As signed bytes everything from 0x80 up is negative, so one "less than 0x20"
    // finds both the control characters and the start of a multi-byte sequence.
    i = skip_blocks(s, i, n, [](__m128i v) {
        return _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), quotes_and_escapes(v));
    });
    // skip_blocks stops with 16 or more bytes left only when it found a stop byte.
    if (i + 16 <= n) return i;
#endif
    // With SSE2 this covers the last 8 to 15 bytes; without it, the whole text.
    while (i + 8 <= n) {
        const std::size_t k = first_string_stop(s + i);
        if (k < 8) return i + k;
        i += 8;
    }
    while (i < n && !kStringStop[s[i]]) ++i;
    return i;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0. Inlined
// into the string scans, which meet it at every non-ASCII character.
[[gnu::always_inline]]
inline std::size_t utf8_sequence_length(const unsigned char* s, std::size_t avail) noexcept {
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    // Checks the bound first, so a sequence cut off by the end of the text counts as malformed.
    auto cont = [&](std::size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
    // C0 and C1 could only begin overlong two-byte forms, so they are left to the final return 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // s[1] is read below for the range checks, so at least two bytes must be there.
        if (avail < 2) return 0;
        const unsigned char c1 = s[1];
        // E0 followed by anything below A0 would encode a code point below U+0800, which has a
        // shorter form.
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 2) return 0;
        const unsigned char c1 = s[1];
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    // Lone continuation bytes (80 to BF), C0, C1 and F5 to FF start no valid sequence.
    return 0;
}

// Encodes one code point as UTF-8, e.g. U+00E9 as C3 A9 (0xC0 | 0xE9 >> 6, then 0x80 | 0xE9 &
// 0x3F); parse_escape passes it only values up to U+10FFFF outside the surrogates.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Shortest text that reads back as the same double, always with a decimal point.
std::string float_text(double f) {
    // Fixed notation of any finite double fits: about 309 digits before the point for the largest,
    // about 324 after it for the smallest.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    // Whole numbers such as 1e20 come out with no point, so they gain one:
    // "100000000000000000000.0"; -0.0 becomes "-0.0".
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// How many bytes at the start of `s` one U+FFFD replaces: the longest prefix that
// could still have begun a valid sequence, and at least one byte.
std::size_t invalid_subpart_length(const unsigned char* s, std::size_t avail) noexcept {
    const unsigned char c = s[0];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // The lo..hi range for the second byte mirrors the overlong, surrogate and upper-limit checks
    // in utf8_sequence_length.
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    // Only a second byte inside the tighter range extends the subpart; later bytes need only be
    // continuation bytes. E2 82 41 gives 2 and E0 80 gives 1.
    if (i < avail && s[i] >= lo && s[i] <= hi) {
        ++i;
        while (i < need && i < avail && (s[i] & 0xC0) == 0x80) ++i;
    }
    return i;
}

}  // namespace

// With a sink the buffered text goes out first, so the buffer stays as small as the largest single
// write. Growth at least doubles: size 256, len_ 100, n 300 gives max(512, 400, 256) = 512.
void JsonOut::make_room(std::size_t n) {
    if (sink_ && len_ > 0) flush();
    if (buf_.size() - len_ < n) grow(std::max({2 * buf_.size(), len_ + n, std::size_t{256}}));
}

void JsonOut::grow(std::size_t size) {
    // Filling megabytes of room that is written over at once costs a pass of its own.
    buf_.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
}

// Without a sink nothing happens and the text stays in buf_; with one, len_ goes back to zero so
// the same buffer is reused.
void JsonOut::flush() {
    if (sink_ && len_ > 0) {
        sink_(std::string_view(buf_.data(), len_));
        len_ = 0;
    }
}

void JsonOut::new_line() {
    // Two spaces per open container: a member of an object inside an array gets a newline and four
    // spaces.
    const std::size_t indent = 2 * has_items_.size();
    // The pointer from room is written directly, so len_ is advanced by hand afterwards.
    char* p = room(1 + indent);
    p[0] = '\n';
    std::memset(p + 1, ' ', indent);
    len_ += 1 + indent;
}

void JsonOut::open(char bracket) {
    // The bracket is itself an item of the enclosing container, so it gets that container's comma
    // and line first.
    before_value();
    put(bracket);
    // A new container starts with no items, so its first value gets no comma.
    has_items_.push_back(false);
}

void JsonOut::close(char bracket) {
    // The flag is popped before new_line, so the closing bracket lines up with the parent's
    // indent; an empty container closes on its own line, as "[]" or "{}", even when pretty.
    const bool had_items = has_items_.back();
    has_items_.pop_back();
    if (had_items && pretty_) new_line();
    put(bracket);
}

// Separates the value from what came before: nothing after a key, otherwise a
// comma between items and, when pretty, a new indented line.
void JsonOut::before_value() {
    // The key already took the separator, and the value stays on the key's line.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value has nothing to be separated from.
    if (has_items_.empty()) return;
    // A comma only from the second item on, then the flag marks the container as having items.
    if (has_items_.back()) put(',');
    has_items_.back() = true;
    if (pretty_) new_line();
}

void JsonOut::key(std::string_view name) {
    before_value();
    // Keys go through the same escaping as string values.
    write_string(name);
    put(pretty_ ? std::string_view(": ") : std::string_view(":"));
    after_key_ = true;
}

void JsonOut::text(std::string_view text) {
    before_value();
    write_string(text);
}

void JsonOut::optional_text(const std::optional<std::string>& text) {
    if (text) this->text(*text);
    else null();
}

void JsonOut::optional_text(const std::optional<std::string_view>& text) {
    if (text) this->text(*text);
    else null();
}

void JsonOut::boolean(bool flag) {
    before_value();
    put(flag ? std::string_view("true") : std::string_view("false"));
}

void JsonOut::number(std::uint64_t number) {
    before_value();
    // 20 characters is the longest uint64_t, 18446744073709551615.
    char* p = room(20);
    // len_ is recomputed from the end that to_chars reports, measured from the start of buf_, so p
    // must be buf_.data() + len_.
    len_ = static_cast<std::size_t>(std::to_chars(p, p + 20, number).ptr - buf_.data());
}

void JsonOut::null() {
    before_value();
    put(std::string_view("null"));
}

void JsonOut::write_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    put('"');
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = i;
        // Plain bytes are copied in one piece per run, up to the next byte that needs attention.
        i = skip_plain(s, i, n);
        put(text.substr(run, i - run));
        if (i >= n) break;
        const unsigned char c = s[i];
        // Valid multi-byte sequences are copied unchanged; a malformed one becomes the three bytes
        // of U+FFFD and skips its longest possible prefix, so one bad sequence yields one
        // replacement.
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(s + i, n - i);
            if (len) {
                put(text.substr(i, len));
                i += len;
            } else {
                put(std::string_view("\xEF\xBF\xBD"));
                i += invalid_subpart_length(s + i, n - i);
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"': put(std::string_view("\\\"")); break;
            case '\\': put(std::string_view("\\\\")); break;
            case '\b': put(std::string_view("\\b")); break;
            case '\f': put(std::string_view("\\f")); break;
            case '\n': put(std::string_view("\\n")); break;
            case '\r': put(std::string_view("\\r")); break;
            case '\t': put(std::string_view("\\t")); break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                put(std::string_view(escaped, sizeof escaped));
            }
        }
    }
    put('"');
}

// Returns the index just past the closing quote of a string that starts at `at` in exactly the
// form write_string produces, or npos if anything else is found there, including the end of the
// text.
std::size_t written_string_end(std::string_view text, std::size_t at) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (at >= n || s[at] != '"') return std::string_view::npos;
    std::size_t i = at + 1;
    for (;;) {
        // Multi-byte characters are the caller's to check, over the whole text at
        // once: stopping at each of them here costs more than that check.
#ifdef __SSE2__
        i = skip_blocks(s, i, n, [](__m128i v) {
            // A byte with none of its top three bits set is 0x00 to 0x1F; bytes from 0x80 up are
            // not flagged.
            const __m128i control = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xE0))),
                                                   _mm_setzero_si128());
            return _mm_or_si128(control, quotes_and_escapes(v));
        });
#endif
        while (i < n && s[i] >= 0x20 && s[i] != '"' && s[i] != '\\') ++i;
        if (i >= n) return std::string_view::npos;
        const unsigned char c = s[i];
        if (c == '"') return i + 1;
        if (c != '\\' || i + 1 >= n) return std::string_view::npos;  // a raw control character
        // Only the escapes that write_string itself makes.
        switch (s[i + 1]) {
            case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': i += 2; continue;
            case 'u': break;
            default: return std::string_view::npos;
        }
        if (i + 6 > n || s[i + 2] != '0' || s[i + 3] != '0') return std::string_view::npos;
        auto lower_hex = [](unsigned char h) -> int {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            return -1;
        };
        const int high = lower_hex(s[i + 4]);
        const int low = lower_hex(s[i + 5]);
        // Only lowercase digits, and a first digit of 0 or 1, so the code is always below 0x20.
        if (high < 0 || high > 1 || low < 0) return std::string_view::npos;
        const int code = high * 16 + low;
        if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return std::string_view::npos;
        i += 6;
    }
}

bool WrittenRecordLayout::take_compact(std::string_view text, std::size_t& at, char*& to) const noexcept {
    // `to` may be behind `at` in the text itself, a piece overlapping where it goes.
    const auto put = [&to](std::string_view piece) {
        std::memmove(to, piece.data(), piece.size());
        to += piece.size();
    };
    // Each field must appear in order, with its opening literal and then a value: null for
    // nullable fields, otherwise a string that written_string_end accepts.
    for (const auto& field : fields_) {
        if (!take_literal(text, at, field.opening)) return false;
        const std::size_t value = at;
        // A value that starts with n but is not null falls through to written_string_end, which
        // fails it since it does not start with a quote.
        if (!(field.nullable && take_literal(text, at, "null"))) {
            at = written_string_end(text, at);
            // On any mismatch the result is false, leaving `at` part way and whatever was already
            // moved to `to` in place.
            if (at == std::string_view::npos) return false;
        }
        put(field.compact_opening);
        put(text.substr(value, at - value));
    }
    // The record must end with a newline, two spaces and the brace, which the compact form
    // replaces with a bare brace.
    if (!take_literal(text, at, "\n  }")) return false;
    *to++ = '}';
    return true;
}

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs dominate: skip them sixteen or eight bytes at a time, straight
        // to the first byte of a multi-byte sequence. From there, byte by byte to
        // the end of that block: text that has one such character has them close
        // together, and going back to the block scan between them costs more.
        std::size_t stop = n;
#ifdef __SSE2__
        // Whole files are checked at once: four blocks a step, one test of their
        // high bits together.
        while (i + 64 <= n) {
            const auto block = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k)); };
            const __m128i any = _mm_or_si128(_mm_or_si128(block(0), block(16)), _mm_or_si128(block(32), block(48)));
            // Bytes from 0x80 up are the only ones with the high bit set, so ORing four blocks and
            // testing once finds whether any of the 64 bytes is non-ASCII.
            if (_mm_movemask_epi8(any) != 0) break;
            i += 64;
        }
        i = skip_blocks(s, i, n, [](__m128i v) { return v; });  // the high bits
        // Byte by byte from the first high byte to the end of its 16-byte block; the outer loop
        // then goes back to the block scan.
        if (i + 16 <= n) stop = i + 16;
#endif
        if (stop == n) {
            while (i + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, s + i, 8);
                if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
                const std::uint64_t high = word & 0x8080808080808080ULL;
                if (high != 0) {
                    i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
                    break;
                }
                i += 8;
            }
        }
        // A sequence may run past stop; i then ends above it and the loop ends, and
        // utf8_sequence_length never reads past n.
        while (i < stop) {
            if (s[i] < 0x80) {
                ++i;
                continue;
            }
            const std::size_t len = utf8_sequence_length(s + i, n - i);
            if (len == 0) return false;
            i += len;
        }
    }
    return true;
}

// Only the first failure is kept, since later ones are usually its consequences; it always returns
// false, so callers can return its result.
bool JsonReader::fail_at(std::string message, std::size_t offset) {
    if (!failed_) {
        failed_ = true;
        message_ = std::move(message);
        error_offset_ = offset;
    }
    return false;
}

bool JsonReader::fail_here(std::string message) { return fail_at(std::move(message), pos_); }

bool JsonReader::fail_peeked(std::string message) {
    // One past pos_, so the column counts the peeked byte itself; capped at the end of the text.
    return fail_at(std::move(message), std::min(pos_ + 1, text_.size()));
}

AppError JsonReader::error() const {
    // Positions are worked out only here, so reading pays nothing for them. The
    // column counts the bytes of the line up to and including the offending one.
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < error_offset_ && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return AppError{message_ + " at line " + std::to_string(line) + " column " +
                    std::to_string(error_offset_ - line_start)};
}

// The caller has already consumed the first letter; EOF is reported at the end of the text, a
// wrong letter at that letter.
bool JsonReader::expect_ident(std::string_view rest) {
    for (const char c : rest) {
        if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", text_.size());
        if (text_[pos_] != c) return fail_peeked("expected ident");
        ++pos_;
    }
    return true;
}

bool JsonReader::parse_hex4(std::uint16_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ >= text_.size()) return fail_at("EOF while parsing a string", text_.size());
        const char c = text_[pos_];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return fail_peeked("invalid escape");
        ++pos_;
        // Hex digits of either case, e.g. "00E9" gives 0xE9.
        out = static_cast<std::uint16_t>(out * 16 + v);
    }
    return true;
}

// After the backslash; appends the unescaped text to scratch_.
bool JsonReader::parse_escape() {
    if (pos_ >= text_.size()) return fail_at("EOF while parsing a string", text_.size());
    const char c = text_[pos_++];
    switch (c) {
        case '"': scratch_.push_back('"'); return true;
        case '\\': scratch_.push_back('\\'); return true;
        // An escaped slash is accepted on reading, though write_string never makes one.
        case '/': scratch_.push_back('/'); return true;
        case 'b': scratch_.push_back('\b'); return true;
        case 'f': scratch_.push_back('\f'); return true;
        case 'n': scratch_.push_back('\n'); return true;
        case 'r': scratch_.push_back('\r'); return true;
        case 't': scratch_.push_back('\t'); return true;
        case 'u': break;
        default: return fail_here("invalid escape");
    }
    std::uint16_t unit;
    if (!parse_hex4(unit)) return false;
    std::uint32_t cp = unit;
    // A trailing surrogate with no leading one before it is rejected.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here("invalid unicode code point");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A leading surrogate must be followed by an escaped trailing one.
        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= text_.size()) return fail_at("EOF while parsing a string", text_.size());
            return fail_peeked("lone leading surrogate in hex escape");
        }
        pos_ += 2;
        std::uint16_t low;
        if (!parse_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_here("invalid unicode code point");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, cp);
    return true;
}

// After the opening quote. `out` views the text itself when the string holds no
// escape, and scratch_ otherwise.
bool JsonReader::parse_string_body(std::string_view& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    std::size_t start = pos_;
    // scratch_ is cleared only at this string's first escape, so a string without escapes leaves
    // it and any view into it alone; any string with an escape overwrites it, so a view into
    // scratch_ holds only until the next such string.
    bool copied = false;
    for (;;) {
        pos_ = skip_plain(s, pos_, n);
        if (pos_ >= n) return fail_at("EOF while parsing a string", n);
        const unsigned char c = s[pos_];
        if (c == '"') {
            if (copied) {
                // The plain run between the last escape and the closing quote.
                scratch_.append(text_.data() + start, pos_ - start);
                out = scratch_;
            } else {
                out = text_.substr(start, pos_ - start);
            }
            ++pos_;
            return true;
        }
        if (c == '\\') {
            if (!copied) {
                scratch_.clear();
                copied = true;
            }
            // The plain run before the backslash, then the unescaped text.
            scratch_.append(text_.data() + start, pos_ - start);
            ++pos_;
            if (!parse_escape()) return false;
            start = pos_;
            continue;
        }
        if (c < 0x20) {
            // The offset points just past the raw control character.
            ++pos_;
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        // Only bytes from 0x80 up reach here; a valid sequence is skipped whole.
        const std::size_t len = utf8_sequence_length(s + pos_, n - pos_);
        if (len == 0) return fail_peeked("invalid unicode code point");
        pos_ += len;
    }
}

bool JsonReader::read_string_view(std::string_view& out, std::string_view expected) {
    if (peek() != '"') return invalid_type(expected);
    ++pos_;
    return parse_string_body(out);
}

bool JsonReader::read_lasting_string(std::string_view& out) {
    if (!read_string_view(out, "a string")) return false;
    // A view into scratch_ would change with the next string.
    if (!out.empty() && out.data() == scratch_.data()) out = kept_.emplace_back(out);
    return true;
}

bool JsonReader::read_optional_lasting_string(std::optional<std::string_view>& out) {
    // Only the literal null counts as absent; anything else that is not a string gets the usual
    // type error from read_lasting_string.
    if (peek() == 'n') {
        ++pos_;
        if (!expect_ident("ull")) return false;
        out.reset();
        return true;
    }
    std::string_view value;
    if (!read_lasting_string(value)) return false;
    out = value;
    return true;
}

bool JsonReader::read_string(std::string& out) {
    std::string_view view;
    if (!read_string_view(view, "a string")) return false;
    out.assign(view);
    return true;
}

bool JsonReader::read_optional_string(std::optional<std::string>& out) {
    if (peek() == 'n') {
        ++pos_;
        if (!expect_ident("ull")) return false;
        out.reset();
        return true;
    }
    std::string value;
    if (!read_string(value)) return false;
    out = std::move(value);
    return true;
}

bool JsonReader::read_null(std::string_view expected) {
    if (peek() != 'n') return invalid_type(expected);
    ++pos_;
    return expect_ident("ull");
}

bool JsonReader::read_bool(bool& out) {
    const int c = peek();
    if (c == 't') {
        ++pos_;
        if (!expect_ident("rue")) return false;
        out = true;
        return true;
    }
    if (c == 'f') {
        ++pos_;
        if (!expect_ident("alse")) return false;
        out = false;
        return true;
    }
    return invalid_type("a boolean");
}

// Expects pos_ inside the text at a '-' or a digit, which callers check first; text_[pos_] is read
// without a bound check.
bool JsonReader::parse_number(Number& out) {
    const std::size_t start = pos_;
    const std::size_t n = text_.size();
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= n) return fail_at("EOF while parsing a value", n);
    if (!is_digit(text_[pos_])) return fail_peeked("invalid number");

    std::uint64_t value = 0;
    bool overflow = false;
    // A leading zero may not be followed by another digit, so "01" fails.
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < n && is_digit(text_[pos_])) return fail_peeked("invalid number");
    } else {
        while (pos_ < n && is_digit(text_[pos_])) {
            const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
            // value * 10 + digit fits only if value <= (max - digit) / 10; for
            // "18446744073709551616" the last 6 finds 1844674407370955161 above
            // 1844674407370955160. value then stays fixed while the digits are still consumed.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            else value = value * 10 + digit;
            ++pos_;
        }
    }
    // Kept for the range check below: without an exponent, a nonzero integer part means a
    // too-large result, not a too-small one.
    const bool integer_part_nonzero = value != 0 || overflow;
    // An integer that overflowed is read again as a float.
    bool is_float = overflow;
    int exponent_sign = 0;
    if (pos_ < n && text_[pos_] == '.') {
        ++pos_;
        if (pos_ >= n) return fail_at("EOF while parsing a value", n);
        if (!is_digit(text_[pos_])) return fail_peeked("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        is_float = true;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        exponent_sign = 1;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
            if (text_[pos_] == '-') exponent_sign = -1;
            ++pos_;
        }
        if (pos_ >= n) return fail_at("EOF while parsing a value", n);
        if (!is_digit(text_[pos_])) return fail_peeked("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        is_float = true;
    }

    if (!is_float) {
        if (!negative) {
            out.kind = Number::Kind::Unsigned;
            out.u = value;
            return true;
        }
        // -0 has no integer form; like other readers, it is the float -0.0.
        if (value != 0 && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            out.kind = Number::Kind::Signed;
            out.i = static_cast<std::int64_t>(0 - value);
            return true;
        }
    }
    out.kind = Number::Kind::Float;
    const char* first = text_.data() + start;
    // The whole span, sign included, goes to from_chars.
    const auto res = std::from_chars(first, text_.data() + pos_, out.f);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars reports overflow and underflow alike; underflow is a zero.
        const bool too_large = exponent_sign > 0 || (exponent_sign == 0 && integer_part_nonzero);
        if (too_large) return fail_here("number out of range");
        out.f = negative ? -0.0 : 0.0;
    }
    return true;
}

// Syntax only: a skipped value's range never matters.
bool JsonReader::skip_number() {
    // Accepts the same grammar as parse_number, with the same messages and offsets.
    const std::size_t n = text_.size();
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= n) return fail_at("EOF while parsing a value", n);
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < n && is_digit(text_[pos_])) return fail_peeked("invalid number");
    } else if (is_digit(text_[pos_])) {
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    } else {
        return fail_peeked("invalid number");
    }
    if (pos_ < n && text_[pos_] == '.') {
        ++pos_;
        if (pos_ >= n) return fail_at("EOF while parsing a value", n);
        if (!is_digit(text_[pos_])) return fail_peeked("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= n) return fail_at("EOF while parsing a value", n);
        if (!is_digit(text_[pos_])) return fail_peeked("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    return true;
}

bool JsonReader::read_optional_u32(std::optional<std::uint32_t>& out) {
    const int c = peek();
    if (c == 'n') {
        ++pos_;
        if (!expect_ident("ull")) return false;
        out.reset();
        return true;
    }
    // Anything that cannot start a number is passed to invalid_type, which names what was found.
    if (c != '-' && !is_digit(c)) return invalid_type("u32");
    Number num;
    if (!parse_number(num)) return false;
    switch (num.kind) {
        case Number::Kind::Unsigned:
            // E.g. 4294967296 is one above the largest u32 and fails.
            if (num.u > std::numeric_limits<std::uint32_t>::max())
                return fail_here("invalid value: integer `" + std::to_string(num.u) + "`, expected u32");
            out = static_cast<std::uint32_t>(num.u);
            return true;
        case Number::Kind::Signed:
            return fail_here("invalid value: integer `" + std::to_string(num.i) + "`, expected u32");
        case Number::Kind::Float:
            // "-0" ends up here, as floating point `-0.0`, as does "1.0".
            return fail_here("invalid type: floating point `" + float_text(num.f) + "`, expected u32");
    }
    return false;
}

// Reads the whole offending value so the message can name it, e.g. "invalid type: integer `5`,
// expected a string"; a malformed value reports its own error instead. Brackets are not consumed,
// as the value is not read.
bool JsonReader::invalid_type(std::string_view expected) {
    const int c = peek();
    std::string found;
    switch (c) {
        case -1: return fail_peeked("EOF while parsing a value");
        case '"': {
            ++pos_;
            std::string_view s;
            if (!parse_string_body(s)) return false;
            found = "string " + quote_for_log(s);
            break;
        }
        case 't':
            ++pos_;
            if (!expect_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++pos_;
            if (!expect_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case 'n':
            ++pos_;
            if (!expect_ident("ull")) return false;
            found = "null";
            break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (c != '-' && !is_digit(c)) return fail_peeked("expected value");
            Number num;
            if (!parse_number(num)) return false;
            switch (num.kind) {
                case Number::Kind::Unsigned: found = "integer `" + std::to_string(num.u) + "`"; break;
                case Number::Kind::Signed: found = "integer `" + std::to_string(num.i) + "`"; break;
                case Number::Kind::Float: found = "floating point `" + float_text(num.f) + "`"; break;
            }
        }
    }
    return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool JsonReader::skip_value() {
    // Iterative, so a deeply nested value that no record knows costs no stack.
    std::string open;  // the brackets that enclose the current position
    for (;;) {
        const int c = peek();
        switch (c) {
            case -1: return fail_peeked("EOF while parsing a value");
            case '"': {
                ++pos_;
                std::string_view ignored;
                if (!parse_string_body(ignored)) return false;
                break;
            }
            case 't': ++pos_; if (!expect_ident("rue")) return false; break;
            case 'f': ++pos_; if (!expect_ident("alse")) return false; break;
            case 'n': ++pos_; if (!expect_ident("ull")) return false; break;
            case '[':
            case '{': {
                ++pos_;
                open.push_back(static_cast<char>(c));
                bool first = true;
                std::string_view key;
                // The first separator check of a container: End for an empty one, otherwise the
                // first element, or the first key of an object, which still needs its colon.
                const auto next = c == '[' ? next_element(first) : next_key(first, key);
                if (next == Next::Error) return false;
                if (next == Next::End) {
                    open.pop_back();
                    break;
                }
                if (c == '{' && !colon()) return false;
                continue;  // the first element or member value
            }
            default:
                if (c != '-' && !is_digit(c)) return fail_peeked("expected value");
                if (!skip_number()) return false;
        }
        // A value ended; walk out of every container it closes.
        for (;;) {
            if (open.empty()) return true;
            bool first = false;
            std::string_view key;
            const auto next = open.back() == '[' ? next_element(first) : next_key(first, key);
            if (next == Next::Error) return false;
            if (next == Next::End) {
                open.pop_back();
                continue;
            }
            if (open.back() == '{' && !colon()) return false;
            // A comma and, for objects, a key and colon were read; the outer loop reads the next
            // value.
            break;
        }
    }
}

// Returns End after consuming ']'; Item means a value starts at the next byte; first must be true
// before the first call and is cleared on Item.
JsonReader::Next JsonReader::next_element(bool& first) {
    int c = peek();
    if (c == ']') {
        ++pos_;
        return Next::End;
    }
    if (!first) {
        if (c == ',') {
            ++pos_;
            c = peek();
            if (c == ']') {
                // "[1,]" is rejected here, past the comma.
                fail_peeked("trailing comma");
                return Next::Error;
            }
        } else {
            fail_peeked(c == -1 ? "EOF while parsing a list" : "expected `,` or `]`");
            return Next::Error;
        }
    } else if (c == -1) {
        fail_peeked("EOF while parsing a list");
        return Next::Error;
    }
    first = false;
    return Next::Item;
}

// On Item, key holds the member name, a view that follows the rules of parse_string_body, and the
// caller must call colon before reading the value.
JsonReader::Next JsonReader::next_key(bool& first, std::string_view& key) {
    int c = peek();
    if (c == '}') {
        ++pos_;
        return Next::End;
    }
    if (!first) {
        if (c == ',') {
            ++pos_;
            c = peek();
            if (c == '}') {
                fail_peeked("trailing comma");
                return Next::Error;
            }
        } else {
            fail_peeked(c == -1 ? "EOF while parsing an object" : "expected `,` or `}`");
            return Next::Error;
        }
    }
    // An object ending right after its opening brace or a comma is an EOF error here.
    if (c == -1) {
        fail_peeked("EOF while parsing an object");
        return Next::Error;
    }
    if (c != '"') {
        fail_peeked("key must be a string");
        return Next::Error;
    }
    first = false;
    ++pos_;
    return parse_string_body(key) ? Next::Item : Next::Error;
}

bool JsonReader::colon() {
    const int c = peek();
    if (c == ':') {
        ++pos_;
        return true;
    }
    return fail_peeked(c == -1 ? "EOF while parsing an object" : "expected `:`");
}

// For arrays of a known length, after the last expected element: anything but ']' means more
// elements than the caller takes.
bool JsonReader::end_fixed_array() {
    int c = peek();
    if (c == ']') {
        ++pos_;
        return true;
    }
    if (c == ',') {
        ++pos_;
        c = peek();
        return fail_peeked(c == ']' ? "trailing comma" : "trailing characters");
    }
    return fail_peeked(c == -1 ? "EOF while parsing a list" : "trailing characters");
}

bool JsonReader::end_document() {
    // A failure that a caller ignored still fails the document.
    if (failed_) return false;
    if (peek() != -1) return fail_peeked("trailing characters");
    return true;
}

}  // namespace trelvo_lib

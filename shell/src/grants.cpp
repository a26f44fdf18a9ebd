#include "wvshell/grants.hpp"

#include <nlohmann/json.hpp>

namespace wvshell {

namespace {

// Iterative glob matcher with backtracking to the last star.
bool match(std::string_view pat, std::string_view text, bool star_crosses_slash) {
    size_t p = 0, t = 0, star_p = std::string_view::npos, star_t = 0;
    bool star_any = false;
    while (t < text.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star_any = star_crosses_slash || (p + 1 < pat.size() && pat[p + 1] == '*');
            while (p < pat.size() && pat[p] == '*') ++p;
            star_p = p;
            star_t = t;
            continue;
        }
        if (p < pat.size() && (pat[p] == '?' ? text[t] != '/' : pat[p] == text[t])) {
            ++p;
            ++t;
            continue;
        }
        if (star_p != std::string_view::npos && (star_any || text[star_t] != '/')) {
            p = star_p;
            t = ++star_t;
            continue;
        }
        return false;
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) { return match(pattern, text, false); }
bool wildcard_match(std::string_view pattern, std::string_view text) { return match(pattern, text, true); }

std::expected<Grants, std::string> Grants::from_capability(std::string_view json_text) {
    try {
        const auto doc = nlohmann::json::parse(json_text);
        Grants g;
        GrantEntry entry;
        entry.local_only = doc.value("local", true);
        entry.windows = doc.at("windows").get<std::vector<std::string>>();
        for (const auto& op : doc.at("allow")) g.allowed_[op.get<std::string>()].push_back(entry);
        if (doc.contains("scopes"))
            for (const auto& [plugin, scope] : doc.at("scopes").items())
                g.scopes_[plugin] = Scope{scope.value("allow", std::vector<std::string>{}),
                                          scope.value("deny", std::vector<std::string>{})};
        return g;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("invalid capability file: ") + e.what());
    }
}

bool Grants::allows(std::string_view operation, bool own_page, std::string_view window_label) const {
    auto it = allowed_.find(operation);
    if (it == allowed_.end()) return false;
    for (const auto& entry : it->second) {
        if (entry.local_only && !own_page) continue;
        for (const auto& w : entry.windows)
            if (wildcard_match(w, window_label)) return true;
    }
    return false;
}

bool Grants::path_in_scope(std::string_view plugin, std::string_view path) const {
    auto it = scopes_.find(plugin);
    if (it == scopes_.end()) return false;
    for (const auto& d : it->second.deny)
        if (glob_match(d, path)) return false;
    for (const auto& a : it->second.allow)
        if (glob_match(a, path)) return true;
    return false;
}

bool Grants::url_in_scope(std::string_view plugin, std::string_view url) const {
    auto it = scopes_.find(plugin);
    if (it == scopes_.end()) return false;
    for (const auto& d : it->second.deny)
        if (wildcard_match(d, url)) return false;
    for (const auto& a : it->second.allow)
        if (wildcard_match(a, url)) return true;
    return false;
}

}  // namespace wvshell

#pragma once
// One page of a program's own, served as the window's "/index.html" from an asset
// table, the way the application serves its built front end.
#include <wvshell/context.hpp>

#include <string>
#include <string_view>

namespace trelvo_test {

class PageAssets {
public:
    explicit PageAssets(std::string_view html);
    PageAssets(const PageAssets&) = delete;
    PageAssets& operator=(const PageAssets&) = delete;
    // Refers to this object's bytes: keep it for as long as the table is used.
    wvshell::AssetTable table() const;

private:
    std::string compressed_;
};

}  // namespace trelvo_test

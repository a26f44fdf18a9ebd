#pragma once
// The plug-ins an application may add, each with its defaults.
#include "wvshell/app.hpp"

#include <memory>

namespace wvshell {

std::unique_ptr<Plugin> make_opener_plugin();  // open_url (URL scope), reveal_item_in_dir
std::unique_ptr<Plugin> make_shell_plugin();   // open (mail, telephone and web targets only)
std::unique_ptr<Plugin> make_fs_plugin();      // reads, exists, mkdir (file scope)
std::unique_ptr<Plugin> make_dialog_plugin();  // open, save, message, ask, confirm
std::unique_ptr<Plugin> make_http_plugin();    // fetch

// The shell's own namespaces ("event", "app"), always present.
std::vector<std::unique_ptr<Plugin>> make_core_plugins();

// Opens a URL in the system's default handler (from any thread).
bool open_with_system(const std::string& url);

}  // namespace wvshell

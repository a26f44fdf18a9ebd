#pragma once
// The commands on downloaded files: where a video's file is, its MP3 companion and
// stream address, deletion and clean-up, the ad-hoc list and MP3 conversion.
#include "commands/command.hpp"

namespace trelvo_lib {

void add_file_commands(CommandTable& table);
void add_cleanup_commands(CommandTable& table);
void add_conversion_commands(CommandTable& table);
void add_adhoc_commands(CommandTable& table);

}  // namespace trelvo_lib

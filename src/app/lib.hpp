#pragma once
// Start-up of the application core: the shell's builder with its plug-ins, the
// set-up hook that registers the managed values, and the command dispatcher.
#include <wvshell/app.hpp>

namespace trelvo_lib {

// Builds the application and runs its window event loop; returns the exit code.
int run();

// Adds the plug-ins in their order, the set-up hook and the dispatcher.
void configure(wvshell::Builder& builder);

// Creates and registers the managed values, then starts the background tasks.
// Any failure is fatal: start-up must not go on without its stores.
void setup_app(wvshell::AppHandle& app);

// Starts the named command as a task of its own; false for an unknown name.
bool dispatch_command(const wvshell::AppHandle& app, wvshell::Invocation& call);

// Takes many calls of one command whose table entry answers them together, and answers
// them a slice at a time on the blocking pool; false for any other command.
bool dispatch_each(const wvshell::AppHandle& app, wvshell::EachInvocation& calls);

}  // namespace trelvo_lib

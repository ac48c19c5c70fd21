#pragma once
// Start-up: the shell with the managed AppState, the command handler and the setup hook.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brannox/shell/shell.hpp"

namespace brannox::app {

// Runs the application until it exits; the process exit code.
int app_run(int argc, char** argv);

// Registers the shell plug-ins (updater, process, dialogs, file system, deep links), registers
// the brannox-plc scheme with the desktop (a failure there is ignored) and forwards opened deep
// links to the page as "deep-link".
Result<Ok> setup_hook(const shell::AppHandle& app);

// The plug-in registrations of the setup hook, in order. The first failure ends the
// registration; the plug-ins after it are never registered.
using PluginFactory = std::function<std::unique_ptr<shell::Plugin>()>;
Result<Ok> register_plugins(const shell::AppHandle& app, const std::vector<PluginFactory>& list);

// Steps after the plug-ins: scheme registration (result ignored) and the deep-link listener.
void install_deep_links(const shell::AppHandle& app,
                        const std::function<Result<Ok>(const std::string&)>& register_scheme);

// Takes the payload of "deep-link://new-url" (a JSON list of URLs) and emits the first URL as
// "deep-link"; anything else, or an empty list, emits nothing.
void deep_link_handler(const shell::AppHandle& app, const std::string& payload);

}  // namespace brannox::app

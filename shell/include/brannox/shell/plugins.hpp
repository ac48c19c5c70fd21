#pragma once
// The shell's plug-ins: updater (check, download, install: updater.hpp), process (exit, restart), dialogs (open, save,
// message), file system (scoped to the user's folders) and deep links (the brannox-plc scheme).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brannox/shell/shell.hpp"

namespace brannox::shell {

std::unique_ptr<Plugin> updater_plugin();
// The program's file, as it was named when first asked (the process plug-in asks at start).
const std::string& running_program_path();
std::unique_ptr<Plugin> process_plugin();
// `restart` replaces the real restart (tests observe it instead of being replaced).
std::unique_ptr<Plugin> process_plugin_with(std::function<void()> restart);
// Path operations of the page: resolve, normalize, join, dirname, basename, extname,
// is_absolute; relative paths are taken from the working folder.
std::unique_ptr<Plugin> path_plugin();
std::unique_ptr<Plugin> dialog_plugin();
std::unique_ptr<Plugin> fs_plugin();

class DeepLinkPlugin : public Plugin {
  public:
    std::string_view name() const override { return "deep-link"; }
    Result<Ok> init(const AppHandle& app) override;
    void invoke(const AppHandle& app, std::string_view operation, Json args,
                Responder respond) override;
    // Makes the desktop open links of `scheme` with this program, for the current user: a
    // .desktop entry under $XDG_DATA_HOME/applications and xdg-mime as the default handler.
    Result<Ok> register_scheme(const std::string& scheme);

  private:
    std::vector<std::string> schemes_;
};
std::unique_ptr<DeepLinkPlugin> deep_link_plugin();

// The file-system scope: allow patterns "$HOME/**", "$DOWNLOAD/**", "$DESKTOP/**",
// "$DOCUMENT/**". Paths are made absolute and canonical (symbolic links and ".." resolved) before
// the test, so no spelling of a path leads outside the allowed folders.
class FsScope {
  public:
    static FsScope from_patterns(const std::vector<std::string>& patterns);
    explicit FsScope(std::vector<std::filesystem::path> roots);
    Result<std::filesystem::path> check(const std::string& path) const;
    const std::vector<std::filesystem::path>& roots() const { return roots_; }

  private:
    std::vector<std::filesystem::path> roots_;
};

// The desktop road's dialogs (GTK); in browser mode the page answers dialogs itself.
void desktop_dialog(const AppHandle& app, std::string operation, Json args, Responder respond);

}  // namespace brannox::shell

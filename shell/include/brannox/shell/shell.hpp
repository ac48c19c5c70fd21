#pragma once
// The web-view shell: one application with managed state, a command handler for the page's
// commands, plug-ins for shell operations ("plugin:fs|read_text_file"), events pushed to the page,
// and two roads to a page: the desktop window (GTK + WebKitGTK) and the loopback browser mode.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "brannox/result.hpp"
#include "brannox/shell/async.hpp"
#include "brannox/shell/context.hpp"
#include "brannox/shell/events.hpp"

namespace brannox::shell {

using Json = nlohmann::json;
// A reply to the page: the JSON text of the result, or an error text.
using Reply = Result<std::string>;
// Answers one request; may be called from any thread, exactly once, never blocks.
using Responder = std::function<void(Reply)>;

enum class ShellMode { Desktop, Serve, Headless };

class ShellCore;
class Plugin;

// The handle of the running application that commands, plug-ins and hooks receive.
class AppHandle {
  public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

    // Pushes an event to every listening page. Never blocks the caller.
    Result<Ok> emit(std::string_view event, std::string payload_json) const;
    Result<Ok> emit(std::string_view event, Payload payload) const;
    // Events that belong together, pushed to each page in one step and in this order.
    Result<Ok> emit(std::initializer_list<Event> events) const;
    Runtime& runtime() const;
    EventHub& events() const;
    const AppContext& context() const;
    ShellMode mode() const;

    template <typename T>
    T& state() const;

    // Shell-internal events ("deep-link://new-url"): listeners receive the JSON payload text.
    void listen(std::string event, std::function<void(const std::string&)> listener) const;
    void trigger(std::string_view event, const std::string& payload) const;

    Result<Ok> register_plugin(std::unique_ptr<Plugin> plugin) const;
    bool has_plugin(std::string_view name) const;
    Plugin* plugin(std::string_view name) const;

    ShellCore& core() const { return *core_; }
    explicit operator bool() const { return static_cast<bool>(core_); }

  private:
    std::shared_ptr<ShellCore> core_;
};

struct IpcRequest {
    std::string command;
    Json args;  // an object
    Responder respond;
    AppHandle app;
};

// Returns true when it took the request (and will answer it), false for an unknown command.
using InvokeHandler = bool (*)(IpcRequest& request);
using SetupHook = Result<Ok> (*)(const AppHandle& app);

class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;  // the facility: "fs", "dialog", ...
    virtual Result<Ok> init(const AppHandle&) { return Ok{}; }
    virtual void invoke(const AppHandle& app, std::string_view operation, Json args,
                        Responder respond) = 0;
};

struct LaunchOptions {
    ShellMode mode = ShellMode::Desktop;
    std::uint16_t port = 0;
    std::optional<std::string> token;
    std::vector<std::string> urls;  // deep links given on the command line
    // Enables the hidden test-only commands. Set only by the environment variable
    // BRANNOX_TEST_COMMANDS=1, never by default.
    bool test_commands = false;
};
Result<LaunchOptions> parse_launch_options(int argc, char** argv);

class ShellCore : public std::enable_shared_from_this<ShellCore> {
  public:
    ShellCore(ShellMode mode, AppContext context, unsigned workers = 0);
    ~ShellCore();

    // The page's entry: a command of the application or a "plugin:facility|operation".
    void ipc(std::string command, Json args, Responder respond);

    // The page started listening for events: deep links that started the program go out now.
    void page_listens();

    void exit(int code);
    std::optional<int> exit_requested() const;
    // Called (on any thread) when the process plug-in asks to quit; the road's run loop ends.
    std::function<void(int)> on_exit;

    ShellMode mode;
    AppContext context;
    Runtime runtime;
    EventHub events;
    InvokeHandler invoke_handler = nullptr;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    std::vector<std::string> startup_urls;
    bool test_commands = false;

    std::mutex m;
    std::multimap<std::string, std::function<void(const std::string&)>, std::less<>> listeners;
    std::vector<std::unique_ptr<Plugin>> plugins;
    bool startup_urls_sent = false;
    std::optional<int> exit_code;
};

template <typename T>
T& AppHandle::state() const {
    return *static_cast<T*>(core_->states.at(std::type_index(typeid(T))).get());
}

class Builder {
  public:
    static Builder defaults() { return Builder(); }
    template <typename T>
    Builder& manage(T value) {
        states_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
        return *this;
    }
    Builder& invoke_handler(InvokeHandler h) {
        handler_ = h;
        return *this;
    }
    Builder& setup(SetupHook hook) {
        setup_ = hook;
        return *this;
    }
    // Builds the core for the given mode and runs the setup hook; the error of the hook, if any.
    Result<std::shared_ptr<ShellCore>> build(AppContext context, const LaunchOptions& options,
                                             unsigned workers = 0);
    // Builds and runs the chosen road until the application exits; the process exit code.
    int run(AppContext context, const LaunchOptions& options);

  private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    InvokeHandler handler_ = nullptr;
    SetupHook setup_ = nullptr;
};

// The roads (each in its own translation unit).
int run_serve(const std::shared_ptr<ShellCore>& core, const LaunchOptions& options);
int run_desktop(const std::shared_ptr<ShellCore>& core);

// Single instance of the desktop application: a second launch hands its deep links to the
// running one and ends.
bool forward_to_running_instance(const std::vector<std::string>& urls);
void listen_for_other_instances(const std::shared_ptr<ShellCore>& core);

std::string json_string(std::string_view text);  // a JSON string literal

}  // namespace brannox::shell

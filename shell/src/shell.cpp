/*
 * Provides the core's public surface: AppHandle forwards emits, listeners and plug-in lookups to a
 * shared ShellCore, guarding the core's lists with its mutex m. parse_launch_options turns argv
 * into LaunchOptions, Builder::build makes the core and runs the setup callback, and Builder::run
 * picks desktop, serve or headless mode. Commands from the page enter through ShellCore::ipc. It
 * routes plugin:facility|op names through the grant to the built-in facilities or to plug-ins, and
 * sends every other name to the app's invoke handler.
 */
#include "brannox/shell/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brannox::shell {

// Returns the text as a quoted JSON string literal. Invalid UTF-8 is replaced rather than thrown
// on, so any text can be embedded in a reply.
std::string json_string(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- AppHandle ---------------------------------------------------------------------------

Result<Ok> AppHandle::emit(std::string_view event, std::string payload_json) const {
    // Emitting through a handle with no core fails instead of dereferencing it.
    if (!core_) return fail("application is not running");
    core_->events.emit(event, std::move(payload_json));
    return Ok{};
}
Result<Ok> AppHandle::emit(std::string_view event, Payload payload) const {
    if (!core_) return fail("application is not running");
    core_->events.emit(event, std::move(payload));
    return Ok{};
}
Result<Ok> AppHandle::emit(std::initializer_list<Event> events) const {
    if (!core_) return fail("application is not running");
    core_->events.emit(events);
    return Ok{};
}
Runtime& AppHandle::runtime() const { return core_->runtime; }
EventHub& AppHandle::events() const { return core_->events; }
const AppContext& AppHandle::context() const { return core_->context; }
ShellMode AppHandle::mode() const { return core_->mode; }

// Several listeners may share one event name, and trigger runs all of them.
void AppHandle::listen(std::string event, std::function<void(const std::string&)> listener) const {
    std::lock_guard lk(core_->m);
    core_->listeners.emplace(std::move(event), std::move(listener));
}

// Copies the matching listeners under core_->m and calls them after releasing it, so a listener
// can call listen or trigger without blocking on that lock.
void AppHandle::trigger(std::string_view event, const std::string& payload) const {
    std::vector<std::function<void(const std::string&)>> targets;
    {
        std::lock_guard lk(core_->m);
        auto [b, e] = core_->listeners.equal_range(event);
        for (auto it = b; it != e; ++it) targets.push_back(it->second);
    }
    for (auto& f : targets) f(payload);
}

// Rejects a null plug-in or a name that is already registered. init runs before the lock is taken,
// so it may use this handle, and the plug-in is only kept if init succeeds.
Result<Ok> AppHandle::register_plugin(std::unique_ptr<Plugin> plugin) const {
    if (!plugin) return fail("no plug-in");
    if (has_plugin(plugin->name()))
        return fail("plug-in " + std::string(plugin->name()) + " is already registered");
    auto r = plugin->init(*this);
    if (!r) return fail("plug-in " + std::string(plugin->name()) + ": " + r.error());
    std::lock_guard lk(core_->m);
    core_->plugins.push_back(std::move(plugin));
    return Ok{};
}

// Linear search in which the first plug-in with the name wins.
Plugin* AppHandle::plugin(std::string_view name) const {
    std::lock_guard lk(core_->m);
    for (auto& p : core_->plugins)
        if (p->name() == name) return p.get();
    return nullptr;
}

bool AppHandle::has_plugin(std::string_view name) const { return plugin(name) != nullptr; }

// ---- options -----------------------------------------------------------------------------

Result<LaunchOptions> parse_launch_options(int argc, char** argv) {
    LaunchOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--serve") {
            o.mode = ShellMode::Serve;
        } else if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            // end must reach the terminator, so "80x" fails; 0 is allowed.
            if (!end || *end || v < 0 || v > 65535) return fail("invalid --port value");
            o.port = static_cast<std::uint16_t>(v);
        } else if (a == "--token" && i + 1 < argc) {
            o.token = argv[++i];
            if (o.token->empty()) return fail("--token must not be empty");
        } else if (a.starts_with("brannox-plc:")) {
            o.urls.emplace_back(a);
        } else {
            return fail(
                "unknown argument: " + std::string(a) +
                "\nusage: brannox-plc [--serve [--port N] [--token T]] [brannox-plc://...]");
        }
    }
    const char* t = std::getenv("BRANNOX_TEST_COMMANDS");
    // Only the exact value "1" turns test commands on.
    o.test_commands = t && std::strcmp(t, "1") == 0;
    return o;
}

// ---- ShellCore ---------------------------------------------------------------------------

ShellCore::ShellCore(ShellMode m, AppContext ctx, unsigned workers)
    : mode(m), context(std::move(ctx)), runtime(workers) {}

ShellCore::~ShellCore() { runtime.stop(); }

void ShellCore::page_listens() {
    std::vector<std::string> urls;
    {
        std::lock_guard lk(m);
        if (startup_urls_sent || startup_urls.empty()) return;
        startup_urls_sent = true;
        urls = startup_urls;
    }
    AppHandle(shared_from_this()).trigger("deep-link://new-url", Json(urls).dump());
}

// Records the code and calls on_exit outside the lock. Without an on_exit, the code is only stored
// for exit_requested.
void ShellCore::exit(int code) {
    std::function<void(int)> f;
    {
        std::lock_guard lk(m);
        exit_code = code;
        f = on_exit;
    }
    if (f) f(code);
}

std::optional<int> ShellCore::exit_requested() const {
    std::lock_guard lk(const_cast<std::mutex&>(m));
    return exit_code;
}

// Non-object arguments are replaced by an empty object first. For example plugin:app|version
// passes the grant check and replies with the version as a JSON string, while a plain name such as
// "save" goes to invoke_handler.
void ShellCore::ipc(std::string command, Json args, Responder respond) {
    if (!args.is_object()) args = Json::object();
    AppHandle app(shared_from_this());
    if (command.starts_with("plugin:")) {
        std::string_view rest = std::string_view(command).substr(7);
        auto bar = rest.find('|');
        // A plugin: command without '|' has no operation and is refused like an ungranted one.
        if (bar == std::string_view::npos) {
            respond(fail(command + " not allowed"));
            return;
        }
        std::string_view facility = rest.substr(0, bar), op = rest.substr(bar + 1);
        if (!context.grant.allows(facility, op)) {
            respond(fail(command + " not allowed"));
            return;
        }
        if (facility == "event") {
            if (op == "listen") page_listens();
            if (op == "emit") {
                auto name = args.value("event", std::string());
                if (name.empty()) return respond(fail("missing event name"));
                // The payload is passed on as serialized JSON, or as "null" when it is absent.
                events.emit(name, args.contains("payload") ? args["payload"].dump() : "null");
            }
            // Every granted event operation that gets this far replies null, listen included.
            respond(std::string("null"));
            return;
        }
        if (facility == "app") {
            if (op == "version") return respond(json_string(context.identity.version));
            if (op == "name") return respond(json_string(context.identity.product_name));
            if (op == "identifier") return respond(json_string(context.identity.identifier));
            if (op == "shell_version") return respond(json_string("0.1.0"));
        }
        // An app operation not listed above falls through to a plug-in named "app".
        if (Plugin* p = app.plugin(facility)) {
            p->invoke(app, op, std::move(args), std::move(respond));
            return;
        }
        respond(fail(command + " is not available in this shell"));
        return;
    }
    // respond is copied into the request, so it can still send the not-found reply when the
    // handler declines.
    IpcRequest req{command, std::move(args), respond, app};
    if (!invoke_handler || !invoke_handler(req)) respond(fail("command " + command + " not found"));
}

// ---- Builder -----------------------------------------------------------------------------

Result<std::shared_ptr<ShellCore>> Builder::build(AppContext context, const LaunchOptions& options,
                                                  unsigned workers) {
    // The builder's states, handler and launch options are copied into the new core before setup
    // runs, so setup sees them.
    auto core = std::make_shared<ShellCore>(options.mode, std::move(context), workers);
    core->states = states_;
    core->invoke_handler = handler_;
    core->startup_urls = options.urls;
    core->test_commands = options.test_commands;
    if (setup_) {
        auto r = setup_(AppHandle(core));
        // A failing setup returns its error, and the core is dropped.
        if (!r) return fail(std::move(r).error());
    }
    return core;
}

int Builder::run(AppContext context, const LaunchOptions& options) {
    // In desktop mode, deep links are first offered to an instance that is already running; if it
    // takes them, this process exits with 0.
    if (options.mode == ShellMode::Desktop && !options.urls.empty() &&
        forward_to_running_instance(options.urls))
        return 0;
    auto core = build(std::move(context), options);
    if (!core) {
        std::fprintf(stderr, "brannox-plc: start-up failed: %s\n", core.error().c_str());
        return 1;
    }
    switch (options.mode) {
        case ShellMode::Serve:
            return run_serve(*core, options);
        case ShellMode::Desktop:
            listen_for_other_instances(*core);
            return run_desktop(*core);
        case ShellMode::Headless:
            // Headless builds the core, runs setup and returns without serving anything.
            return 0;
    }
    return 0;
}

}  // namespace brannox::shell

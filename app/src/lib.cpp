/*
 * Parses the launch options, then configures the shell builder with the shared AppState, the
 * command handler and the setup hook. It builds the application context on a thread with an 8 MiB
 * stack and runs the app with that context. The setup hook registers the plug-ins, installs
 * deep-link forwarding, and makes runtime shutdown request an interrupt of any running scan. Exit
 * codes: 2 for bad options, 1 if the thread cannot be created, 101 if the context build fails.
 */
#include "brannox/app/lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "brannox/app/dispatcher.hpp"
#include "brannox/app/state.hpp"
#include "brannox/shell/plugins.hpp"

namespace brannox::app {

Result<Ok> register_plugins(const shell::AppHandle& app, const std::vector<PluginFactory>& list) {
    for (const auto& make : list) {
        auto r = app.register_plugin(make());
        if (!r) return r;
    }
    return Ok{};
}

void deep_link_handler(const shell::AppHandle& app, const std::string& payload) {
    // Parsing with exceptions disabled returns a discarded value on malformed text instead of
    // throwing.
    auto urls = nlohmann::json::parse(payload, nullptr, false);
    if (urls.is_discarded() || !urls.is_array() || urls.empty()) return;
    // Every element must be a string: ["a", 5] emits nothing, while ["x", "y"] emits "x".
    for (const auto& u : urls)
        if (!u.is_string()) return;
    (void)app.emit("deep-link", shell::json_string(urls[0].get<std::string>()));
}

void install_deep_links(const shell::AppHandle& app,
                        const std::function<Result<Ok>(const std::string&)>& register_scheme) {
    (void)register_scheme("brannox-plc");  // without it links do not reach us; all else works
    app.listen("deep-link://new-url",
               [app](const std::string& payload) { deep_link_handler(app, payload); });
}

Result<Ok> setup_hook(const shell::AppHandle& app) {
    auto r = register_plugins(
        app, {
                 shell::updater_plugin,
                 shell::process_plugin,
                 shell::dialog_plugin,
                 shell::fs_plugin,
                 shell::path_plugin,
                 [] { return std::unique_ptr<shell::Plugin>(shell::deep_link_plugin()); },
             });
    if (!r) return r;
    // Reached only after all six registrations succeeded; the cast assumes the plug-in named
    // "deep-link" is a DeepLinkPlugin, and the lambda below keeps this raw pointer.
    auto* deep_link = static_cast<shell::DeepLinkPlugin*>(app.plugin("deep-link"));
    install_deep_links(
        app, [deep_link](const std::string& scheme) { return deep_link->register_scheme(scheme); });
    // A scan that is running when the process ends stops at its next watchdog check instead of
    // keeping its thread, and so the process, alive.
    app.runtime().on_stop(
        [requests = app.state<AppState>().scan_interrupts] { requests->fetch_add(1); });
    return Ok{};
}

namespace {

struct ContextJob {
    const shell::AssetTable* assets;
    std::optional<shell::AppContext> result;
};

// Runs as the pthread start routine. No exception may leave it, so any exception leaves result
// empty, which app_run reports as exit code 101.
void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = shell::build_application_context(*job->assets);
    } catch (...) {
        job->result.reset();
    }
    return nullptr;
}

}  // namespace

int app_run(int argc, char** argv) {
    auto options = shell::parse_launch_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "brannox-plc: %s\n", options.error().c_str());
        return 2;
    }
    auto builder = shell::Builder::defaults();
    builder.manage(AppState::create());
    builder.invoke_handler(invoke_handler);
    builder.setup(setup_hook);

    // The context is built on a thread of its own with an 8 MiB stack.
    ContextJob job{&shell::embedded_assets(), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    // job is passed by address and stays valid because app_run joins the thread before reading job
    // or returning.
    int rc = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        return 1;
    }
    // After the join, job.result written by the other thread can be read here.
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "brannox-plc: building the application context failed\n");
        return 101;
    }
    return builder.run(std::move(*job.result), *options);
}

}  // namespace brannox::app

#pragma once
// A headless application with the real dispatcher, for driving commands synchronously.

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "brannox/app/dispatcher.hpp"
#include "brannox/app/state.hpp"

namespace brannox::app::testing {

struct Harness {
    std::shared_ptr<shell::ShellCore> core;

    explicit Harness(shell::SetupHook hook = nullptr, bool test_commands = false) {
        auto b = shell::Builder::defaults();
        b.manage(AppState::create());
        b.invoke_handler(invoke_handler);
        if (hook) b.setup(hook);
        shell::LaunchOptions o;
        o.mode = shell::ShellMode::Headless;
        o.test_commands = test_commands;
        auto r = b.build(shell::build_application_context(shell::embedded_assets()), o, 2);
        if (!r) throw std::runtime_error(r.error());
        core = *r;
    }
    // A command's task may still hold the core for a moment after its reply; the core (and its
    // thread pools) must be destroyed here, on the test's thread, never on one of its own.
    ~Harness() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (core.use_count() > 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    shell::AppHandle app() const { return shell::AppHandle(core); }
    AppState& state() const { return app().state<AppState>(); }

    // "ok:<json>" or "error:<text>"
    std::string call(const std::string& command, const char* args_json = "{}") const {
        auto p = std::make_shared<std::promise<shell::Reply>>();
        core->ipc(command, nlohmann::json::parse(args_json),
                  [p](shell::Reply r) { p->set_value(std::move(r)); });
        auto f = p->get_future();
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "timeout";
        auto r = f.get();
        return r ? "ok:" + *r : "error:" + r.error();
    }
    // The value of a reply that must succeed; any other reply throws with its text.
    nlohmann::json value(const std::string& command, const char* args_json = "{}") const {
        const std::string reply = call(command, args_json);
        if (!reply.starts_with("ok:")) throw std::runtime_error(command + ": " + reply);
        return nlohmann::json::parse(reply.substr(3));
    }
};

}  // namespace brannox::app::testing

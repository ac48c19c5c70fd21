/*
 * Implements the shell's built-in plugins for process control, dialogs, files, paths and deep
 * links, and the factories that create them. Each plugin receives an operation name and JSON
 * arguments and answers once through its Responder, with JSON text or a failure. File operations
 * are spawned as coroutines that run fs_operation on the blocking pool. Every path argument first
 * passes FsScope::check against roots built in FsPlugin::init from the configured patterns.
 * running_program_path records the executable's path at its first call, which ProcessPlugin::init
 * makes early, so a restart execs the file that now stands at that path.
 */
#include "brannox/shell/plugins.hpp"

#include "brannox/shell/updater.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

// Handed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace brannox::shell {

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    // An unset variable and an empty one both give the fallback.
    return v && *v ? std::string(v) : std::move(fallback);
}

std::string home_dir() { return env_or("HOME", "/root"); }

// A folder from ~/.config/user-dirs.dirs (XDG_DOWNLOAD_DIR="$HOME/Downloads"), else the default.
std::string user_dir(const std::string& key, const std::string& fallback) {
    // A missing file reads as empty, so the default is used.
    std::ifstream in(env_or("XDG_CONFIG_HOME", home_dir() + "/.config") + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key + "=")) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // Example: XDG_DOWNLOAD_DIR="$HOME/Downloads" with HOME=/home/u gives /home/u/Downloads. A
        // value that is still not absolute is skipped, and later lines are tried.
        if (v.starts_with("$HOME")) v = home_dir() + v.substr(5);
        if (!v.empty() && v.front() == '/') return v;
    }
    return home_dir() + "/" + fallback;
}

// The replace handler turns invalid UTF-8, such as text from a binary file, into U+FFFD instead of
// throwing.
Reply json_reply(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- process -------------------------------------------------------------------------------

void restart_process() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The arguments are rebuilt from the NUL-separated /proc/self/cmdline, so the new image starts
    // with the same ones.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> argv;
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) argv.push_back(arg);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // execv returns only on failure. The path recorded at start is tried first, then
    // /proc/self/exe, and if both fail the process ends with code 1 without cleanup.
    execv(running_program_path().c_str(), cargv.data());
    execv("/proc/self/exe", cargv.data());
    std::_Exit(1);
}

class ProcessPlugin : public Plugin {
  public:
    explicit ProcessPlugin(std::function<void()> restart) : restart_(std::move(restart)) {}
    std::string_view name() const override { return "process"; }
    Result<Ok> init(const AppHandle&) override {
        (void)running_program_path();  // named now, before anything can replace the file
        return Ok{};
    }
    void invoke(const AppHandle& app, std::string_view op, Json args, Responder respond) override {
        if (op == "exit") {
            // A missing code exits with 0.
            int code = args.value("code", 0);
            // Answered before exiting so the caller gets its reply.
            respond(std::string("null"));
            app.core().exit(code);
        } else if (op == "restart") {
            respond(std::string("null"));
            // The program starts again from its (possibly just replaced) file.
            if (restart_)
                restart_();
            else
                std::thread(restart_process).detach();
        } else {
            respond(fail("process: unknown operation " + std::string(op)));
        }
    }

  private:
    std::function<void()> restart_;
};

// ---- dialogs -------------------------------------------------------------------------------

class DialogPlugin : public Plugin {
  public:
    std::string_view name() const override { return "dialog"; }
    void invoke(const AppHandle& app, std::string_view op, Json args, Responder respond) override {
        if (app.mode() != ShellMode::Desktop) {
            respond(fail("dialogs are answered by the page in browser mode"));
            return;
        }
        desktop_dialog(app, std::string(op), std::move(args), std::move(respond));
    }
};

// ---- file system ---------------------------------------------------------------------------

// Files read line by line: `read_text_file_lines` opens one and answers its id, each
// `read_text_file_lines_next` answers the next line, and the end of the file closes it.
class LineReaders {
  public:
    // Caps the readers open at once: with 64 open, a further open fails.
    static constexpr std::size_t kMaxOpen = 64;

    Result<std::uint32_t> open(const fs::path& path) {
        auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
        if (!*in) return fail(std::error_code(errno, std::generic_category()).message());
        std::lock_guard lk(m_);
        if (open_.size() >= kMaxOpen) return fail("too many files open for reading by lines");
        const std::uint32_t id = next_++;
        open_.emplace(id, std::move(in));
        return id;
    }

    // {"line": text, "done": false}, then {"line": null, "done": true} at the end.
    Reply next(std::uint32_t id) {
        // The stream is taken out of the map so that getline runs without the lock; a concurrent
        // next for the same id meanwhile finds no entry and fails.
        std::unique_ptr<std::ifstream> in;
        {
            std::lock_guard lk(m_);
            auto it = open_.find(id);
            if (it == open_.end()) return fail("no file is open for reading by lines with id " + std::to_string(id));
            in = std::move(it->second);
            open_.erase(it);
        }
        std::string line;
        // At the end the stream is not put back, so it is destroyed on return and the file closes;
        // the id is unknown from then on.
        if (!std::getline(*in, line)) return json_reply({{"line", nullptr}, {"done", true}});
        // Drops the CR of a CRLF line end.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard lk(m_);
        open_.emplace(id, std::move(in));
        return json_reply({{"line", line}, {"done", false}});
    }

  private:
    std::mutex m_;
    std::map<std::uint32_t, std::unique_ptr<std::ifstream>> open_;
    std::uint32_t next_ = 1;
};

Reply fs_operation(const FsScope& scope, LineReaders& readers, const std::string& op,
                   const Json& args) {
    // Handled before any path check, since it carries a reader id, not a path.
    if (op == "read_text_file_lines_next") {
        if (!args.contains("rid") || !args["rid"].is_number_unsigned())
            return fail("missing argument `rid`");
        return readers.next(args["rid"].get<std::uint32_t>());
    }
    auto path_arg = [&](const char* key) -> Result<fs::path> {
        if (!args.contains(key) || !args[key].is_string())
            return fail(std::string("missing path argument `") + key + "`");
        // Returns the canonical form that passed the scope, which is what gets opened.
        return scope.check(args[key].get<std::string>());
    };
    std::error_code ec;
    auto os_error = [&](const std::error_code& e) { return Reply(fail(e.message())); };
    if (op == "rename") {
        auto from = path_arg("oldPath");
        if (!from) return fail(from.error());
        auto to = path_arg("newPath");
        if (!to) return fail(to.error());
        fs::rename(*from, *to, ec);
        return ec ? os_error(ec) : Reply(std::string("null"));
    }
    auto path = path_arg("path");
    if (!path) return fail(path.error());
    // recursive is read only from an options object and defaults to false.
    bool recursive = args.contains("options") && args["options"].is_object() &&
                     args["options"].value("recursive", false);
    // An error reads as false rather than as a failure.
    if (op == "exists") return json_reply(fs::exists(*path, ec));
    if (op == "mkdir") {
        if (recursive)
            fs::create_directories(*path, ec);
        else
            fs::create_directory(*path, ec);
        return ec ? os_error(ec) : Reply(std::string("null"));
    }
    if (op == "remove") {
        if (recursive)
            fs::remove_all(*path, ec);
        else
            fs::remove(*path, ec);
        return ec ? os_error(ec) : Reply(std::string("null"));
    }
    if (op == "read_dir") {
        Json out = Json::array();
        // Stops at the first iteration error and returns it, dropping the entries gathered so far;
        // per-entry type errors in e2 just read as false.
        for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            out.push_back({{"name", it->path().filename().string()},
                           {"isDirectory", it->is_directory(e2)},
                           {"isFile", it->is_regular_file(e2)},
                           {"isSymlink", it->is_symlink(e2)}});
        }
        return ec ? os_error(ec) : json_reply(out);
    }
    if (op == "write_text_file") {
        std::string data;
        // Either `data` or `contents` may carry the text; `data` wins when both are text.
        if (args.contains("data") && args["data"].is_string())
            data = args["data"];
        else if (args.contains("contents") && args["contents"].is_string())
            data = args["contents"];
        else
            return fail("missing text argument `data`");
        // Creates the file, or replaces its content if it exists.
        std::ofstream out(*path, std::ios::binary | std::ios::trunc);
        if (!out) return fail(std::error_code(errno, std::generic_category()).message());
        out << data;
        out.close();
        // close flushes, so a failed write may show only after it.
        if (!out) return fail("write failed");
        return std::string("null");
    }
    if (op == "read_text_file_lines") {
        auto id = readers.open(*path);
        // The reader id is answered as a JSON number for read_text_file_lines_next.
        return id ? json_reply(*id) : Reply(fail(id.error()));
    }
    if (op == "read_text_file" || op == "read_file") {
        std::ifstream in(*path, std::ios::binary);
        if (!in) return fail(std::error_code(errno, std::generic_category()).message());
        std::ostringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        if (op == "read_text_file") return json_reply(text);
        Json bytes = Json::array();
        // read_file answers the bytes as numbers from 0 to 255: "AB" becomes [65,66].
        for (unsigned char c : text) bytes.push_back(c);
        return json_reply(bytes);
    }
    return fail("fs: " + op + " is not available in this build");
}

Task<void> run_fs(std::shared_ptr<FsScope> scope, std::shared_ptr<LineReaders> readers,
                  AppHandle app, std::string op, Json args, Responder respond) {
    // Exceptions from the file system or JSON are turned into a failure reply, so respond is
    // called in every case.
    Reply r = co_await run_blocking(app.runtime().blocking_pool(), [&] {
        try {
            return fs_operation(*scope, *readers, op, args);
        } catch (const std::exception& e) {
            return Reply(fail(e.what()));
        }
    });
    respond(std::move(r));
}

class FsPlugin : public Plugin {
  public:
    std::string_view name() const override { return "fs"; }
    Result<Ok> init(const AppHandle& app) override {
        // The scope is fixed when init runs; later changes to the context's patterns have no
        // effect.
        scope_ = std::make_shared<FsScope>(FsScope::from_patterns(app.context().fs_scope));
        return Ok{};
    }
    void invoke(const AppHandle& app, std::string_view op, Json args, Responder respond) override {
        // invoke returns at once. The coroutine holds its own references to the scope and the
        // readers, so they stay alive until the task ends.
        app.runtime().spawn(run_fs(scope_, readers_, app, std::string(op), std::move(args),
                                   std::move(respond)));
    }

  private:
    std::shared_ptr<FsScope> scope_;
    std::shared_ptr<LineReaders> readers_ = std::make_shared<LineReaders>();
};

// ---- paths ---------------------------------------------------------------------------------

Reply path_operation(const std::string& op, const Json& args) {
    auto text = [&](const char* key) -> Result<std::string> {
        if (!args.contains(key) || !args[key].is_string())
            return fail(std::string("missing argument `") + key + "`");
        return args[key].get<std::string>();
    };
    auto joined = [&]() -> Result<fs::path> {
        if (!args.contains("paths") || !args["paths"].is_array())
            return fail("missing argument `paths`");
        fs::path out;
        for (const auto& p : args["paths"]) {
            if (!p.is_string()) return fail("`paths` holds a value that is not text");
            // operator/= lets an absolute element replace what came before: ["a","/b","c"] gives
            // /b/c.
            out /= p.get<std::string>();
        }
        return out;
    };
    auto normal = [](const fs::path& p) {
        // Example: "a/b/../" normalizes to "a/" and is trimmed to "a"; "/" stays as it is, and an
        // empty result becomes ".".
        std::string s = p.lexically_normal().string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s.empty() ? std::string(".") : s;
    };
    if (op == "resolve") {
        auto p = joined();
        if (!p) return fail(p.error());
        std::error_code ec;
        // Relative input is resolved against the current working directory.
        fs::path abs = fs::absolute(*p, ec);
        if (ec) return fail(ec.message());
        return json_reply(normal(abs));
    }
    if (op == "join") {
        auto p = joined();
        return p ? json_reply(normal(*p)) : Reply(fail(p.error()));
    }
    auto path = text("path");
    if (!path) return fail(path.error());
    fs::path p(*path);
    if (op == "normalize") return json_reply(normal(p));
    if (op == "is_absolute") return json_reply(p.is_absolute());
    fs::path trimmed(normal(p));
    if (op == "dirname") {
        // Example: "/usr/lib/" trims to "/usr/lib" and gives "/usr"; a bare "file" has no parent
        // and gives ".".
        if (trimmed == "/") return json_reply("/");
        auto parent = trimmed.parent_path();
        return json_reply(parent.empty() ? std::string(".") : parent.string());
    }
    // The root answers an empty name.
    if (op == "basename") return json_reply(trimmed == "/" ? std::string() : trimmed.filename().string());
    if (op == "extname") {
        auto ext = trimmed.extension().string();
        // "a.tar.gz" gives "gz"; a name without a dot, or a name like ".profile", has no extension
        // and fails.
        if (ext.empty()) return fail("the path has no extension");
        return json_reply(ext.substr(1));
    }
    return fail("path: " + op + " is not available in this build");
}

class PathPlugin : public Plugin {
  public:
    std::string_view name() const override { return "path"; }
    void invoke(const AppHandle&, std::string_view op, Json args, Responder respond) override {
        try {
            respond(path_operation(std::string(op), args));
        } catch (const std::exception& e) {
            respond(fail(e.what()));
        }
    }
};

// Runs argv[0], found through PATH, with stdout and stderr sent to /dev/null. It waits for the
// program and answers its exit code, or -1 when it cannot start, the wait fails or it did not exit
// normally.
int run_program(std::vector<std::string> argv) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The program's file as it was named at start: once an update has replaced that file,
// /proc/self/exe still names the old, deleted one, and starting it again would undo the update.
const std::string& running_program_path() {
    // Computed once at the first call, through thread-safe static initialization; if the link
    // cannot be read, the literal /proc/self/exe is kept.
    static const std::string path = [] {
        std::error_code ec;
        auto p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? std::string("/proc/self/exe") : p.string();
    }();
    return path;
}

// ---- scope ---------------------------------------------------------------------------------

FsScope::FsScope(std::vector<fs::path> roots) {
    // Roots are made canonical where possible so that check compares like with like; an error
    // keeps the lexical form.
    for (auto& r : roots) {
        std::error_code ec;
        auto c = fs::weakly_canonical(r, ec);
        roots_.push_back(ec ? r.lexically_normal() : c);
    }
}

FsScope FsScope::from_patterns(const std::vector<std::string>& patterns) {
    std::vector<fs::path> roots;
    for (const auto& p : patterns) {
        std::string base = p.ends_with("/**") ? p.substr(0, p.size() - 3) : p;
        if (base == "$HOME")
            base = home_dir();
        else if (base == "$DOWNLOAD")
            base = user_dir("XDG_DOWNLOAD_DIR", "Downloads");
        else if (base == "$DESKTOP")
            base = user_dir("XDG_DESKTOP_DIR", "Desktop");
        else if (base == "$DOCUMENT")
            base = user_dir("XDG_DOCUMENTS_DIR", "Documents");
        roots.emplace_back(base);
    }
    return FsScope(std::move(roots));
}

Result<fs::path> FsScope::check(const std::string& path) const {
    fs::path p(path);
    // A NUL would end the path early in the system calls: another file than the one checked.
    if (path.empty() || path.find('\0') != std::string::npos || !p.is_absolute())
        return fail("path not allowed: " + path);
    std::error_code ec;
    // Resolves symlinks and ".." in the existing part of the path, so "/home/u/../../etc" is
    // compared as "/etc".
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec) return fail("path not allowed: " + path);
    for (const auto& root : roots_) {
        // Compared by components: root /home/u accepts /home/u and /home/u/x but not /home/user2.
        auto [ri, ci] = std::mismatch(root.begin(), root.end(), c.begin(), c.end());
        // A root with a trailing slash ends in an empty element, which may stay unmatched.
        bool root_done = ri == root.end() || (std::next(ri) == root.end() && ri->empty());
        if (root_done) return c;
    }
    return fail("path not allowed: " + path);
}

// ---- deep links ----------------------------------------------------------------------------

Result<Ok> DeepLinkPlugin::init(const AppHandle& app) {
    // Missing keys, or a scheme that is not text, make at() or get() throw, and init then fails.
    const auto& s = app.context().plugin_settings;
    try {
        for (const auto& scheme : s.at("deep-link").at("desktop").at("schemes"))
            schemes_.push_back(scheme.get<std::string>());
    } catch (const std::exception&) {
        return fail("deep-link settings are missing");
    }
    return Ok{};
}

void DeepLinkPlugin::invoke(const AppHandle& app, std::string_view op, Json, Responder respond) {
    if (op == "get_current") {
        const auto& urls = app.core().startup_urls;
        // Answers the startup URLs as a JSON array, or null when there were none.
        respond(urls.empty() ? std::string("null") : Json(urls).dump());
        return;
    }
    respond(fail("deep-link: unknown operation " + std::string(op)));
}

Result<Ok> DeepLinkPlugin::register_scheme(const std::string& scheme) {
    std::error_code ec;
    // The handler runs whatever /proc/self/exe resolves to at this call.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the program: " + ec.message());
    fs::path dir = fs::path(env_or("XDG_DATA_HOME", home_dir() + "/.local/share")) / "applications";
    fs::create_directories(dir, ec);
    if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
    const std::string desktop_name = scheme + "-handler.desktop";
    std::ofstream out(dir / desktop_name, std::ios::trunc);
    // %u passes the opened URL, and NoDisplay keeps the entry out of menus.
    out << "[Desktop Entry]\nType=Application\nName=Brannox PLC\nExec=\"" << exe.string()
        << "\" %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" << scheme << ";\n";
    out.close();
    if (!out) return fail("cannot write " + (dir / desktop_name).string());
    // Makes the new entry the default handler; a non-zero exit code and a failed start both fail.
    int rc = run_program({"xdg-mime", "default", desktop_name, "x-scheme-handler/" + scheme});
    if (rc != 0) return fail("xdg-mime failed");
    return Ok{};
}

std::unique_ptr<Plugin> updater_plugin() { return updater_plugin_with({}); }
// An empty restart makes ProcessPlugin fall back to restart_process on a detached thread.
std::unique_ptr<Plugin> process_plugin() { return process_plugin_with({}); }
std::unique_ptr<Plugin> process_plugin_with(std::function<void()> restart) {
    return std::make_unique<ProcessPlugin>(std::move(restart));
}
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<FsPlugin>(); }
std::unique_ptr<Plugin> path_plugin() { return std::make_unique<PathPlugin>(); }
std::unique_ptr<DeepLinkPlugin> deep_link_plugin() { return std::make_unique<DeepLinkPlugin>(); }

}  // namespace brannox::shell

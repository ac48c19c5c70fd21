// The desktop road: one GTK window labelled "main" with a WebKitGTK web view. The page comes from
// the embedded asset table over the application's own URI scheme; the page's commands arrive
// through a script message handler, and replies and events go back through one queue that the
// main loop drains (at most one script evaluation in flight, so a slow page makes the queue
// coalesce instead of growing).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <clocale>
#include <cstdio>

#include "brannox/shell/plugins.hpp"
#include "brannox/shell/shell.hpp"

namespace brannox::shell {

namespace {

// Custom URI scheme served from the asset table; kOrigin is the page's origin, and
// on_decide_policy keeps navigation inside it.
constexpr const char* kScheme = "brannox";
constexpr const char* kOrigin = "brannox://localhost";

struct Desktop {
    std::shared_ptr<ShellCore> core;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<EventQueue> queue;  // replies and events for the page
    // Set by whichever thread first arms a drain, cleared by drain() on the main loop, so at most
    // one idle callback is queued at a time.
    std::atomic<bool> drain_scheduled{false};
    // Touched only on the main loop: true while a script evaluation is in flight, so drain() never
    // starts a second one.
    bool evaluating = false;
};

// Lets run_dialog find the window to parent its dialogs on; set in run_desktop.
Desktop* g_desktop = nullptr;

// The page side of the shell, present in every page before its own scripts run:
// window.__BRANNOX__.invoke(command, args) -> Promise and .listen(event, callback) -> unlisten.
// Replies and events arrive through window.__brannox.reply / .event.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.__BRANNOX__) return;
  const handler = window.webkit.messageHandlers.brannox;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  window.__brannox = {
    reply(id, envelope) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if ('ok' in envelope) p.resolve(envelope.ok); else p.reject(envelope.error);
    },
    event(name, payload) {
      for (const cb of (listeners.get(name) || []).slice()) {
        try { cb({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      handler.postMessage(JSON.stringify({ id, cmd, args: args || {} }));
    });
  }
  async function listen(event, cb) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(cb);
    await invoke('plugin:event|listen', { event });
    return () => {
      const list = listeners.get(event) || [];
      const i = list.indexOf(cb);
      if (i >= 0) list.splice(i, 1);
    };
  }
  window.__BRANNOX__ = { invoke, listen };
})();)JS";

// Only with BRANNOX_TEST_COMMANDS=1: the end-to-end test's probe, whatever page is shown.
constexpr const char* kSelfTestScript = R"JS((function () {
  const b = window.__BRANNOX__;
  const report = (text) => b.invoke('__test_report', { text });
  let updates = 0, last = -1, markers = 0;
  b.listen('deep-link', (e) => {
    report('deep link ' + e.payload);
    if (e.payload === 'brannox-plc://leave') {
      window.location.assign('http://127.0.0.1:9/elsewhere');
      setTimeout(() => report('still at ' + window.location.href), 1500);
    }
  });
  b.listen('watch-update', (e) => { updates++; last = e.payload.seq; });
  b.listen('test-marker', (e) => {
    if (++markers === 10) report('burst last=' + last + ' markers=' + markers + ' updates=' + updates);
  });
  b.listen('page-ping', async (e) => {
    await report('event received ' + JSON.stringify(e.payload));
    await b.invoke('__test_emit_burst', { count: 10000, padBytes: 100, markerEvery: 1000 });
  });
  b.listen('page-ping', () => {}).then(() =>
    b.invoke('__test_emit', { event: 'page-ping', payload: { from: 'page' } }));
})();)JS";

// Only with BRANNOX_TEST_COMMANDS=1, and only once the deep link brannox-plc://selftest-runtime
// arrives: the run-control probe. It runs, watches, forces, stops and debugs the local
// simulation through this road and reports what it saw.
constexpr const char* kRuntimeSelfTestScript = R"JS((function () {
  const b = window.__BRANNOX__;
  const report = (text) => b.invoke('__test_report', { text: 'runtime ' + text });
  const sample = 'PROGRAM Main\nVAR\n  counter : INT := 0; text : STRING;\nEND_VAR\n' +
                 'counter := counter + 1; text := REAL_TO_STRING(1.5);\nEND_PROGRAM\n';
  const states = [], hits = [];
  let rows = [], started = false;
  const until = async (cond, what) => {
    for (let i = 0; i < 1500 && !cond(); i++) await new Promise((r) => setTimeout(r, 10));
    if (!cond()) throw new Error('no ' + what + ' (states ' + states.join(',') + ', hits ' +
                                 JSON.stringify(hits) + ')');
  };
  const counter = () => rows.find((r) => r.name === 'counter');
  async function run() {
    try {
      await b.invoke('compile_source', { source: sample, fileName: 'main.st' });
      await b.invoke('plc_run', { config: { scan_cycle_ms: 10, max_cycle_ms: 1000 } });
      await until(() => states.includes('running') && counter() &&
                        Object.values(counter().value)[0] >= 3, 'rising counter');
      await b.invoke('force_variable', { name: 'counter', value: 7 });
      const watched = await b.invoke('get_watched_variables');
      const forced = watched.find((r) => r.name === 'counter');
      const text = watched.find((r) => r.name === 'text');
      await b.invoke('plc_stop');
      await until(() => states.includes('stopped'), 'stopped');
      // The task runs one more cycle at its next tick (10 ms) before it ends.
      await new Promise((r) => setTimeout(r, 100));
      await b.invoke('unforce_variable', { name: 'counter' });
      await b.invoke('set_breakpoint', { line: 5 });
      const position = await b.invoke('continue_execution');
      await until(() => hits.length > 0, 'breakpoint-hit after ' + JSON.stringify(position));
      report('ok ' + JSON.stringify({ forced: [forced.value, forced.quality],
        text: text && text.value, position,
        hit: hits[0], breakpoints: await b.invoke('get_breakpoints') }));
    } catch (err) {
      report('failed ' + err);
    }
  }
  b.listen('runtime-state', (e) => states.push(e.payload.state));
  b.listen('watch-update', (e) => { if (Array.isArray(e.payload)) rows = e.payload; });
  b.listen('breakpoint-hit', (e) => hits.push(e.payload));
  b.listen('deep-link', (e) => {
    if (e.payload === 'brannox-plc://selftest-runtime' && !started) {
      started = true;
      run();
    }
  });
})();)JS";

void add_script(WebKitUserContentManager* ucm, const char* source) {
    // Top frame only and at document start, so the bridge exists before any of the page's own
    // scripts run; the local reference is released once the content manager holds the script.
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
}

void schedule_drain(Desktop* d);

// Result and error are both discarded; clearing the flag and re-arming lets items that arrived
// during the evaluation go out as the next batch.
void on_evaluated(GObject* source, GAsyncResult* res, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
    if (v) g_object_unref(v);
    if (error) g_error_free(error);
    d->evaluating = false;
    schedule_drain(d);
}

// Main-loop callback that takes everything queued and sends it as one script, so a burst of
// thousands of events costs one evaluation.
gboolean drain(gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    d->drain_scheduled = false;
    // Nothing is taken while an evaluation runs; on_evaluated re-arms the queue, so the items wait
    // and coalesce instead of piling up scripts.
    if (d->evaluating) return G_SOURCE_REMOVE;
    auto items = d->queue->take();
    if (items.empty()) {
        // Without this, a wake-up that found nothing would leave no wake-up armed.
        schedule_drain(d);  // re-arm the wake-up
        return G_SOURCE_REMOVE;
    }
    // When the bridge is absent the wrapper returns quietly, and the whole batch is dropped.
    std::string script = "(function(){var b=window.__brannox;if(!b)return;";
    for (auto& item : items) {
        if (item.kind == QueueItem::Kind::Reply) {
            // item.text() is already a JSON envelope, so it is pasted unquoted: id 7 answered with
            // 3 becomes b.reply(7,{"ok":3});
            script += "b.reply(" + std::to_string(item.id) + "," + item.text() + ");";
        } else {
            // Names are quoted through json_string so any character in them stays inside a string
            // literal.
            script += "b.event(" + json_string(item.name) + "," + item.text() + ");";
        }
    }
    script += "})();";
    d->evaluating = true;
    webkit_web_view_evaluate_javascript(d->view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, on_evaluated, d);
    return G_SOURCE_REMOVE;
}

// Arms the queue so that the next item schedules one drain on the main loop.
void schedule_drain(Desktop* d) {
    // The ready callback may run on another thread; the exchange lets only the first wake-up queue
    // a drain, and g_idle_add moves the work onto the main loop.
    d->queue->when_ready([d] {
        if (!d->drain_scheduled.exchange(true)) g_idle_add(drain, d);
    });
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    // Both an empty path and "/" serve index.html; any other path must match an asset entry
    // exactly.
    if (path.empty() || path == "/") path = "/index.html";
    const Asset* asset = d->core->context.assets ? d->core->context.assets->find(path) : nullptr;
    std::optional<std::string> bytes = asset ? decompress(*asset) : std::nullopt;
    // A missing asset table, an unknown path and a failed decompression all end the request with a
    // not-found error.
    if (!bytes) {
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    // The decompressed string moves to the heap and GBytes wraps its buffer without copying; the
    // free function deletes the string once the last reference to the bytes is released.
    auto* copy = new std::string(std::move(*bytes));
    GBytes* gb = g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
    std::string type(mime_type(path));
    // Only the media type is set, without the parameter: "text/css; charset=utf-8" becomes
    // "text/css", and with no ';' (npos) substr keeps the whole string.
    auto semi = type.find(';');
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
    webkit_uri_scheme_response_set_content_type(response, type.substr(0, semi).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gb);
}

// {"id": n, "cmd": "...", "args": {...}} from the page.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge always posts JSON.stringify output; any non-string message is ignored without a
    // reply.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    // Parsed without exceptions: invalid JSON, or a message lacking an unsigned id or a string
    // cmd, is dropped silently and the page's promise stays pending.
    Json msg = Json::parse(text, nullptr, false);
    g_free(text);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("id") ||
        !msg["id"].is_number_unsigned() || !msg.contains("cmd") || !msg["cmd"].is_string())
        return;
    std::uint64_t id = msg["id"].get<std::uint64_t>();
    // The reply callback holds only a weak reference, so a reply arriving after shutdown has
    // unsubscribed the queue is dropped instead of keeping the queue alive.
    std::weak_ptr<EventQueue> weak = d->queue;
    // A message without args gets an empty object, the same as the bridge sends for undefined
    // args.
    Json args = msg.contains("args") ? std::move(msg["args"]) : Json::object();
    d->core->ipc(msg["cmd"].get<std::string>(), std::move(args), [weak, id](Reply r) {
        auto q = weak.lock();
        if (!q) return;
        std::string envelope =
            r ? "{\"ok\":" + *r + "}" : "{\"error\":" + json_string(r.error()) + "}";
        q->push({QueueItem::Kind::Reply, "", text_payload(std::move(envelope)), id});
    });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // New-window requests, such as window.open or target=_blank links, are always refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Returning FALSE leaves every other kind of decision to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(req);
    std::string origin = std::string(kOrigin) + "/";
    if (uri.starts_with(origin) || uri == kOrigin || uri == "about:blank") return FALSE;
    webkit_policy_decision_ignore(decision);  // never leave our own origin
    return TRUE;
}

// Queued with g_idle_add so gtk_main_quit runs on the main loop whichever thread asked to exit.
gboolean quit_main(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int run_desktop(const std::shared_ptr<ShellCore>& core) {
    if (!gtk_init_check(nullptr, nullptr)) {
        // Without a display nothing has been created yet, so returning 1 here leaks nothing.
        std::fprintf(stderr, "brannox-plc: cannot open a display (try --serve)\n");
        return 1;
    }
    // The toolkit has set the user's locale for the whole process; numbers written into
    // projects, wire frames, texts of the program and messages keep the decimal point.
    std::setlocale(LC_NUMERIC, "C");
    auto* d = new Desktop();
    d->core = core;
    // The one queue that carries both replies and events to the page; it is unsubscribed after
    // gtk_main returns.
    d->queue = core->events.subscribe();
    g_desktop = d;
    {
        std::lock_guard lk(core->m);
        // Installed under core->m; the handler ignores the code and only ends the loop, and
        // run_desktop reads the code afterwards through exit_requested().
        core->on_exit = [](int) { g_idle_add(quit_main, nullptr); };
    }

    WebKitWebContext* ctx = webkit_web_context_get_default();
    // Registered on the default context before any view exists, with the Desktop as the handler's
    // data.
    webkit_web_context_register_uri_scheme(ctx, kScheme, serve_asset, d, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    // Treating the scheme as secure and CORS-enabled gives the page a secure context and lets it
    // fetch its own assets through the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The detail "brannox" must match the handler name registered next and
    // window.webkit.messageHandlers.brannox in the bridge script.
    g_signal_connect(ucm, "script-message-received::brannox", G_CALLBACK(on_message), d);
    webkit_user_content_manager_register_script_message_handler(ucm, "brannox");
    add_script(ucm, kBridgeScript);
    // The test probes are added after the bridge because they use window.__BRANNOX__ as soon as
    // they run.
    if (core->test_commands) {
        add_script(ucm, kSelfTestScript);
        add_script(ucm, kRuntimeSelfTestScript);
    }

    d->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                           "user-content-manager", ucm, nullptr));
    g_signal_connect(d->view, "decide-policy", G_CALLBACK(on_decide_policy), d);

    const auto& w = core->context.window;
    d->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(d->window, w.label.c_str());
    gtk_window_set_title(GTK_WINDOW(d->window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(d->window), w.width, w.height);
    // Only an icon of exactly 32 by 32 RGBA bytes is used; the pixbuf reads window_icon's memory
    // directly, with no destroy function.
    if (core->context.window_icon.size() == 32 * 32 * 4) {
        GdkPixbuf* icon =
            gdk_pixbuf_new_from_data(core->context.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                     32, 32, 32 * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(d->window), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(d->window), GTK_WIDGET(d->view));
    // Closing the window ends gtk_main just as on_exit does.
    g_signal_connect(d->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    std::string url = std::string(kOrigin) + "/" + w.url;
    webkit_web_view_load_uri(d->view, url.c_str());
    gtk_widget_show_all(d->window);
    // Armed once here; from then on each drain and each finished evaluation re-arms it.
    schedule_drain(d);

    gtk_main();

    // After the loop: stop receiving events, take the requested exit code (0 when none, as when
    // the window was closed), then stop the runtime.
    core->events.unsubscribe(d->queue);
    auto code = core->exit_requested();
    core->runtime.stop();
    return code.value_or(0);
}

// ---- dialogs ---------------------------------------------------------------------------------

namespace {

// A dialog request carried to the main loop; run_dialog takes ownership and deletes it.
struct DialogJob {
    std::string op;
    Json args;
    Responder respond;
};

// Adds one "*.ext" glob per string in the filter's "extensions" array; non-string entries are
// skipped.
std::string first_filter_pattern(const Json& filter, GtkFileFilter* f) {
    std::string label;
    if (filter.contains("extensions") && filter["extensions"].is_array())
        for (const auto& ext : filter["extensions"])
            if (ext.is_string())
                gtk_file_filter_add_pattern(f, ("*." + ext.get<std::string>()).c_str());
    return label;
}

// Runs on the main loop; gtk_dialog_run nests a loop until the user answers, and each path calls
// respond exactly once.
gboolean run_dialog(gpointer data) {
    std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
    GtkWindow* parent = g_desktop ? GTK_WINDOW(g_desktop->window) : nullptr;
    // File-dialog options may come wrapped in an "options" object or as the arguments themselves.
    const Json& opts = job->args.contains("options") && job->args["options"].is_object()
                           ? job->args["options"]
                           : job->args;
    if (job->op == "message") {
        std::string text = job->args.value("message", std::string());
        std::string title = job->args.value("title", std::string());
        std::string kind = job->args.value("kind", std::string("info"));
        GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
        GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                "%s", text.c_str());
        if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
        std::vector<std::string> buttons;
        if (job->args.contains("buttons") && job->args["buttons"].is_array())
            for (const auto& b : job->args["buttons"])
                if (b.is_string()) buttons.push_back(b);
        // Without button labels a single "Ok" button is shown.
        if (buttons.empty()) buttons.push_back("Ok");
        for (std::size_t i = 0; i < buttons.size(); ++i)
            gtk_dialog_add_button(GTK_DIALOG(dlg), buttons[i].c_str(), static_cast<int>(i));
        int rc = gtk_dialog_run(GTK_DIALOG(dlg));
        gtk_widget_destroy(dlg);
        // Button i answers with response id i, so a click returns its label as a JSON string, and
        // closing the dialog gives a negative id and null: buttons ["Yes","No"] and a click on No
        // give "\"No\"".
        job->respond(rc >= 0 && rc < static_cast<int>(buttons.size())
                         ? json_string(buttons[static_cast<std::size_t>(rc)])
                         : std::string("null"));
        return G_SOURCE_REMOVE;
    }
    bool save = job->op == "save";
    bool directory = opts.value("directory", false);
    bool multiple = opts.value("multiple", false);
    // save takes precedence over directory, which turns an open dialog into a folder chooser.
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = opts.value("title", std::string(save ? "Save" : "Open"));
    GtkWidget* dlg =
        gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                    save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dlg);
    // Multiple selection only applies to open dialogs.
    gtk_file_chooser_set_select_multiple(chooser, multiple && !save);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (opts.contains("defaultPath") && opts["defaultPath"].is_string()) {
        std::string p = opts["defaultPath"];
        // For save, defaultPath supplies only the suggested file name; for open it is taken as the
        // starting folder.
        if (save)
            gtk_file_chooser_set_current_name(chooser, g_path_get_basename(p.c_str()));
        else
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
    }
    if (opts.contains("filters") && opts["filters"].is_array()) {
        for (const auto& filter : opts["filters"]) {
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, filter.value("name", std::string()).c_str());
            first_filter_pattern(filter, f);
            gtk_file_chooser_add_filter(chooser, f);
        }
    }
    // Stays null on cancel or when no file name is available; an array only for multiple selection
    // in an open dialog.
    Json answer = nullptr;
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        if (multiple && !save) {
            answer = Json::array();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* it = files; it; it = it->next) {
                answer.push_back(static_cast<char*>(it->data));
                g_free(it->data);
            }
            g_slist_free(files);
        } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
            answer = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(dlg);
    // Invalid UTF-8 in file names is replaced instead of making dump throw.
    job->respond(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
    return G_SOURCE_REMOVE;
}

}  // namespace

void desktop_dialog(const AppHandle&, std::string operation, Json args, Responder respond) {
    // Unknown operations fail at once on the calling thread; the others are posted to the main
    // loop, the only thread GTK may be used from.
    if (operation != "open" && operation != "save" && operation != "message") {
        respond(fail("dialog: unknown operation " + operation));
        return;
    }
    g_idle_add(run_dialog,
               new DialogJob{std::move(operation), std::move(args), std::move(respond)});
}

}  // namespace brannox::shell

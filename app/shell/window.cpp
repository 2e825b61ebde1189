/*
 * Runs the launcher's native window: a GTK top level that holds one WebKit view, whose page is
 * served from assets in memory over a private URI scheme. `create` brings up GTK, `open` builds
 * the window, then the view, and loads the page, and `run` blocks in the main loop until the
 * window is destroyed. A call from the page passes through the injected script and `on_message` to
 * the `Bridge`, and its answer is posted back to the main loop. Events for the page go the other
 * way: they gather in a queue and are handed over one batch at a time. Window events keep the
 * geometry and the maximized and focus flags current, and closing or restarting saves the
 * geometry.
 */
#include "app/shell/window.hpp"

#include <spdlog/spdlog.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "app/shell/page_events.hpp"
#include "app/shell/page_probe.hpp"
#include "app/shell/startup_marks.hpp"
#include "core/base/build_info.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"

namespace pellomire::app {

namespace {

constexpr const char* kScheme = "pellomire";
// The page's origin: the shell's own scheme with one host. Everything else is foreign.
constexpr std::string_view kOrigin = "pellomire://app";
// The first load must pass `is_own_uri`, or `on_decide_policy` would refuse it and the view would
// stay blank.
constexpr const char* kStartUri = "pellomire://app/index.html";
// The bridge's script lives in a world of its own: the page's scripts cannot see the message
// handler, and the script itself is injected into the top frame of the app's origin only, so
// no frame but the main one of our origin can reach the back end.
constexpr const char* kWorld = "pellomire-bridge";
// The bridge script spells this name out in `messageHandlers.pellomire`, so changing it here alone
// would break every call from the page.
constexpr const char* kHandler = "pellomire";
// Width of the band along the edges that resizes the frameless window.
constexpr double kEdge = 6.0;
// The page's own background (`--color-pit` of its style sheet, taken from there by the build):
// the window and the web view are painted in it until the page draws its first frame, so the
// window never flashes the toolkit's grey or the view's white.
constexpr unsigned kPageBackground = PELLOMIRE_PAGE_BACKGROUND;  // 0xRRGGBB

// Calls and answers cross between the two worlds as DOM events on the shared document, with
// strings as their detail. A call without a numeric id is dropped, since no answer could be
// matched to it. The answer is spliced in unquoted because it is JSON already: id 7 and answer
// `{"a":1}` give `{"id":7,"reply":{"a":1}}`. It must therefore be valid JSON, or the page receives
// text it cannot parse.
constexpr const char* kBridgeScript = R"js((() => {
  if (window.top !== window || location.protocol !== "pellomire:" || location.host !== "app") return;
  const handler = window.webkit.messageHandlers.pellomire;
  const reply = (text) =>
    document.dispatchEvent(new CustomEvent("pellomire:reply", { detail: text }));
  document.addEventListener("pellomire:call", (e) => {
    const message = e.detail;
    if (typeof message !== "string") return;
    let id;
    try {
      id = JSON.parse(message).id;
    } catch {
      return;
    }
    if (typeof id !== "number") return;
    handler.postMessage(message).then(
      (answer) => reply('{"id":' + id + ',"reply":' + answer + "}"),
      (err) => reply(JSON.stringify({ id, reply: { error: String((err && err.message) || err) } })),
    );
  });
  // The page applies a batch while this runs; the promise settles, and the shell sends the next
  // batch, once it has drawn a frame and no sooner than a tenth of a second after this batch
  // came: a few batches a second are enough for a human, however fast the game writes, and
  // whatever comes meanwhile waits in the shell's queue, which keeps only what the page would.
  // A page that draws no frame (hidden) is sent a batch about every fifth of a second.
  window.__pellomireDeliver = (batch) => {
    document.dispatchEvent(new CustomEvent("pellomire:events", { detail: batch }));
    return new Promise((done) => {
      setTimeout(() => requestAnimationFrame(() => done(null)), 100);
      setTimeout(() => done(null), 200);
    });
  };
})();)js";

bool is_own_uri(std::string_view uri) {
  return uri.size() > kOrigin.size() && uri.substr(0, kOrigin.size()) == kOrigin &&
         uri[kOrigin.size()] == '/';
}

// The comparison is case-sensitive and by prefix; a scheme not in the list, `file:` for example,
// is not handed to the system.
bool openable_externally(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"})
    if (uri.substr(0, scheme.size()) == scheme) return true;
  return false;
}

auto& log_shell() {
  return core::log::target("pellomire_lib::shell");
}

}  // namespace

// GTK and WebKit callbacks receive this object's raw address as their user data, so it must not
// move or die while the window or the view can still signal. Being held through a `unique_ptr`
// keeps the address fixed when its owner changes.
struct WindowShell::Impl final : AppHandle, WindowControls {
  // Held by reference: the context must outlive the shell, as assets, icons and the page's policy
  // are read from it for as long as the window lives.
  const BuildContext& context;
  std::vector<std::string> restart_args;
  // Not owned, and null until `open` sets it; a message that finds it null is answered with an
  // error.
  Bridge* bridge = nullptr;
  std::optional<std::filesystem::path> state_file;

  // Both `window` and `view` are set back to null when the window is destroyed, so work that runs
  // later from the main loop has to test them first.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  // Empty in an ordinary run. It stays a member because the probe's message handler writes to it
  // long after `add_probe` has returned.
  std::optional<PageProbe> probe;

  // The window's normal (not maximized) geometry, kept while it changes.
  WindowGeometry normal;
  // Follows what the window system reports in `on_window_state`, not what was last asked for.
  bool maximized = false;
  bool focused = false;

  // The last press of a mouse button in the page, for a drag the page starts.
  struct Press {
    // Zero means no press has been seen yet, as GDK numbers buttons from 1. The coordinates are
    // relative to the screen, which is what GTK's move drag takes.
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  } last_press;
  // Means something only while `hovering_edge` is true; the zero value it starts with is itself a
  // valid edge.
  GdkWindowEdge hover_edge{};
  bool hovering_edge = false;

  // Events wait here for the page, which takes them a batch at a time at its own pace: the
  // next batch goes once the page has applied the last one and drawn a frame (or shortly after,
  // when it draws none, hidden). Meanwhile the queue keeps only what the page would keep.
  PageEventQueue page_events;
  // Main thread only: a delivery is planned or on its way to the page.
  bool delivering = false;
  // True from the moment an idle callback is planned until it starts. It is atomic so that of
  // several threads emitting at once exactly one plans the callback.
  std::atomic<bool> delivery_wanted = false;

  explicit Impl(const BuildContext& c, std::vector<std::string> args)
      : context(c), restart_args(std::move(args)) {}

  // ---- AppHandle ----------------------------------------------------------------------------

  void emit(std::string_view event, std::string payload_json) override {
    // The queue decides whether the push calls for a delivery; when it returns false, nothing is
    // scheduled.
    if (page_events.push(event, std::move(payload_json))) want_delivery();
  }

  void emit_log(std::string_view event, std::string_view pack, std::string payload_json) override {
    if (page_events.push_log(event, pack, std::move(payload_json))) want_delivery();
  }
  std::size_t kept_log_records() const override { return kPageLogRecords; }
  void emit_logs(std::string_view event, std::string_view pack, std::string_view payloads,
                 std::span<const std::size_t> ends) override {
    if (page_events.push_logs(event, pack, payloads, ends)) want_delivery();
  }

  // The pack's name is ignored: the hold applies to the whole queue, not to the records of one
  // pack. A delivery is planned when the queue asks for it.
  void hold_log_records(std::string_view, bool held) override {
    if (page_events.hold_records(held)) want_delivery();
  }

  // Callable from any thread, as it touches only the atomic flag and `g_idle_add_full`, which GLib
  // lets any thread call. A burst of a hundred events before the main loop turns plans one
  // callback, not a hundred.
  void want_delivery() {
    if (delivery_wanted.exchange(true)) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::deliver_events, this, nullptr);
  }

  static gboolean deliver_events(gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Cleared before the queue is read: an event pushed from here on plans a callback of its own.
    // Clearing it after `deliver` could swallow the wake-up of an event that came just too late
    // for the batch.
    impl->delivery_wanted = false;
    // With a batch still on its way there is nothing to do here, because `delivered` looks at the
    // queue again when that batch settles.
    if (impl->delivering) return G_SOURCE_REMOVE;
    impl->deliver();
    return G_SOURCE_REMOVE;
  }

  // Main thread only, and only while `delivering` is false, which keeps one batch in flight at a
  // time and so keeps the batches in order.
  void deliver() {
    std::string batch = page_events.take_json();
    // The batch has already left the queue at this point, so once the view is gone its events are
    // discarded.
    if (batch.empty() || view == nullptr) return;
    delivering = true;
    // The page gets the batch as a string argument, not spelt out inside a script; a GVariant
    // string must be UTF-8, which every payload is (the game's lines are made so when read).
    gchar* text = g_utf8_validate(batch.data(), static_cast<gssize>(batch.size()), nullptr)
                      ? g_strndup(batch.data(), batch.size())
                      : g_utf8_make_valid(batch.data(), static_cast<gssize>(batch.size()));
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    // The variant takes ownership of `text`, and the call below takes over the finished
    // dictionary, so neither is freed here.
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_take_string(text));
    // `text` is a full copy, so the original is released now instead of being kept until the
    // function returns.
    batch = std::string();
    // A page that is not listening (still loading, or gone) drops the batch.
    webkit_web_view_call_async_javascript_function(
        view, "return window.__pellomireDeliver ? await window.__pellomireDeliver(batch) : null;",
        -1, g_variant_builder_end(&args), kWorld, nullptr, nullptr, &Impl::delivered, this);
  }

  // Runs when the page's promise settles or the call fails. The result itself is unused, but it
  // has to be collected and its reference dropped.
  static void delivered(GObject* source, GAsyncResult* result, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, nullptr))
      g_object_unref(value);
    // Cleared after a failure too; otherwise one failed call would stop all later deliveries. A
    // batch that failed is not sent again.
    impl->delivering = false;
    // Events that came during the flight found `delivering` set and planned nothing lasting, so
    // the next batch has to be started from here.
    if (impl->page_events.ready()) impl->deliver();
  }

  // Runs `fn` from the main loop, never inside this call, even when the caller is already on the
  // main thread. Whatever `fn` captures must therefore live until then.
  void post_to_main(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    // Freeing is left to the destroy notifier, which GLib runs after the callback and also when
    // the source is removed without having run.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void minimize_main_window() override {
    post_to_main([this] {
      // Tested inside the posted function, not before posting, because the window can be destroyed
      // between the two.
      if (window != nullptr) gtk_window_iconify(GTK_WINDOW(window));
    });
  }
  void unminimize_main_window() override {
    post_to_main([this] {
      if (window != nullptr) gtk_window_deiconify(GTK_WINDOW(window));
    });
  }
  void focus_main_window() override {
    post_to_main([this] { focus(); });
  }

  std::optional<std::string> open_url(const std::string& url) override {
    return platform::open_uri(url);
  }
  std::optional<std::string> open_folder(const std::filesystem::path& folder) override {
    return platform::open_folder(folder);
  }

  // Shows the dialog and returns at once; `done` is called later from the main loop, with an empty
  // result when the user cancels. It calls GTK directly instead of posting, so it must be called
  // on the main thread.
  void pick_file(const FileDialog& dialog, std::function<void(PickResult)> done) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        dialog.title.c_str(), GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    // Without extensions no filter is added and the dialog shows every file.
    if (!dialog.extensions.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
      for (const auto& ext : dialog.extensions) {
        std::string pattern = "*.";
        // Patterns match case-sensitively; "*.[pP][nN][gG]" takes both spellings.
        for (char ch : ext) {
          // Only ASCII letters have two spellings here; digits and other bytes are copied as they
          // are. The extension `mp3` becomes `*.[mM][pP]3`.
          char lower = static_cast<char>(g_ascii_tolower(ch));
          char upper = static_cast<char>(g_ascii_toupper(ch));
          if (lower == upper) {
            pattern += ch;
          } else {
            pattern += std::string("[") + lower + upper + "]";
          }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    // A signal handler carries a single pointer, so the callback moves to the heap; the response
    // handler deletes it.
    auto* cb = new std::function<void(PickResult)>(std::move(done));
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       auto* fn = static_cast<std::function<void(PickResult)>*>(p);
                       std::optional<std::filesystem::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // GTK returns null when the choice has no local path, and the result then
                         // stays empty, as after a cancel.
                         if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           chosen = std::filesystem::path(file);
                           g_free(file);
                         }
                       }
                       (*fn)(PickResult(std::move(chosen)));
                       delete fn;
                       // The toolkit does not own a native dialog, so this drops the reference
                       // taken at creation. It comes last, as the chosen name is read from the
                       // dialog above.
                       g_object_unref(d);
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // The monitors are read on the main thread and `done` is called there as well. Without a display
  // it still gets called, with an empty list.
  void list_monitors(std::function<void(std::vector<core::DisplayInfo>)> done) override {
    post_to_main([done = std::move(done)] {
      std::vector<core::DisplayInfo> monitors;
      if (GdkDisplay* display = gdk_display_get_default()) {
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
          GdkMonitor* m = gdk_display_get_monitor(display, i);
          GdkRectangle r;
          gdk_monitor_get_geometry(m, &r);
          // GDK measures in logical pixels; the monitor has scale times as many.
          int scale = std::max(1, gdk_monitor_get_scale_factor(m));
          const char* model = gdk_monitor_get_model(m);
          // A monitor of 1920 by 1080 logical pixels at scale 2 is reported as 3840 by 2160.
          // Negative sizes are raised to zero before the cast to unsigned, which would turn them
          // into huge numbers. A null or empty model name becomes no name.
          monitors.push_back(core::display_info(
              static_cast<std::uint32_t>(std::max(0, r.width) * scale),
              static_cast<std::uint32_t>(std::max(0, r.height) * scale), scale,
              model != nullptr && *model != '\0' ? std::optional<std::string>(model)
                                                 : std::nullopt));
        }
      }
      done(std::move(monitors));
    });
  }

  // ---- WindowControls -----------------------------------------------------------------------

  void minimize() override { gtk_window_iconify(GTK_WINDOW(window)); }
  // Decides by the last reported state: a second call made before the window system has answered
  // the first repeats the same request.
  void toggle_maximize() override {
    if (maximized) {
      gtk_window_unmaximize(GTK_WINDOW(window));
    } else {
      gtk_window_maximize(GTK_WINDOW(window));
    }
  }
  // Goes through `delete-event`, as the window manager's close does, so the geometry is saved
  // before the window is destroyed.
  void close() override { gtk_window_close(GTK_WINDOW(window)); }
  bool is_maximized() override { return maximized; }
  // Hands the pointer to the window manager, which needs the button, the place and the time of the
  // press that began the drag. `on_button_press` records them before the page sees the press, so
  // they are ready when the page's call arrives.
  void start_dragging() override {
    if (last_press.button == 0) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(last_press.button),
                               last_press.x_root, last_press.y_root, last_press.time);
  }
  // Saves the geometry and flushes the loggers first, since a successful restart does not come
  // back to do it. Reaching the last line means the restart failed, and its text is the error for
  // the caller.
  std::string restart() override {
    save_geometry();
    core::log::target("pellomire_lib").info("restarting");
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::error_code failed =
        platform::restart_process(platform::current_executable(), restart_args);
    return "не удалось перезапустить лаунчер: " + core::SourceError::os(failed).text;
  }

  // ---- the window ---------------------------------------------------------------------------

  std::vector<ScreenRect> work_areas() {
    std::vector<ScreenRect> areas;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    auto add = [&](GdkMonitor* m) {
      GdkRectangle r;
      gdk_monitor_get_workarea(m, &r);
      areas.push_back(ScreenRect{r.x, r.y, r.width, r.height});
    };
    if (primary != nullptr) add(primary);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (m != primary) add(m);
    }
    return areas;
  }

  void set_icons() {
    GList* list = nullptr;
    for (const auto& path : context.icons.paths()) {
      auto png = context.icons.get(path);
      // An icon that is missing or fails to decode is left out, and the window gets those that
      // remain.
      if (!png) continue;
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      GError* error = nullptr;
      // The image is complete only after a successful close, so both calls must pass before the
      // pixbuf is taken. If the write fails the close is skipped, so `error` is set at most once.
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->body.data()),
                                  png->body.size(), &error) &&
          gdk_pixbuf_loader_close(loader, &error)) {
        // The loader owns its pixbuf and is released at the end of the pass, so the list takes a
        // reference of its own.
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader))
          list = g_list_append(list, g_object_ref(pb));
      } else {
        log_shell().warn("failed to load the window icon {}: {}", path,
                         error ? error->message : "unknown error");
        // A loader has to be closed before its last reference goes; closing one that is closed
        // already does nothing.
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      if (error) g_error_free(error);
      g_object_unref(loader);
    }
    gtk_window_set_icon_list(GTK_WINDOW(window), list);
    // The window keeps its own references to the icons, so the list and those it holds can go.
    g_list_free_full(list, g_object_unref);
  }

  void save_geometry() {
    // Without a state file nothing is remembered between runs. The window test matters because the
    // maximized state and sizes describe a live window.
    if (!state_file || window == nullptr) return;
    // A maximized window is saved with its normal size plus the flag, so that restoring it down in
    // the next run gives the earlier size and not the whole screen.
    WindowGeometry g = normal;
    g.maximized = maximized;
    std::error_code ec;
    // Its error is not looked at, because a missing directory makes the save below fail, and that
    // is logged.
    std::filesystem::create_directories(state_file->parent_path(), ec);
    auto r = save_window_state(*state_file, g);
    if (!r.ok()) log_shell().warn("failed to save the window state: {}", r.error());
  }

  // Must run before `build_view`, which puts the view into this window. The window is only
  // prepared here and is not yet shown, so its size, place and background are settled before it
  // first appears.
  void build_window() {
    const WindowConfig& cfg = context.window;
    std::optional<WindowGeometry> saved;
    if (state_file) saved = load_window_state(*state_file);
    WindowGeometry g = place_window(saved, work_areas(), cfg);
    // Set before any event arrives: a window that starts maximized skips the update in
    // `on_configure`, so closing it in that state saves these values again.
    normal = g;

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[64];
    // `%06x` keeps leading zeros, so 0x00102a gives `#00102a`, where `%x` would give the invalid
    // `#102a`. The text has 37 characters and fits the buffer with its terminator.
    std::snprintf(rule, sizeof rule, "window { background-color: #%06x; }", kPageBackground);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), cfg.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable ? TRUE : FALSE);
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_size(GTK_WINDOW(window), g.width, g.height);
    // The position is used only when both coordinates are known; otherwise the window manager
    // chooses the place.
    if (g.x && g.y) gtk_window_move(GTK_WINDOW(window), *g.x, *g.y);
    // The normal size is given first, so it is what the window returns to when it is unmaximized.
    if (g.maximized) gtk_window_maximize(GTK_WINDOW(window));
    set_icons();

    g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&Impl::on_focus), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&Impl::on_focus), this);
    // Saved here, while the window still exists; by the time of `destroy` it is too late.
    // Returning FALSE lets GTK go on and destroy the window.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) {
                       static_cast<Impl*>(p)->save_geometry();
                       return FALSE;
                     }),
                     this);
    // Clearing both pointers turns posted work and deliveries that are still waiting into no-ops.
    // Quitting the main loop is what makes `run` return.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                       auto* impl = static_cast<Impl*>(p);
                       impl->view = nullptr;
                       impl->window = nullptr;
                       gtk_main_quit();
                     }),
                     this);
  }

  // The order matters: the context gets the scheme and the content manager gets the script and
  // handlers before the view exists, and the view is created from both. The page can then never
  // load without its bridge.
  void build_view() {
    // The web process sandbox of this API version is off unless asked for
    // (webkit_web_context_set_sandbox_enabled), so the page also runs where the launcher runs
    // as root, as in CI under Xvfb. What the page may do is bounded by its policy, the
    // navigation rule below and the bridge's own checks instead.
    web_context = webkit_web_context_new();
    // The page's files come from memory and it never navigates: caches would only hold copies.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, kScheme, &Impl::serve_request, this,
                                           nullptr);
    // Secure makes WebKit treat the scheme like https, so the page counts as a secure context;
    // CORS-enabled lets requests to the scheme take part in cross-origin checks.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no message can arrive with nobody
    // listening. The part after `::` limits the signal to this one handler name.
    g_signal_connect(content,
                     (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                     G_CALLBACK(&Impl::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                           kWorld);
    // Null-terminated, as WebKit expects. The probe's script is bound by the same list.
    const gchar* allow[] = {"pellomire://app/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    add_probe(content, allow);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, core::build_info::kDevelopment);
    // Development builds show the page's console (policy refusals among it) in the terminal.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                core::build_info::kDevelopment);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // One small page with a few animations: painted without compositing it shows at once and
    // keeps no layer textures or GL state in the web process (where there is no GPU, a software
    // GL builds its shaders before the first frame). The page blurs what lies under its overlays
    // itself, so the look does not depend on the mode.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // Built with `g_object_new` because the context and the content manager can be given only at
    // construction.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content, "settings", settings,
                                        nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    // Splits 0xRRGGBB into channels between 0 and 1: 0x336699 gives 0.2, 0.4 and 0.6. The view
    // thus shows the same colour as the window's style rule.
    const GdkRGBA background{((kPageBackground >> 16) & 0xff) / 255.0,
                             ((kPageBackground >> 8) & 0xff) / 255.0,
                             (kPageBackground & 0xff) / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);

    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    // Returning no widget refuses each new web view the page asks for. Links meant for a new
    // window are dealt with in `on_decide_policy`.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(&Impl::on_script_dialog), this);
    // The end of the web process is only logged: the window stays open and the page is not loaded
    // again.
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
          log_shell().error("the page's web process ended ({})",
                            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
        }),
        nullptr);
    // These handlers run before the view's own, so returning TRUE from them keeps the event from
    // the page.
    g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::on_button_press), this);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(&Impl::on_motion), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  }

  // The page benchmark's probe runs in the page's own world, where the frames and the screens
  // are; only a development run that names it gets the script and the handler.
  void add_probe(WebKitUserContentManager* content, const gchar* const* allow) {
    probe = PageProbe::from_environment();
    if (!probe) return;
    // Connected before the registration below, for the same reason as the bridge's handler. This
    // handler sends no reply, and messages other than strings are ignored.
    g_signal_connect(
        content, "script-message-received::pellomireProbe",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
          JSCValue* value = webkit_javascript_result_get_js_value(result);
          if (!jsc_value_is_string(value)) return;
          char* text = jsc_value_to_string(value);
          static_cast<Impl*>(self)->probe->write(text);
          g_free(text);
        }),
        this);
    webkit_user_content_manager_register_script_message_handler(content, "pellomireProbe");
    WebKitUserScript* script =
        webkit_user_script_new(probe->script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // ---- the page's files ---------------------------------------------------------------------

  static void serve_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    // The bare origin and the explicit document path lead to the same asset, and so to the same
    // policy header below.
    if (path.empty() || path == "/") path = kDocumentPath;
    if (path == kDocumentPath) startup_mark("document requested");
    std::optional<Asset> asset;
    if (is_own_uri(uri)) asset = impl->context.assets.get(path);
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // `g_bytes_new` copies the body, so the stream stays valid after `asset` is gone, however late
    // WebKit reads it.
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    // The policy goes with the document alone, as a page is governed by the policy it was itself
    // delivered with.
    if (path == kDocumentPath)
      soup_message_headers_append(headers, "Content-Security-Policy", impl->context.csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // WebKit holds references of its own to what it still has to read; these calls drop only the
    // ones taken here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- the bridge ---------------------------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // The page's first call comes from the top of its script.
    startup_mark("script started");
    // The answer may come long after this handler has returned, so the reply and the script
    // context are both kept alive until it has been delivered.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    // Answers go back on the main thread, whichever thread the command finished on.
    Bridge::Respond respond = [impl, reply, js](CommandResult r) {
      // The text is made on the thread that finished the command; everything that touches the
      // script engine waits for the main thread.
      std::string text = reply_json(r);
      // Releases the two references taken above, so `respond` must be called exactly once for each
      // message: a second call would release them twice, and no call would leave the page's
      // promise pending.
      impl->post_to_main([reply, js, text = std::move(text)] {
        JSCValue* answer = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        g_object_unref(js);
        webkit_script_message_reply_unref(reply);
      });
    };
    // The world and the injection rule already keep other frames out; the view's own page must
    // still be ours (a navigation in flight could otherwise race a message).
    const char* current = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
    if (current == nullptr || !is_own_uri(current) || !jsc_value_is_string(value) ||
        impl->bridge == nullptr) {
      // A refused message is answered through the same path, so the page's promise settles and the
      // references are released.
      respond(error_answer("the call did not come from the launcher's page"));
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text;
    g_free(text);
    impl->bridge->call_message(message, std::move(respond));
    // TRUE tells WebKit that the message is taken and that the reply object will be used, possibly
    // later.
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Leaves responses to WebKit's default. It must come first, because a response decision is not
    // a navigation decision and the cast below would not hold for it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Covers navigation in place only. One of our own addresses opened in a new window falls
    // through and is refused, as its scheme is not among those opened externally.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Links the player opens in a new window (target "_blank", or Ctrl/Shift held) go to the
    // system's handler; every other way off the page is refused.
    guint mods = webkit_navigation_action_get_modifiers(action);
    bool link =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    bool primary = webkit_navigation_action_get_mouse_button(action) == 1;
    // Alt, Meta or Super with the click stops it from being passed on, even if Ctrl or Shift is
    // held as well.
    bool other_mods = (mods & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
    // A Ctrl-click on an https link arrives as an ordinary navigation and counts here because of
    // the key; a plain click on the same link without `_blank` does not count and goes nowhere.
    bool new_window_click = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                            (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    if (link && primary && !other_mods && new_window_click &&
        webkit_navigation_action_is_user_gesture(action) && openable_externally(uri)) {
      if (auto e = platform::open_uri(uri)) log_shell().warn("cannot open {}: {}", uri, *e);
    }
    // Reached after an external open as well: the system's handler has the address, and the view
    // itself stays where it is.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Replaces WebKit's dialogs for `alert` and `confirm` with ones titled with the product's name.
  // Other kinds return FALSE and keep the default behaviour.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    auto kind = webkit_script_dialog_get_dialog_type(dialog);
    if (kind != WEBKIT_SCRIPT_DIALOG_ALERT && kind != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    bool confirm = kind == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // The page's message is passed as an argument to `"%s"`, so percent signs in it are shown as
    // they are and not read as a format.
    GtkWidget* box = gtk_message_dialog_new(
        GTK_WINDOW(impl->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), impl->context.product_name.c_str());
    // Runs a nested main loop until the dialog is answered, so posted work and event deliveries go
    // on meanwhile.
    gint response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // Only OK confirms; closing the dialog in another way counts as a refusal.
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    return TRUE;
  }

  // ---- window events ------------------------------------------------------------------------

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // While maximized the window's size is that of the screen, so `normal` keeps the values from
    // before.
    if (!impl->maximized) {
      int x = 0, y = 0, w = 0, h = 0;
      // Read through GTK instead of from the event, because these are the values that
      // `gtk_window_move` and the default size take back on the next start.
      gtk_window_get_position(GTK_WINDOW(impl->window), &x, &y);
      gtk_window_get_size(GTK_WINDOW(impl->window), &w, &h);
      impl->normal.x = x;
      impl->normal.y = y;
      impl->normal.width = w;
      impl->normal.height = h;
    }
    // Sent for each configure event, so a move without a change of size reports the same size
    // again.
    impl->emit(kResizedEvent, "{\"width\":" + std::to_string(e->width) +
                                  ",\"height\":" + std::to_string(e->height) + "}");
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    bool now = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    // The signal also fires for other state changes, such as minimizing or focus; only a change of
    // the maximized bit goes on to the page.
    if (now != impl->maximized) {
      impl->maximized = now;
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(impl->window), &w, &h);
      impl->emit(kResizedEvent,
                 "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}");
    }
    return FALSE;
  }

  // Serves both focus signals, with `e->in` telling them apart. Comparing with the stored flag
  // keeps repeats from the page.
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    bool now = e->in != 0;
    if (now != impl->focused) {
      impl->focused = now;
      impl->emit(kFocusEvent, now ? "{\"focused\":true}" : "{\"focused\":false}");
    }
    return FALSE;
  }

  // Which edge of the frameless window a point of the page is on, if any.
  std::optional<GdkWindowEdge> edge_at(double x, double y) {
    // A maximized window, or one configured as not resizable, has no resize band, so the page
    // receives the pointer right up to its edges.
    if (maximized || !context.window.resizable) return std::nullopt;
    int w = gtk_widget_get_allocated_width(GTK_WIDGET(view));
    int h = gtk_widget_get_allocated_height(GTK_WIDGET(view));
    // In a view 1000 wide, x below 6 is the left band and x from 994 on is the right one. Corners
    // are tested before sides: the point (3, 3) lies in both bands and must resize diagonally, not
    // just from the top.
    bool left = x < kEdge, right = x >= w - kEdge, top = y < kEdge, bottom = y >= h - kEdge;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // GDK sends an additional event for a double or triple click besides the plain presses;
    // skipping it leaves the record to the plain ones.
    if (e->type != GDK_BUTTON_PRESS) return FALSE;
    // Recorded for every button and before the edge test, since the page may start a drag from any
    // press it sees.
    impl->last_press =
        Press{e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time};
    if (e->button != 1) return FALSE;
    if (auto edge = impl->edge_at(e->x, e->y)) {
      // From here the window manager does the resizing. TRUE keeps the press from the page, which
      // would otherwise take it as a click on whatever lies under the band.
      gtk_window_begin_resize_drag(GTK_WINDOW(impl->window), *edge, 1, static_cast<gint>(e->x_root),
                                   static_cast<gint>(e->y_root), e->time);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    auto edge = impl->edge_at(e->x, e->y);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!edge) {
      // The page sets its own cursor again on this motion.
      if (impl->hovering_edge) gdk_window_set_cursor(gdk, nullptr);
      impl->hovering_edge = false;
      return FALSE;
    }
    // The cursor is changed only on entering the band or passing to another edge, not on each
    // motion along the same one.
    if (!impl->hovering_edge || impl->hover_edge != *edge) {
      static const std::pair<GdkWindowEdge, const char*> kCursors[] = {
          {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"}, {GDK_WINDOW_EDGE_NORTH, "n-resize"},
          {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"}, {GDK_WINDOW_EDGE_WEST, "w-resize"},
          {GDK_WINDOW_EDGE_EAST, "e-resize"},        {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"},
          {GDK_WINDOW_EDGE_SOUTH, "s-resize"},       {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
      };
      for (const auto& [k, name] : kCursors) {
        if (k != *edge) continue;
        // Returns null when the theme has no cursor of that name, and the window then shows the
        // default one. The window keeps its own reference, so ours is dropped.
        GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), name);
        gdk_window_set_cursor(gdk, cursor);
        if (cursor) g_object_unref(cursor);
      }
    }
    impl->hovering_edge = true;
    impl->hover_edge = *edge;
    // The band belongs to the frame: the page does not see the pointer there.
    return TRUE;
  }

  // Must run on the main thread. A minimized window is restored first, then raised and given the
  // focus.
  void focus() {
    if (window == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window));
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // Window managers that prevent focus stealing honour a present with a real timestamp.
    GdkWindow* gdk = gtk_widget_get_window(window);
    // The check is made at run time because a build with X11 support may be running on Wayland.
    // Before the window is realized there is no `GdkWindow`, and the current-time constant is used
    // instead.
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
#endif
    gtk_window_present_with_time(GTK_WINDOW(window), time);
  }
};

// Must be called before any other GTK use. `gtk_init_check` reports a missing display where
// `gtk_init` would end the process, so the caller gets an error it can show.
core::Result<std::unique_ptr<WindowShell>, std::string> WindowShell::create(
    const BuildContext& context, std::vector<std::string> restart_args) {
  // Set before GTK starts, because GTK takes the window's class from the program name, and
  // desktops use that to match a window to its launcher entry.
  g_set_prgname("pellomire");
  if (!gtk_init_check(nullptr, nullptr)) return std::string("cannot open the display");
  auto impl = std::make_unique<Impl>(context, std::move(restart_args));
  return std::unique_ptr<WindowShell>(new WindowShell(std::move(impl)));
}

WindowShell::WindowShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where `Impl` is complete, because destroying the `unique_ptr` needs the full type.
WindowShell::~WindowShell() = default;

// The handle and the controls are two interfaces of the same object; both references are valid
// only as long as the shell lives.
AppHandle& WindowShell::handle() {
  return *impl_;
}
WindowControls& WindowShell::controls() {
  return *impl_;
}

// Call once, after `create` and before `run`. The bridge is kept by address and must outlive the
// window. Both fields are set first because building the window reads the state file and a loaded
// page may call the bridge at once.
void WindowShell::open(Bridge& bridge, std::optional<std::filesystem::path> state_file) {
  impl_->bridge = &bridge;
  impl_->state_file = std::move(state_file);
  impl_->build_window();
  impl_->build_view();
  webkit_web_view_load_uri(impl_->view, kStartUri);
  gtk_widget_show_all(impl_->window);
}

// Acts at once and so belongs on the main thread; other threads go through the `AppHandle` method
// of the same name, which posts.
void WindowShell::focus_main_window() {
  impl_->focus();
}

// Returns once the `destroy` handler has quit the loop; the exit code is always 0.
int WindowShell::run() {
  gtk_main();
  return 0;
}

}  // namespace pellomire::app

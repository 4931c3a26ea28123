// A small program on the shell layer, for the shell's own tests: the main
// window with its title bar, the window commands the title bar calls, and a
// few commands that show the contract (ping, events and a channel).
//   shell_demo [--host web] [--port N] [--fail-setup TEXT] [--frame-probe URL]
// --frame-probe: once the page has loaded, the top document calls ping and
// loads an image through viruvi, then frames URL (a page that tries the same)
// and shows two target="_blank" links, at y 300 and 400 in the window.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace {

using nlohmann::json;

// Parses with exceptions turned off, so broken JSON comes back as a discarded value. That and any
// non-object, such as `[1]`, become {}, because the callers use value(), which throws on anything
// but an object.
json args_of(const shell::Call& call) {
  json args = json::parse(call.payload.data, nullptr, false);
  return args.is_object() ? args : json::object();
}

// A command without a result still has to answer with JSON, hence the literal null.
void reply_void(const shell::Call& call, const Result<void>& r) {
  if (r.ok()) {
    call.reply.ok("null");
  } else {
    call.reply.err_text(r.error().text());
  }
}

// Returns true once the name is one of these commands, even when the answer is an error; false
// means the name is unknown here and leaves the rejection to the caller.
bool dispatch(shell::App& app, shell::Call& call) {
  std::fprintf(stderr, "demo: call %s\n", call.name.c_str());
  // Shows both payload kinds: three raw bytes answer {"bytes":3}, while JSON arguments come back
  // under "pong" with the label of the calling window.
  if (call.name == "ping") {
    if (call.payload.kind == shell::Payload::Kind::Bytes) {
      call.reply.ok(json{{"bytes", call.payload.data.size()}}.dump());
    } else {
      call.reply.ok(json{{"pong", args_of(call)}, {"window", call.window}}.dump());
    }
    return true;
  }
  if (call.name == "minimize_window") {
    // Acts on "main" whichever window made the call, unlike window_state below, which asks about
    // the caller's own window.
    auto window = app.window("main");
    if (!window) {
      call.reply.err_text("Main window is unavailable");
    } else {
      reply_void(call, window->minimize());
    }
    return true;
  }
  if (call.name == "window_state") {
    auto window = app.window(call.window);
    if (!window) return call.reply.err_text("no window"), true;
    // A query that fails counts as false, so the page gets three booleans in every case.
    call.reply.ok(json{{"visible", window->is_visible().value_or(false)},
                       {"minimized", window->is_minimized().value_or(false)},
                       {"maximized", window->is_maximized().value_or(false)}}
                      .dump());
    return true;
  }
  if (call.name == "stream") {
    // Sends `count` messages on the channel and an event after each, from a
    // worker thread as a task command would; replies when done.
    json args = args_of(call);
    std::string channel = args.value("channel", "");
    constexpr std::string_view kPrefix = "__CHANNEL__:";
    // rfind with position 0 tests for a prefix only: "__CHANNEL__:7" passes and leaves "7" as the
    // id, while a missing channel gives "" and is refused.
    if (channel.rfind(kPrefix, 0) != 0) {
      call.reply.err_text("invalid channel value `" + channel + "`");
      return true;
    }
    std::uint64_t id = std::stoull(channel.substr(kPrefix.size()));
    int count = args.value("count", 3);
    // The thread is detached because dispatch must return for the main loop to go on delivering.
    // It holds its own copy of the reply, since `call` is gone by the time it answers.
    std::thread([&app, id, count, reply = call.reply] {
      // With a count of 2 the page is sent delta 0, tick 0, delta 1, tick 1, then "done", and the
      // null reply last.
      for (int i = 0; i < count; ++i) {
        app.send_channel(id, json{{"type", "delta"}, {"n", i}}.dump());
        app.emit("demo:tick", std::to_string(i));
      }
      app.send_channel(id, R"({"type":"done"})");
      reply.ok("null");
    }).detach();
    return true;
  }
  if (call.name == "twice") {
    // The reply slot takes one answer, so the first one, 1, is delivered and the second has no
    // effect.
    call.reply.ok("1");
    call.reply.ok("2");
    return true;
  }
  if (call.name == "drop") return true;  // the reply goes away unanswered
  if (call.name == "quit") {
    // Answered before exit: the GTK host queues both on its main thread in order, so the reply
    // goes out before the loop is told to quit.
    call.reply.ok("null");
    app.exit(args_of(call).value("code", 0));
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string fail_setup, frame_probe;
  // Stops one short of the end because each option needs a value after it; an option given last
  // without one is ignored.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--fail-setup") fail_setup = args[i + 1];
    if (args[i] == "--frame-probe") frame_probe = args[i + 1];
  }

  shell::AppSpec app_spec =
      shell::Builder()
          .product("Tessaloom", "0.2.4", "com.velthorn.app")
          .csp(shell::kInterfaceCsp)
          .scheme("viruvi",
                  [](shell::App&, shell::SchemeRequest request, shell::Responder responder) {
                    std::fprintf(stderr, "demo: scheme %s\n", request.url.c_str());
                    // Answers from another thread to show that a responder may outlive the handler
                    // and be used off the main thread. The body ends with the URL, so a test can
                    // see which request it belongs to.
                    std::thread([request = std::move(request), responder] {
                      responder.respond(
                          {200,
                           {{"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", "*"}},
                           "<script>parent.postMessage(1)</script>" + request.url});
                    }).detach();
                  })
          .scheme("rssthumb",
                  [](shell::App&, shell::SchemeRequest, shell::Responder r) {
                    r.respond({404, {}, "none"});
                  })
          .scheme("ebook",
                  [](shell::App&, shell::SchemeRequest, shell::Responder r) {
                    r.respond({404, {}, "none"});
                  })
          .setup([fail_setup](shell::App& app) -> std::optional<std::string> {
            // A returned text fails the setup, and with it the run; nullopt at the end means
            // success.
            if (!fail_setup.empty()) return fail_setup;
            shell::WindowConfig main;
            main.label = "main";
            main.title = "Tessaloom";
            main.width = 1320;
            main.height = 840;
            main.min_width = 960;
            main.min_height = 640;
            // The page draws its own title bar, which calls the window commands.
            main.decorations = false;
            // Without its window the program is no use, so this error fails the setup, whereas a
            // missing tray further down is only reported.
            if (auto r = app.create_window(main); !r.ok()) return r.error().text();
            shell::TrayConfig tray;
            tray.id = "main-tray";
            tray.tooltip = "Tessaloom";
            tray.menu = {{"tray-show", "显示 Tessaloom"}, {"tray-quit", "退出"}};
            // A missing or unreadable icon leaves icon_png empty, and the tray is still created.
            if (auto icon = shell::embedded_assets()->get("icons/light.png"))
              tray.icon_png = shell::asset_bytes(*icon).value_or("");
            tray.on_menu = [](shell::App& app, const std::string& id) {
              if (id == "tray-quit") app.exit(0);
              if (auto w = app.window("main"); w && id == "tray-show") (void)w->show();
            };
            if (auto r = app.create_tray(std::move(tray)); !r.ok())
              std::fprintf(stderr, "System tray is unavailable: %s\n", r.error().text().c_str());
            return std::nullopt;
          })
          .on_window_event([frame_probe](shell::App&, shell::Window& window,
                                         shell::WindowEvent& event) {
            // Does nothing unless a probe URL was given, and then acts only on the event for a
            // finished load.
            if (frame_probe.empty() || event.kind != shell::WindowEventKind::PageLoaded) return;
            // The order matters: the top document makes its call, a message without the token (its
            // rejection is swallowed) and its image request before the frame is added, so their
            // traces come first. The frame URL goes through dump(), which quotes and escapes it as
            // a JavaScript string.
            window.eval(
                "(async () => {"
                "  await window.__TL_DESKTOP__.call('ping', '{\"from\":\"top\"}', false);"
                "  window.webkit.messageHandlers.tl.postMessage({name: 'top_without_token'})"
                "    .catch(() => {});"
                "  const img = new Image(); img.src = 'viruvi://localhost/?u=top';"
                "  document.body.append(img);"
                "  const f = document.createElement('iframe');"
                "  f.src = " +
                nlohmann::json(frame_probe).dump() +
                ";"
                "  document.body.append(f);"
                // Two new-window links at fixed places, for clicks from outside.
                "  for (const [id, y] of [['middle', 300], ['primary', 400]]) {"
                "    const a = document.createElement('a');"
                "    a.href = 'https://x.example/' + id; a.target = '_blank'; a.textContent = id;"
                "    a.style = `position:fixed;left:100px;top:${y}px;width:300px;height:60px;`"
                "      + 'display:block;z-index:9999;background:#fff';"
                "    document.body.append(a);"
                "  }"
                "})()");
          })
          .invoke_handler(dispatch)
          .build();
  auto code = shell::run(std::move(app_spec), shell::pick_host(args), argc, argv);
  if (!code.ok()) {
    std::fprintf(stderr, "demo cannot run: %s\n", code.error().text().c_str());
    // The same exit code the GTK host returns for a failed setup.
    return 101;
  }
  return *code;
}

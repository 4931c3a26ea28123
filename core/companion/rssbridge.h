// RSS-Bridge with the program's X client: filling the client template,
// installing it into the container `rss-bridge` (copy, link rewrite,
// restart), the hot apply of a changed login, and the container's
// deployment with its status text. Every routine that calls docker blocks
// its thread: run it on the blocking pool. Waits go through the PortProbe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/companion/containers.h"
#include "core/error/error.h"

namespace companion::rssbridge {

inline constexpr std::string_view kContainer = "rss-bridge";
// Owner and mode of the installed script inside the container: the image's
// PHP workers run as www-data.
inline constexpr std::string_view kScriptOwner = "root:www-data";
inline constexpr std::string_view kScriptMode = "0640";
inline constexpr std::uint16_t kContainerPort = 80;
inline constexpr std::uint16_t kPreferredPort = 3000;
inline constexpr std::string_view kImage = containers::kRssBridgeImage;
inline constexpr int kWaitAttempts = 60;

// auth_token, ct0.
using Login = std::pair<std::string, std::string>;

// What the client script is filled with.
struct ClientValues {
  std::string ubsn_id;
  std::string usertweets_id;
  std::optional<std::string> proxy;
  std::optional<Login> login;
};

// `value` for a PHP single-quoted literal: "\" and "'" get a backslash.
std::string php_single_quoted(std::string_view value);

// The template with its five placeholders replaced in one pass, each value
// escaped by php_single_quoted: a value holding a placeholder text stays
// that text, it is never filled again.
std::string fill_client_template(std::string_view client_template, const ClientValues& values);

// "://127.0.0.1" and then "://localhost" become "://" and the Docker host
// alias; everything else is unchanged.
std::string to_docker_host_url(std::string_view url);
std::string to_docker_host_url(std::string_view url, std::string_view alias);

// The sed command of the link rewrite: former X web origin to the current one.
std::string link_rewrite_expression();

// Fills the template, writes it to a private file (a fresh 0700 directory
// under the temporary directory, the file 0600, never through a link), copies
// it to /app/lib/TwitterClient.php in the container, removes file and
// directory whatever happened, gives the copy kScriptOwner and kScriptMode
// (as root in the container), rewrites the bridge's article links and
// restarts the container. Fails with Error::io holding the user text: the
// system's I/O text, docker's start error, docker's words of the copy or the
// restart, "设置 X 客户端脚本的读取权限失败：{docker's words}" or
// "修正文章链接域名失败：{docker's words}". Earlier steps stay done.
Result<void> install_twitter_client(std::string_view client_template, const ClientValues& values);

// install_twitter_client, then the bridge's cache files are removed (outcome
// ignored). The installation's outcome.
Result<void> apply_x_auth_to_bridge(std::string_view client_template, const ClientValues& values);

// `docker inspect -f {{.State.Running}} rss-bridge` ran, exited 0 and said "true".
bool bridge_running();

struct Ports {
  std::optional<std::uint16_t> old_port;
  std::uint16_t new_port = kPreferredPort;
};

// The old host port, the old container removed (outcome ignored), and the
// first free port from 3000.
Ports prepare_rssbridge_container(const containers::PortProbe& ports);

// The arguments of `docker run` for the bridge on `host_port`, published on
// 127.0.0.1 only (the bridge carries the user's X login). The X API host is
// pinned to `x_api_ip` only when no proxy is handed over.
std::vector<std::string> rssbridge_run_arguments(std::uint16_t host_port, bool proxy_handed,
                                                 const std::optional<std::string>& x_api_ip);

struct RunInput {
  ClientValues client;
  std::optional<std::string> x_api_ip;
  std::uint16_t host_port = kPreferredPort;
};

// Image, run, script installation, port wait and the status text without
// port notes; the mirror's tag is removed at the end. Fails with Error::io
// holding the user text: the image's, docker's start error, or
// "容器启动失败：{docker's words}". A failed installation is only noted.
Result<std::string> run_rssbridge_container(std::string_view client_template, const RunInput& input,
                                            const containers::ImageSource& source,
                                            const containers::PortProbe& ports);

// The status text's parts after the script note, in order.
std::string status_text(bool proxy_handed, bool login_handed, bool port_opened,
                        const Result<void>& installed);

// The port note: a moved port with the migrated feeds, or the reserved-port
// note for a first deployment that did not get 3000; otherwise empty.
std::string port_note(const Ports& ports, std::uint64_t migrated);

}  // namespace companion::rssbridge

namespace companion::rssbridge {

// The header the installed client sends with feeds made in logged-in mode,
// and its value.
inline constexpr std::string_view kModeHeader = "X-Tessaloom-X-Mode";
inline constexpr std::string_view kLoggedInMode = "logged-in";

// "http://localhost:{port}/?action=display&bridge=TwitterBridge&context=By+username
// &u={account}&norep=on&noretweet=on&format=Atom&_t={unix_seconds}"; the
// account is the build's test account.
std::string login_check_url(std::uint16_t port, std::int64_t unix_seconds);

// The login check's verdict on the bridge's reply: success only for a feed
// with an entry that the client marked as made in logged-in mode; then the
// logged-in failure text, the guest-mode text (an unmarked feed counts as
// guest mode), or the unexpected reply with its first 200 characters.
// Fails with Error::io holding the user text.
Result<std::string> judge_login_check(std::string_view body, bool marked_logged_in);

}  // namespace companion::rssbridge

#!/usr/bin/python3
"""A throw-away Tiny Tiny RSS server for the account tests.

Starts a private PostgreSQL cluster (unix socket in a temp directory, no TCP),
loads the tt-rss schema, enables the API for the user "admin" (password
"password"), serves a copy of Debian's tt-rss tree with `php -S` on a free
127.0.0.1 port and two small RSS feeds on another, subscribes the user to the
first feed in the category "News" and runs tt-rss's updater once so that
headlines exist.

Prints, one per line:
  FEED2 <url of a second feed, not subscribed>
  READY <base url of tt-rss, ending in "/">
or "SKIP <reason>" when a program it needs is missing, and exits on a
failure with the reason on stderr. Stops everything when its standard input
closes or on SIGTERM.
"""

import glob
import http.server
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TREE = "/usr/share/tt-rss/www"
SCHEMA = "/usr/share/tt-rss/schema/ttrss_schema_pgsql.sql"
CONFIG_TEMPLATE = "/etc/tt-rss/config.php"


def rss(name, count):
    items = "".join(
        f"<item><title>{name} item {i}</title><link>http://example.invalid/{name}/{i}</link>"
        f"<guid>{name}-{i}</guid><description>Body {i} of {name}</description>"
        f"<pubDate>Mon, 0{i} Jan 2024 10:00:00 GMT</pubDate></item>"
        for i in range(1, count + 1))
    return (f'<?xml version="1.0"?><rss version="2.0"><channel><title>{name}</title>'
            f"<link>http://example.invalid/{name}</link><description>{name}</description>"
            f"{items}</channel></rss>").encode()


FEEDS = {"/feed1.xml": rss("Local One", 3), "/feed2.xml": rss("Local Two", 2)}


class FeedHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = FEEDS.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/rss+xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fail(message):
    sys.stderr.write(f"ttrss_server: {message}\n")
    sys.exit(1)


class Server:
    def __init__(self):
        self.children = []
        self.dir = None
        self.feeds = None

    def as_user(self, argv):
        # postgres refuses to run as root and tt-rss's updater does too.
        # setpriv execs in place, so a child's pid is the program's own.
        if os.getuid() != 0:
            return argv
        return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + argv

    def run(self, argv, **kw):
        done = subprocess.run(self.as_user(argv), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, **kw)
        if done.returncode != 0:
            fail(f"{' '.join(argv)} failed:\n{done.stdout}")
        return done.stdout

    def sql(self, statement):
        return self.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.sock,
                         "-U", "ttrss", "-d", "ttrss", "-tA", "-c", statement])

    def start(self):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        for need, ok in (("php", shutil.which("php")), ("psql", shutil.which("psql")),
                         ("initdb", bins), ("tt-rss", os.path.isfile(TREE + "/api/index.php")),
                         ("setpriv", os.getuid() != 0 or shutil.which("setpriv"))):
            if not ok:
                print(f"SKIP {need} is not installed", flush=True)
                sys.exit(0)
        pgbin = os.path.dirname(bins[-1])

        self.dir = tempfile.mkdtemp(prefix="ttrss-")
        os.chmod(self.dir, 0o755)
        self.sock = os.path.join(self.dir, "sock")
        os.mkdir(self.sock)
        www = os.path.join(self.dir, "www")
        # A copy, since the PHP files find config.php beside themselves; the
        # translations hold no code and are linked instead.
        shutil.copytree(TREE, www, symlinks=True, ignore=lambda d, names:
                        ["locale"] if d == TREE else [])
        os.symlink(os.path.join(TREE, "locale"), os.path.join(www, "locale"))
        # The tree's relative links point into /usr/share; make them absolute.
        for root, dirs, files in os.walk(www):
            for name in dirs + files:
                path = os.path.join(root, name)
                if os.path.islink(path):
                    target = os.path.realpath(os.path.join(TREE, os.path.relpath(path, www)))
                    os.remove(path)
                    os.symlink(target, path)
        for sub in ("cache/images", "cache/upload", "cache/export", "cache/feeds", "lock",
                    "icons"):
            os.makedirs(os.path.join(self.dir, sub))
        if os.getuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for root, dirs, files in os.walk(self.dir):
                for name in dirs + files:
                    os.lchown(os.path.join(root, name), nobody.pw_uid, nobody.pw_gid)
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)

        # This tt-rss refuses to fetch from loopback addresses and drops the
        # port of every URL it rebuilds; the test's feeds live on 127.0.0.1
        # with a free port.
        helper = os.path.join(www, "classes/urlhelper.php")
        text = open(helper).read()
        for before, after in ((r"if \(\$extended_filtering\) \{", "if (false) {"),
                              (r'\|\| strpos\(\$\w+, "127\."\) === 0\)', ")"),
                              (r'(\$tmp = \$parts\[\'scheme\'\] \. "://" \. \$parts\[\'host\'\];)',
                               r"\1 if (isset($parts['port'])) $tmp .= ':' . $parts['port'];")):
            text, n = re.subn(before, after, text)
            if n == 0:
                fail(f"urlhelper.php has no {before}")
        os.remove(helper)
        with open(helper, "w") as f:
            f.write(text)

        self.run([os.path.join(pgbin, "initdb"), "-D", os.path.join(self.dir, "pg"), "-A", "trust",
                  "-U", "ttrss", "-E", "UTF8", "--locale=C", "--no-sync"])
        pg = subprocess.Popen(
            self.as_user([os.path.join(pgbin, "postgres"), "-D", os.path.join(self.dir, "pg"),
                          "-k", self.sock, "-c", "listen_addresses=", "-c", "fsync=off",
                          "-c", "full_page_writes=off", "-c", "synchronous_commit=off"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.children.append(pg)
        for line in pg.stderr:
            if "ready to accept connections" in line:
                break
        else:
            fail("postgres stopped before it was ready")
        threading.Thread(target=lambda: [None for _ in pg.stderr], daemon=True).start()

        self.run(["psql", "-X", "-q", "-h", self.sock, "-U", "ttrss", "-d", "postgres",
                  "-c", "CREATE DATABASE ttrss"])
        self.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.sock, "-U", "ttrss",
                  "-d", "ttrss", "-f", SCHEMA])

        self.feeds = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FeedHandler)
        threading.Thread(target=self.feeds.serve_forever, daemon=True).start()
        feed_base = f"http://127.0.0.1:{self.feeds.server_address[1]}"

        port = free_port()
        base = f"http://127.0.0.1:{port}/"
        config = open(CONFIG_TEMPLATE).read()
        config = config.replace("include_once('/etc/tt-rss/database.php');", "")
        values = {
            "DB_TYPE": "'pgsql'", "DB_HOST": repr(self.sock), "DB_PORT": "'5432'",
            "DB_USER": "'ttrss'", "DB_NAME": "'ttrss'", "DB_PASS": "''",
            "SELF_URL_PATH": repr(base), "LOCK_DIRECTORY": repr(self.dir + "/lock"),
            "CACHE_DIR": repr(self.dir + "/cache"), "ICONS_DIR": repr(self.dir + "/icons"),
            "PLUGINS": "'auth_internal'", "LOG_DESTINATION": "''",
            "CHECK_FOR_UPDATES": "false",
        }
        for key, value in values.items():
            config, n = re.subn(rf"define\('{key}',[^;]*\);", f"define('{key}', {value});",
                                config)
            if n != 1:
                fail(f"config.php has no single {key}")
        config = config.replace("?>", "") + "\n\tdefine('DAEMON_UPDATE_LOGIN_LIMIT', 0);\n"
        os.remove(os.path.join(www, "config.php"))
        with open(os.path.join(www, "config.php"), "w") as f:
            f.write(config)
        os.chmod(os.path.join(www, "config.php"), 0o644)

        self.sql("INSERT INTO ttrss_user_prefs(owner_uid,pref_name,value) "
                 "VALUES(1,'ENABLE_API_ACCESS','true'),(1,'DEFAULT_UPDATE_INTERVAL','30');"
                 "INSERT INTO ttrss_feed_categories(owner_uid,title) VALUES(1,'News');"
                 "INSERT INTO ttrss_feeds(owner_uid,title,cat_id,feed_url) "
                 f"SELECT 1,'Local One',id,'{feed_base}/feed1.xml' FROM ttrss_feed_categories")
        self.run(["php", os.path.join(www, "update.php"), "--feeds", "--quiet"], cwd=www)
        if self.sql("SELECT COUNT(*) FROM ttrss_user_entries").strip() == "0":
            fail("the updater stored no headlines")

        env = dict(os.environ, PHP_CLI_SERVER_WORKERS="4")
        # Its own process group: the workers it forks go with it on stop.
        php = subprocess.Popen(self.as_user(["php", "-S", f"127.0.0.1:{port}", "-t", www]),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=www,
                               env=env, start_new_session=True)
        self.children.append(php)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if php.poll() is not None or time.monotonic() > deadline:
                    fail("php -S did not start")
                time.sleep(0.02)
        print(f"FEED2 {feed_base}/feed2.xml", flush=True)
        print(f"READY {base}", flush=True)

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                # SIGINT is postgres's fast shutdown; php -S stops on it too.
                try:
                    os.killpg(child.pid, signal.SIGINT)
                except ProcessLookupError:
                    pass
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(child.pid, signal.SIGKILL)
                    child.wait()
        if self.feeds:
            self.feeds.shutdown()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = Server()
    try:
        server.start()
        sys.stdin.read()
    finally:
        server.stop()


if __name__ == "__main__":
    main()

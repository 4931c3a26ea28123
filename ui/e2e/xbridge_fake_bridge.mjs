// RSS-Bridge as a stand-alone fake, started by the fake `docker run` of
// xbridge_web.mjs on the published port. It reads the client script the
// fake `docker cp` installed: with both cookie literals filled it serves an
// account's feed marked as made in logged-in mode, otherwise the guest-mode
// failure text of the script. Every request is appended to `log` as JSON.
// Usage: node xbridge_fake_bridge.mjs <port> <installed script> <log file>
import { appendFileSync, existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const [port, installed, logFile] = process.argv.slice(2);
const literal = (script, name) => new RegExp(`const ${name} = '((?:[^'\\\\]|\\\\.)*)';`).exec(script)?.[1] ?? '';

createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  appendFileSync(logFile, JSON.stringify({ at: Date.now(), target: req.url }) + '\n');
  const script = existsSync(installed) ? readFileSync(installed, 'utf8') : '';
  const loggedIn = literal(script, 'AUTH_TOKEN') !== '' && literal(script, 'CT0') !== '';
  if (url.searchParams.get('bridge') !== 'TwitterBridge') {
    res.writeHead(404);
    res.end('no such bridge');
    return;
  }
  if (!loggedIn && url.searchParams.has('_t')) {
    res.writeHead(500, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<p>Exception: X 没有向未登录访问提供该账号的推文（该账号可能仅登录后可见）</p>');
    return;
  }
  const user = url.searchParams.get('u');
  const headers = { 'Content-Type': 'application/atom+xml; charset=utf-8' };
  if (loggedIn) headers['X-Tessaloom-X-Mode'] = 'logged-in';
  res.writeHead(200, headers);
  res.end(`<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <title>${user} - Twitter</title>
  <id>http://localhost:${port}/${user}</id>
  <updated>2026-12-01T08:00:00Z</updated>
  <entry>
    <title>${user} 的第一条推文</title>
    <id>https://x.com/${user}/status/1</id>
    <link href="https://x.com/${user}/status/1"/>
    <updated>2026-12-01T08:00:00Z</updated>
    <content type="html">hello from ${user}</content>
  </entry>
</feed>`);
}).listen(Number(port), '127.0.0.1');

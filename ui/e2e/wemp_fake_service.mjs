// The official-account collection service as a stand-alone fake, started by
// the fake `docker run` of local_services_web.mjs on the published port: the
// form login, Bearer checks, a QR login that completes on the second status
// poll, a bookshelf, collection, the article lookup, the task list, the QR
// image and the account feeds. Every request is appended to `log` as JSON.
// Usage: node wemp_fake_service.mjs <port> <log file>
import { appendFileSync } from 'node:fs';
import { createServer } from 'node:http';

const [port, logFile] = process.argv.slice(2);
const TOKEN = 'fake-token-1';
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==', 'base64');
let statusPolls = 0;
const tasks = [];

const json = (res, status, body) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
};
const ok = (res, data) => json(res, 200, { code: 0, message: 'ok', data });

createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    appendFileSync(logFile, JSON.stringify({ at: Date.now(), method: req.method, target: req.url, body,
      auth: req.headers.authorization ?? null }) + '\n');
    if (path === '/static/qrcode.png') {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(PNG);
    }
    let m;
    if ((m = /^\/rss\/(.+)$/.exec(path))) {
      const id = m[1];
      res.writeHead(200, { 'Content-Type': 'application/rss+xml' });
      return res.end(`<?xml version="1.0"?><rss version="2.0"><channel><title>公众号 ${id}</title>` +
        `<link>http://mp.test/${id}</link><item><title>第一篇 ${id}</title><link>http://mp.test/${id}/1</link>` +
        `<guid>${id}-1</guid><description>正文 ${id}</description></item></channel></rss>`);
    }
    if (!path.startsWith('/api/v1/wx/')) return json(res, 404, { detail: 'Not Found' });
    const route = `${req.method} ${path.slice('/api/v1/wx'.length)}`;
    if (route === 'POST /auth/login') {
      const form = new URLSearchParams(body);
      if (form.get('username') === 'admin' && form.get('password') === 'qorvy@574')
        return ok(res, { access_token: TOKEN });
      return json(res, 200, { code: 40101, message: '用户名或密码错误' });
    }
    if (req.headers.authorization !== `Bearer ${TOKEN}`) return json(res, 401, { detail: { message: '未授权' } });
    switch (route) {
      case 'GET /weread': return ok(res, { configured: false });
      case 'GET /weread/qr/code': return ok(res, { code: '/app/static/qrcode.png' });
      case 'GET /weread/qr/status':
        statusPolls += 1;
        return ok(res, statusPolls >= 2 ? { login_status: true, msg: '登录成功' } : { login_status: false, msg: '等待扫码' });
      case 'GET /weread/qr/over': return ok(res, {});
      case 'POST /weread/bookshelf':
        return ok(res, { books: [
          { book_id: 'MP_WXS_hill', title: '山间公众号', author: '', cover: '', intro: '山里的来信' },
          { book_id: '3300012345', title: '普通书', author: '某人' },
        ] });
      case 'POST /weread/collect': return ok(res, { collected: 1 });
      case 'POST /mps': return ok(res, { id: 'MP_WXS_far' });
      case 'POST /mps/by_article':
        return ok(res, { mp_id: 'MP_WXS_far', mp_info: { mp_name: '远方号', logo: '', biz: 'MzFar==' } });
      case 'GET /message_tasks': return ok(res, { list: tasks });
      case 'POST /message_tasks':
        tasks.push(JSON.parse(body));
        return ok(res, { id: tasks.length });
      case 'PUT /message_tasks/job/fresh': return ok(res, {});
      default: return json(res, 404, { detail: `no route ${route}` });
    }
  });
}).listen(Number(port), '127.0.0.1');

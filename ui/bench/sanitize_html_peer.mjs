// Times the npm sanitize-html package on the inputs of bench/sanitize_bench.cpp
// (same generators), as the peer figure for the C++ sanitiser.
// Usage: node ui/bench/sanitize_html_peer.mjs [--json] [case name…]
// With names only those cases run; --json prints one object per case with
// the median wall and CPU milliseconds (bench/sanitize_compare.mjs reads it).
import sanitizeHtml from 'sanitize-html';

// Sizes are counted in UTF-8 bytes, as the C++ generators count them.
const article = (bytes) => {
  let s = '<article><h1>Title &amp; more</h1>';
  for (let i = 0; Buffer.byteLength(s) < bytes; ++i) {
    s += `<p class="para" style="color:red">Paragraph ${i} with <a href="/p/${i}?a=1&amp;b=2" onclick="x()">a link</a>, <em>emphasis</em> and 中文内容.</p>`;
    if (i % 5 === 0) s += `<figure><img src="data:image/gif;base64,R0" data-src="/img/${i}.jpg" srcset="/img/${i}-2x.jpg 2x"><figcaption>Caption</figcaption></figure>`;
    if (i % 17 === 0) s += `<script>track(${i})</script><iframe src="https://x/"></iframe>`;
    if (i % 29 === 0) s += '<iframe src="https://www.youtube.com/embed/abcdefghijk"></iframe>';
  }
  return s + '</article>';
};
const newsArticle = (bytes) => {
  let s = '<article><h1>Title &amp; more</h1>';
  let size = Buffer.byteLength(s);
  for (let i = 0; size < bytes; ++i) {
    let p = `<p class="para">Paragraph ${i} with <a href="/p/${i}?a=1&amp;b=2" onclick="x()">a link</a>, <em>emphasis</em> and 中文内容.</p>`;
    if (i % 4 === 0) p += `<figure><img src="data:image/gif;base64,R0" data-src="/img/${i}.jpg"><figcaption>Caption ${i}</figcaption></figure>`;
    if (i % 6 === 0) p += `<table class="data"><caption>Table ${i}</caption><thead><tr><th>Name</th><th>Value</th></tr></thead><tbody><tr><td>a</td><td>${i}</td></tr><tr><td>b</td><td><b>${i}</b></td></tr></tbody></table>`;
    if (i % 7 === 0) p += '<ul><li>one</li><li>two <a href="/x">x</a></li><li>three</li></ul>';
    if (i % 9 === 0) p += `<dl><dt>Term</dt><dd>Definition ${i}</dd></dl>`;
    if (i % 11 === 0) p += '<ol><li>first<li>second</ol>';
    if (i % 13 === 0) p += '<iframe src="https://www.youtube.com/embed/abcdefghijk"></iframe>';
    if (i % 17 === 0) p += `<script>track(${i})</script><iframe src="https://x/"></iframe>`;
    if (i % 19 === 0) p += `<video src="/v/${i}.mp4" autoplay></video>`;
    s += p;
    size += Buffer.byteLength(p);
  }
  return s + '</article>';
};
const manyAttributes = (n) => {
  let s = '<p><img';
  for (let i = 0; i < n; ++i) s += ` a${i}="v"`;
  return s + '>text</p>';
};
const cases = [
  ['news article 50 KB', newsArticle(50 * 1024)],
  ['news article 1 MB', newsArticle(1024 * 1024)],
  ['tag run <iframe 100k', '<iframe'.repeat(100000)],
  ['tag run <p<b 100k', '<p<b'.repeat(100000)],
  ['many attributes 10k', manyAttributes(10000)],
  ['article 50 KB', article(50 * 1024)],
  ['article 512 KB', article(512 * 1024)],
  ['article 1 MB', article(1024 * 1024)],
  ['unclosed iframes 50k', '<iframe src="https://x/">'.repeat(50000)],
  ['unclosed iframes 100k', '<iframe src="https://x/">'.repeat(100000)],
  ['images 50k', '<img src="/i.jpg" alt="a">'.repeat(50000)],
  ['images 100k', '<img src="/i.jpg" alt="a">'.repeat(100000)],
  ['nesting 5k', '<div>'.repeat(5000) + 'x' + '</div>'.repeat(5000)],
  ['nesting 10k', '<div>'.repeat(10000) + 'x' + '</div>'.repeat(10000)],
];
const options = {
  allowedTags: sanitizeHtml.defaults.allowedTags.concat(['img', 'video', 'audio', 'source', 'picture', 'track']),
  allowedAttributes: { a: ['href', 'target'], img: ['src', 'srcset', 'alt', 'loading', 'decoding'],
    video: ['src', 'controls', 'poster'], audio: ['src', 'controls'], source: ['src', 'srcset', 'type'] },
  transformTags: { a: sanitizeHtml.simpleTransform('a', { rel: 'noopener noreferrer nofollow' }) },
};
const args = process.argv.slice(2);
const json = args.includes('--json');
const only = args.filter((a) => a !== '--json');
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
for (const [name, input] of cases) {
  if (only.length > 0 && !only.includes(name)) continue;
  sanitizeHtml(input, options);  // warm-up
  // The median of five runs, as the C++ side reports with --benchmark_repetitions=5.
  const times = [];
  const cpu = [];
  for (let i = 0; i < 5; ++i) {
    const start = process.hrtime.bigint();
    const startCpu = process.cpuUsage();
    sanitizeHtml(input, options);
    const used = process.cpuUsage(startCpu);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    cpu.push((used.user + used.system) / 1000);
  }
  const ms = median(times);
  if (json) {
    console.log(JSON.stringify({ name, wall_ms: ms, cpu_ms: median(cpu) }));
  } else {
    console.log(`${name.padEnd(24)} ${ms.toFixed(1).padStart(8)} ms  ${(input.length / 1048576 / (ms / 1000)).toFixed(2)} MB/s`);
  }
}

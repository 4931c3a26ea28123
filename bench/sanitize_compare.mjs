// Times our sanitiser (bench/sanitize_bench.cpp) and npm sanitize-html
// (ui/bench/sanitize_html_peer.mjs) on the same inputs, alternating one run
// of each per round, and prints the medians of wall and CPU time over the
// rounds with the load average around them. Several benchmark programs may
// be given (label=path), for a before and after in the same run.
// Usage: node bench/sanitize_compare.mjs [--rounds 5] [label=]BENCH_PROGRAM…
// (BENCH_PROGRAM: build/release/bench/tessaloom_bench)
import { spawnSync } from 'node:child_process';
import { loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const peerScript = join(here, '..', 'ui', 'bench', 'sanitize_html_peer.mjs');

// Peer case name → our benchmark name.
const cases = [
  ['news article 1 MB', 'BM_SanitizeNewsArticle/1'],
  ['news article 50 KB', 'BM_SanitizeNewsArticle/0'],
  ['tag run <iframe 100k', 'BM_SanitizeTagRun/0'],
  ['many attributes 10k', 'BM_SanitizeManyAttributes/10000'],
  ['article 1 MB', 'BM_SanitizeArticle/2'],
  ['images 100k', 'BM_SanitizeImages/100000'],
  ['article 50 KB', 'BM_SanitizeArticle/0'],
];

let rounds = 5;
const programs = [];
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; ++i) {
  if (argv[i] === '--rounds') {
    rounds = Number(argv[++i]);
  } else {
    const at = argv[i].indexOf('=');
    programs.push(at > 0 ? { label: argv[i].slice(0, at), path: argv[i].slice(at + 1) }
      : { label: 'ours', path: argv[i] });
  }
}
if (programs.length === 0) {
  console.error('usage: node bench/sanitize_compare.mjs [--rounds N] [label=]BENCH_PROGRAM…');
  process.exit(2);
}

const filter = `^(${cases.map(([, b]) => b).join('|')})$`;

function runOurs(path) {
  const run = spawnSync(path, [`--benchmark_filter=${filter}`, '--benchmark_format=json',
    '--benchmark_min_time=0.3'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (run.status !== 0) throw new Error(`${path} failed: ${run.stderr}`);
  const out = new Map();
  for (const b of JSON.parse(run.stdout).benchmarks) {
    const scale = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[b.time_unit];
    out.set(b.name, { wall: b.real_time * scale, cpu: b.cpu_time * scale });
  }
  return out;
}

function runPeer() {
  const run = spawnSync(process.execPath, [peerScript, '--json', ...cases.map(([n]) => n)],
    { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (run.status !== 0) throw new Error(`peer failed: ${run.stderr}`);
  const out = new Map();
  for (const line of run.stdout.trim().split('\n')) {
    const r = JSON.parse(line);
    out.set(r.name, { wall: r.wall_ms, cpu: r.cpu_ms });
  }
  return out;
}

const samples = new Map();  // label → case → { wall: [], cpu: [] }
const record = (label, name, value) => {
  if (!samples.has(label)) samples.set(label, new Map());
  const byCase = samples.get(label);
  if (!byCase.has(name)) byCase.set(name, { wall: [], cpu: [] });
  byCase.get(name).wall.push(value.wall);
  byCase.get(name).cpu.push(value.cpu);
};

const loads = [loadavg()[0]];
for (let round = 0; round < rounds; ++round) {
  for (const program of programs) {
    const ours = runOurs(program.path);
    for (const [name, bench] of cases) record(program.label, name, ours.get(bench));
  }
  const peer = runPeer();
  for (const [name] of cases) record('sanitize-html', name, peer.get(name));
  loads.push(loadavg()[0]);
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const labels = [...programs.map((p) => p.label), 'sanitize-html'];
const fmt = (x) => (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x.toFixed(2));
console.log(`${rounds} rounds; 1-minute load average ${loads.map((l) => l.toFixed(1)).join(' ')}`);
console.log(`${'input'.padEnd(22)}${labels.map((l) => `${l} wall/cpu ms`.padStart(26)).join('')}` +
  programs.map((p) => `${`×${p.label} wall/cpu`.padStart(20)}`).join(''));
for (const [name] of cases) {
  const cells = labels.map((l) => {
    const s = samples.get(l).get(name);
    return `${fmt(median(s.wall))} / ${fmt(median(s.cpu))}`.padStart(26);
  });
  const peer = samples.get('sanitize-html').get(name);
  const ratios = programs.map((p) => {
    const s = samples.get(p.label).get(name);
    const wall = median(peer.wall) / median(s.wall);
    const cpu = median(peer.cpu) / median(s.cpu);
    return `${wall.toFixed(1)} / ${cpu.toFixed(1)}`.padStart(20);
  });
  console.log(name.padEnd(22) + cells.join('') + ratios.join(''));
}

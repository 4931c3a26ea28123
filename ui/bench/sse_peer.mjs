// Times npm eventsource-parser on the same bytes as bench/ai_sse_bench.cpp:
// the file is fed in chunks of the given size through a streaming
// TextDecoder, as a client reading a response body would.
// Usage: node ui/bench/sse_peer.mjs FILE CHUNK_BYTES ROUNDS
// Prints one JSON line: best seconds per round, events, data bytes, and the
// growth of the peak resident size while parsing (KiB).
import { readFileSync } from 'node:fs';
import { createParser } from 'eventsource-parser';

const [file, chunkText, roundsText] = process.argv.slice(2);
const bytes = readFileSync(file);
const chunk = Number(chunkText);
const rounds = Number(roundsText ?? '1');
const baseRss = process.resourceUsage().maxRSS;

let best = Infinity;
let events = 0;
let dataBytes = 0;
for (let r = 0; r < rounds; ++r) {
  events = 0;
  dataBytes = 0;
  const parser = createParser({ onEvent: (e) => { events++; dataBytes += e.data.length; } });
  const decoder = new TextDecoder();
  const start = process.hrtime.bigint();
  for (let at = 0; at < bytes.length; at += chunk)
    parser.feed(decoder.decode(bytes.subarray(at, Math.min(at + chunk, bytes.length)), { stream: true }));
  parser.feed(decoder.decode());
  parser.reset({ consume: true });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  best = Math.min(best, seconds);
}
console.log(JSON.stringify({ seconds: best, events, dataBytes,
  peakRssGrowthKiB: process.resourceUsage().maxRSS - baseRss }));

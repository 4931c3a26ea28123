// Times npm @mozilla/readability over a linkedom DOM on the page of
// bench/fulltext_bench.cpp: each round parses the file and extracts its
// article, as our extract_readable parses and extracts.
// Usage: node ui/bench/readability_peer.mjs FILE ROUNDS [TEXT_OUT]
// Prints one JSON line: best and median seconds per round (after one warm-up), the article's
// text length, and the growth of the peak resident size over the rounds (KiB).
// With TEXT_OUT the article's text is written there, for comparing words.
import { readFileSync, writeFileSync } from 'node:fs';
import { Readability } from '@mozilla/readability';
import { parseHTML } from 'linkedom';

const [file, roundsText, textOut] = process.argv.slice(2);
const page = readFileSync(file, 'utf8');
const rounds = Number(roundsText ?? '1');
const url = 'https://news.example/2024/03/long-report';
const baseRss = process.resourceUsage().maxRSS;

const extract = () => {
  const { document } = parseHTML(page);
  // Readability resolves links against the document's address.
  Object.defineProperty(document, 'baseURI', { value: url });
  Object.defineProperty(document, 'documentURI', { value: url });
  return new Readability(document).parse();
};

let article = extract();  // warm-up, so the rounds time compiled code
const times = [];
for (let r = 0; r < rounds; ++r) {
  const start = process.hrtime.bigint();
  article = extract();
  times.push(Number(process.hrtime.bigint() - start) / 1e9);
}
times.sort((a, b) => a - b);
if (textOut) writeFileSync(textOut, article?.textContent ?? '');
console.log(JSON.stringify({ seconds: times[0], medianSeconds: times[Math.floor(times.length / 2)],
  textLength: article?.textContent?.length ?? 0, contentBytes: article?.content?.length ?? 0,
  peakRssGrowthKiB: process.resourceUsage().maxRSS - baseRss }));

// Starts the fake AI providers (the program named first on the command line)
// and loads the SDKs from the interface's devDependencies.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

export const sdk = createRequire(new URL('../../ui/package.json', import.meta.url));

// The scripted reply the fakes stream delta by delta (see ai_fakes.cpp).
export const REPLY = '\n\nHello, world — "多" ✓ ';
export const FIRST_THREE = '\n\nHello, wor';

export async function startFake() {
  const child = spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const base = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`fake exited with ${code}`)));
  });
  return { base, stop: () => { child.stdin.end(); } };
}

let failures = 0;
let passes = 0;
export async function check(name, fn) {
  try {
    await fn();
    passes++;
    console.log(`ok ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
  }
}

export function eq(actual, expected, what) {
  if (actual !== expected)
    throw new Error(`${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
}

// A stream that breaks must fail with an error after giving the first deltas.
export async function expectBroken(run, want) {
  let text = '';
  let error = null;
  try {
    await run((t) => { text += t; });
  } catch (e) {
    error = e;
  }
  if (!(error instanceof Error)) throw new Error('broken stream did not raise');
  eq(text, want, 'text before the break');
  return error;
}

export function finish() {
  console.log(`${passes} passed, ${failures} failed`);
  process.exit(failures === 0 ? 0 : 1);
}

import { describe, expect, it } from 'vitest';
import { checkDocker, type DockerState } from '../src/reader/docker';

type Answer = string | null | Error;
const answer = (a: Answer) => (a instanceof Error ? Promise.reject(a) : Promise.resolve(a));

async function states(version: Answer, autostart?: Answer) {
  const seen: DockerState[] = [];
  let starts = 0;
  await checkDocker((s) => seen.push(s), {
    dockerVersion: () => answer(version),
    dockerAutostart: () => {
      starts += 1;
      return autostart === undefined ? Promise.reject(new Error('not expected')) : answer(autostart);
    },
  });
  return { seen, starts };
}

describe('checkDocker', () => {
  const rows: { name: string; version: Answer; autostart?: Answer; seen: DockerState[]; starts: number }[] = [
    { name: 'a version is ready', version: '27.0.1', seen: [{ kind: 'ready', version: '27.0.1' }], starts: 0 },
    { name: 'an empty version is ready', version: '', seen: [{ kind: 'ready', version: '' }], starts: 0 },
    { name: 'null starts Docker, then ready', version: null, autostart: '27.0.1',
      seen: [{ kind: 'starting' }, { kind: 'ready', version: '27.0.1' }], starts: 1 },
    { name: 'null and no start is missing', version: null, autostart: null,
      seen: [{ kind: 'starting' }, { kind: 'missing' }], starts: 1 },
    { name: 'a failed start counts as null', version: null, autostart: new Error('worker'),
      seen: [{ kind: 'starting' }, { kind: 'missing' }], starts: 1 },
    { name: 'a failed version query is missing at once', version: new Error('gone'),
      seen: [{ kind: 'missing' }], starts: 0 },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      expect(await states(row.version, row.autostart)).toEqual({ seen: row.seen, starts: row.starts });
    });
  }
});

// A bulk mark that meets another writer's lock is tried again: three attempts
// in all, 250 ms and then 500 ms apart. Any other failure is final.
const WAITS_MS = [250, 500];

const textOf = (reason: unknown) =>
  typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : String(reason);

export async function retryWhileLocked<T>(
  attempt: () => Promise<T>,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
): Promise<T> {
  for (let tried = 0; ; tried++) {
    try {
      return await attempt();
    } catch (reason) {
      if (tried >= WAITS_MS.length || !textOf(reason).includes('database is locked')) throw reason;
      await sleep(WAITS_MS[tried]);
    }
  }
}

// What the sidebar's Docker chip shows, from the two Docker commands.

export type DockerState = { kind: 'checking' | 'starting' | 'missing' } | { kind: 'ready'; version: string };

export interface DockerCalls {
  dockerVersion(): Promise<string | null>;
  dockerAutostart(): Promise<string | null>;
}

// Null or an error both mean "not there"; only a failed version query on its
// own ends the check at once.
export async function checkDocker(set: (s: DockerState) => void, svc: DockerCalls): Promise<void> {
  let version: string | null;
  try {
    version = await svc.dockerVersion();
  } catch {
    set({ kind: 'missing' });
    return;
  }
  if (version !== null) {
    set({ kind: 'ready', version });
    return;
  }
  set({ kind: 'starting' });
  try {
    version = await svc.dockerAutostart();
  } catch {
    version = null;
  }
  set(version !== null ? { kind: 'ready', version } : { kind: 'missing' });
}

// The sidebar's Docker chip: ready, starting or missing. Shown, and clicked,
// it asks for the version; with none it asks the backend to start Docker and
// waits for that answer (up to about 90 s).
import { useEffect, useRef, useState } from 'preact/hooks';
import { localServices } from '../settings/localServicesApi';
import { checkDocker, type DockerState } from './docker';

const LABEL = { checking: '检测中…', starting: '启动中…', missing: '未运行', ready: '已就绪' };

export function DockerChip() {
  const [state, setState] = useState<DockerState>({ kind: 'checking' });
  const alive = useRef(true);
  const busy = state.kind === 'checking' || state.kind === 'starting';
  const run = () => void checkDocker((s) => alive.current && setState(s), localServices);
  useEffect(() => {
    run();
    return () => {
      alive.current = false;
    };
  }, []);
  const title = state.kind === 'ready'
    ? `Docker ${state.version || '版本未知'}`
    : state.kind === 'missing' ? 'Docker 未安装或没有启动，点击重试' : 'Docker';
  return (
    <button type="button" class={`docker-chip docker-chip-${state.kind}`} aria-label={`Docker：${LABEL[state.kind]}`}
      title={title} aria-busy={busy} disabled={busy} onClick={run}>
      <span class="docker-chip-dot" aria-hidden="true" />
      Docker {LABEL[state.kind]}
    </button>
  );
}

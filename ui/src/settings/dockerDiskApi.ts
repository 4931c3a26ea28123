// Docker's data disk: where it lies and how large it is, and the move to
// another disk with its progress messages on a per-call channel.
import { Channel, invoke } from '../ipc';

export type DockerDiskInfo = { path: string; linked: boolean; size_bytes: number };
export type MovePhase = 'stop' | 'copy' | 'link' | 'restart' | 'cleanup';
export type MoveProgress = { phase: MovePhase; percent: number | null };

export const dockerDisk = {
  info: () => invoke<DockerDiskInfo | null>('docker_disk_info'),
  // What the start did with a move a crash had cut short, or null.
  recoveryNotice: () => invoke<{ text: string; settled: boolean } | null>('docker_move_notice'),
  // The channel is closed once the command has answered either way.
  async move(targetDir: string, onProgress: (p: MoveProgress) => void): Promise<string> {
    const channel = new Channel<MoveProgress>(onProgress);
    try {
      return await invoke<string>('move_docker_disk', { targetDir, channel });
    } finally {
      channel.close();
    }
  },
  pickDirectory: (title: string) =>
    invoke<string | null>('shell:dialog_open', { title, directory: true }),
};

const PHASES: Record<MovePhase, string> = {
  stop: '正在停止 Docker…',
  copy: '正在复制数据',
  link: '正在切换存储位置…',
  restart: '正在重启 Docker 并校验…',
  cleanup: '正在清理旧位置…',
};

// "正在复制数据 42%", or the phase alone when it carries no percentage.
export function phaseText(p: MoveProgress): string {
  const label = PHASES[p.phase] ?? p.phase;
  return p.percent === null || p.percent === undefined ? label : `${label} ${p.percent}%`;
}

// Bytes as GB with one decimal, as the backend writes them.
export const gbText = (bytes: number) => `${(bytes / 1073741824).toFixed(1)} GB`;

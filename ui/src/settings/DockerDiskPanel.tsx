import { useEffect, useState } from 'preact/hooks';
import { errorText, isDesktop } from './api';
import { dockerDisk, gbText, phaseText, type DockerDiskInfo, type MoveProgress } from './dockerDiskApi';
import { Notice, type NoticeState } from './Notice';

// Docker's data disk: its location, size and link state, and the move to
// another disk with a live progress bar. `onMoved` lets the section check
// Docker again once a move has ended.
export function DockerDiskPanel({ onMoved }: { onMoved?: () => void }) {
  const [info, setInfo] = useState<DockerDiskInfo | null | undefined>(undefined);
  const [target, setTarget] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [moving, setMoving] = useState(false);
  const [progress, setProgress] = useState<MoveProgress | null>(null);
  const [notice, setNotice] = useState<NoticeState>(null);
  const [desktop, setDesktop] = useState(false);

  async function load() {
    try {
      setInfo(await dockerDisk.info());
    } catch {
      setInfo(null);
    }
  }

  useEffect(() => {
    void load();
    void dockerDisk.recoveryNotice().then(
      (n) => n && setNotice((shown) => shown ?? { kind: n.settled ? 'ok' : 'error', text: n.text }),
      () => {},
    );
    void isDesktop().then(setDesktop, () => setDesktop(false));
  }, []);

  async function onPick() {
    try {
      const chosen = await dockerDisk.pickDirectory('选择 Docker 数据的新位置');
      if (chosen) setTarget(chosen);
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    }
  }

  async function onMove() {
    setConfirming(false);
    setMoving(true);
    setNotice(null);
    setProgress(null);
    try {
      const text = await dockerDisk.move(target.trim(), setProgress);
      setNotice({ kind: 'ok', text });
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    } finally {
      setMoving(false);
      setProgress(null);
      await load();
      onMoved?.();
    }
  }

  return (
    <div aria-label="Docker 数据盘">
      <h3>Docker 数据盘</h3>
      {info === undefined && <p role="status">正在读取 Docker 数据目录…</p>}
      {info === null && <p>未找到 Docker 数据目录（Docker Desktop 未安装或从未启动）</p>}
      {info && (
        <dl class="docker-disk-facts">
          <dt>位置</dt>
          <dd><code>{info.path}</code></dd>
          <dt>大小</dt>
          <dd>{gbText(info.size_bytes)}</dd>
          <dt>链接</dt>
          <dd>{info.linked ? '已迁移，原位置是指向这里的链接' : '仍在原位置'}</dd>
        </dl>
      )}
      {info && (
        <form class="settings-row" aria-label="迁移 Docker 数据"
          onSubmit={(e) => {
            e.preventDefault();
            if (target.trim()) setConfirming(true);
          }}>
          <label class="settings-field settings-grow" for="docker-disk-target">
            <span>迁移到目录</span>
            <input id="docker-disk-target" type="text" value={target} spellcheck={false}
              placeholder="另一块磁盘上的空目录" disabled={moving}
              onInput={(e) => setTarget((e.target as HTMLInputElement).value)} />
          </label>
          {desktop && (
            <button type="button" onClick={() => void onPick()} disabled={moving}>选择目录…</button>
          )}
          <button type="submit" disabled={moving || !target.trim()} aria-busy={moving}>迁移</button>
        </form>
      )}
      {confirming && info && (
        <div class="settings-row" role="group" aria-label="确认迁移">
          <span class="settings-grow">
            将复制约 {gbText(info.size_bytes)} 到 {target.trim()}，期间 Docker 会停止并重启。确定迁移吗？
          </span>
          <button type="button" onClick={() => void onMove()}>确认迁移</button>
          <button type="button" onClick={() => setConfirming(false)}>取消</button>
        </div>
      )}
      {moving && (
        <div class="settings-row" role="status">
          <span>{progress ? phaseText(progress) : '正在准备迁移…'}</span>
          <progress aria-label="迁移进度" max={100}
            value={progress?.percent ?? undefined} />
        </div>
      )}
      <Notice state={notice} />
    </div>
  );
}

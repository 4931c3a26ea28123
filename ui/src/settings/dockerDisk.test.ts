import { describe, expect, it } from 'vitest';
import { gbText, phaseText } from './dockerDiskApi';

describe('docker disk texts', () => {
  it('names each phase and adds the percentage only when there is one', () => {
    expect(phaseText({ phase: 'stop', percent: null })).toBe('正在停止 Docker…');
    expect(phaseText({ phase: 'copy', percent: 0 })).toBe('正在复制数据 0%');
    expect(phaseText({ phase: 'copy', percent: 99 })).toBe('正在复制数据 99%');
    expect(phaseText({ phase: 'link', percent: null })).toBe('正在切换存储位置…');
    expect(phaseText({ phase: 'restart', percent: null })).toBe('正在重启 Docker 并校验…');
    expect(phaseText({ phase: 'cleanup', percent: null })).toBe('正在清理旧位置…');
  });

  it('writes sizes with one decimal', () => {
    expect(gbText(0)).toBe('0.0 GB');
    expect(gbText(1073741824 * 12.26)).toBe('12.3 GB');
    expect(gbText(1073741824 * 64)).toBe('64.0 GB');
  });
});

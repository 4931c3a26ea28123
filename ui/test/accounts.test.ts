import { describe, expect, it } from 'vitest';
import { syncText } from '../src/accounts/logic';

describe('syncText', () => {
  const report = { account_id: 1, feeds: 2, articles: 30, uploaded: 0, notice: null };

  it('says why paging stopped early, when the pass says so', () => {
    expect(syncText(report)).toBe('同步完成：2 个订阅源，30 篇文章');
    expect(syncText({ ...report, uploaded: 3, paging: '本次同步已读取 100 页，其余文章在下次同步时接着读取' })).toBe(
      '同步完成：2 个订阅源，30 篇文章，上传 3 项更改（本次同步已读取 100 页，其余文章在下次同步时接着读取）',
    );
  });
});

import { describe, expect, it } from 'vitest';
import { fromBase64, runMarksExport, type MarksExportHost } from '../src/reader/marksExport';

// A host that records what the export asked of it.
function host(desktop: boolean, chosen: string | null, calls: string[]): MarksExportHost {
  return {
    saveDialog: async (name, ext) => (calls.push(`dialog ${name} ${ext}`), chosen),
    isDesktop: async () => desktop,
    exportTo: async (path) => (calls.push(`write ${path}`), { files: 2, marks: 5, path }),
    prepare: async () => (calls.push('prepare'), { files: 1, marks: 3, filename: 'Tessaloom-notes-7.md', data_base64: 'AP8=' }),
    download: (bytes, name) => void calls.push(`download ${name} ${Array.from(bytes).join(',')}`),
  };
}

describe('marks export hosts', () => {
  it('writes where the dialog says, stops on a desktop cancel and downloads in a page', async () => {
    const rows: [boolean, string | null, string | null, string[]][] = [
      [true, '/tmp/n.zip', '已导出 2 篇文章的 5 条标记到 /tmp/n.zip', ['dialog Tessaloom-notes.md.zip zip', 'write /tmp/n.zip']],
      [true, null, null, ['dialog Tessaloom-notes.md.zip zip']],
      [false, null, '已下载 Tessaloom-notes-7.md（1 篇文章，3 条标记）', ['dialog Tessaloom-notes.md.zip zip', 'prepare', 'download Tessaloom-notes-7.md 0,255']],
    ];
    for (const [desktop, chosen, message, expected] of rows) {
      const calls: string[] = [];
      expect(await runMarksExport(host(desktop, chosen, calls), { scope: 'all' }, 'md')).toBe(message);
      expect(calls).toEqual(expected);
    }
  });

  it('offers the single document under its own name and type', async () => {
    const calls: string[] = [];
    await runMarksExport(host(true, null, calls), { scope: 'article', articleId: 42 }, 'html');
    expect(calls).toEqual(['dialog Tessaloom-notes-42.html html']);
    expect(Array.from(fromBase64('5Lit'))).toEqual([0xe4, 0xb8, 0xad]);
  });
});

import { describe, expect, it } from 'vitest';
import { segments } from '../src/reader/speech';

describe('segments', () => {
  it('packs whole sentences up to the limit', () => {
    expect(segments('一二。三四！五六？', 6)).toEqual(['一二。三四！', '五六？']);
    expect(segments('One. Two. 3.5 is a number.', 10)).toEqual(['One. Two.', '3.5 is a', 'number.']);
  });
  it('cuts a sentence longer than the limit by characters, not UTF-16 units', () => {
    const long = '😀'.repeat(7);
    expect(segments(long, 3)).toEqual(['😀😀😀', '😀😀😀', '😀']);
  });
  it('drops blank pieces', () => {
    expect(segments('  \n\n  ')).toEqual([]);
    expect(segments('甲。\n\n乙。', 900)).toEqual(['甲。\n\n乙。']);
    expect(segments('甲。\n\n\n乙。', 2)).toEqual(['甲。', '乙。']);
  });
});

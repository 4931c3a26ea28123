#!/usr/bin/env python3
"""Writes small versions of the hostile book shapes the e-book tests bound
(tests/support/hostile_books.h) as seeds of the epub, txt and mobi fuzz
targets, each under the fuzzer's 64 KiB input limit. Run from anywhere:
python3 fuzz/seeds/make_hostile_books.py"""
import io
import os
import random
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CONTAINER = ('<?xml version="1.0"?><container><rootfiles><rootfile full-path="OEBPS/content.opf" '
             'media-type="application/oebps-package+xml"/></rootfiles></container>')
CHAPTER_ITEM = '<item id="c" href="c.xhtml" media-type="application/xhtml+xml"/>'


def package(manifest, spine, title="Book"):
    return ('<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf"><metadata '
            'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>' + title +
            '</dc:title></metadata><manifest>' + manifest + '</manifest><spine>' + spine +
            '</spine></package>')


def chapter(text):
    return '<html><body><p>' + text + '</p></body></html>'


def epub(files):
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr('META-INF/container.xml', CONTAINER)
        for name, data in files:
            z.writestr(name, data)
    return out.getvalue()


def write(directory, name, data):
    assert len(data) <= 65536, (name, len(data))
    with open(os.path.join(HERE, directory, name), 'wb') as f:
        f.write(data)


def mobi_record0(text_bytes):
    """Record 0 of a MOBI book of one uncompressed UTF-8 text record."""
    r0 = bytearray(112)
    struct.pack_into('>H', r0, 0, 1)
    struct.pack_into('>IH', r0, 4, text_bytes, 1)
    r0[16:20] = b'MOBI'
    struct.pack_into('>I', r0, 20, 0x74)
    struct.pack_into('>I', r0, 28, 65001)
    return r0


def mobi_header(records):
    """The PDB header of `records` records, their offsets left to fill."""
    head = bytearray(78 + 8 * records + 2)
    head[0:6] = b'a book'
    head[60:68] = b'BOOKMOBI'
    struct.pack_into('>H', head, 76, records)
    return head


def mobi_overlapping_images(images, blob_bytes):
    text = ''.join('<img recindex="%d">' % (2 + 2 * i) for i in range(images)).encode()
    r0 = mobi_record0(len(text))
    blob = (b'\xFF\xD8\xFF\xE0' + b'j' * blob_bytes)[:blob_bytes]
    records = 2 + 2 * images
    head = mobi_header(records)
    r0_at = len(head)
    text_at = r0_at + len(r0)
    blob_at = text_at + len(text)
    end = blob_at + len(blob)
    struct.pack_into('>I', head, 78, r0_at)
    struct.pack_into('>I', head, 86, text_at)
    for i in range(2, records):
        struct.pack_into('>I', head, 78 + 8 * i, blob_at if i % 2 == 0 else end)
    return bytes(head + r0 + text + blob)


def mobi_text(text):
    """A MOBI book of one uncompressed text record."""
    r0 = mobi_record0(len(text))
    head = mobi_header(2)
    struct.pack_into('>I', head, 78, len(head))
    struct.pack_into('>I', head, 86, len(head) + len(r0))
    return bytes(head + r0 + text)


def mobi_claimed_text(records, record_bytes):
    """PalmDOC records that expand fivefold under a header claiming 4 GiB."""
    record = b'\x08Lorem ip\x02s '
    record += b'\x80\x57' * ((record_bytes - len(record)) // 2)
    r0 = mobi_record0(0xFFFFFFFF)
    struct.pack_into('>H', r0, 0, 2)
    struct.pack_into('>H', r0, 8, records)
    head = mobi_header(records + 1)
    at = len(head)
    struct.pack_into('>I', head, 78, at)
    at += len(r0)
    for i in range(1, records + 1):
        struct.pack_into('>I', head, 78 + 8 * i, at)
        at += len(record)
    return bytes(head + r0 + record * records)


def image_items(names):
    return ''.join('<item id="i%d" href="%s" media-type="image/png"/>' % (i, n)
                   for i, n in enumerate(names))


def deep_package(depth, refs):
    d = 'd/' * depth
    manifest = (CHAPTER_ITEM + '<item id="b" href="b.xhtml" media-type="application/xhtml+xml"/>'
                '<item id="i" href="a.png" media-type="image/png"/>' +
                ''.join('<item id="m%d" href="m%d.xhtml" media-type="application/xhtml+xml"/>'
                        % (i, i) for i in range(refs)))
    spine = '<itemref idref="c"/><itemref idref="b"/>' + ''.join(
        '<itemref idref="m%d"/>' % i for i in range(refs))
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr('META-INF/container.xml', '<container><rootfile full-path="%scontent.opf"/>'
                   '</container>' % d)
        z.writestr(d + 'content.opf', package(manifest, spine))
        z.writestr(d + 'c.xhtml', chapter('Pictures and links follow.' +
                                          '<img src="a.png"/><a href="b.xhtml">b</a>' * refs))
        z.writestr(d + 'b.xhtml', chapter('The chapter the links name.'))
        z.writestr(d + 'a.png', 'PNG')
    return out.getvalue()


def main():
    write('epub', 'spine_repeats.epub',
          epub([('OEBPS/content.opf', package(CHAPTER_ITEM, '<itemref idref="c"/>' * 2000)),
                ('OEBPS/c.xhtml', chapter('The same chapter once more. ' * 60))]))
    manifest = CHAPTER_ITEM + ''.join(
        '<item id="p%d" href="i%d.png" media-type="image/png"/>' % (i, i) for i in range(3))
    write('epub', 'image_bombs.epub',
          epub([('OEBPS/content.opf', package(manifest, '<itemref idref="c"/>')),
                ('OEBPS/c.xhtml', chapter('Pictures follow. ' +
                                          ''.join('<img src="i%d.png"/>' % i for i in range(3))))] +
               [('OEBPS/i%d.png' % i, b'\0' * (4 << 20)) for i in range(3)]))
    write('epub', 'chapter_bomb.epub',
          epub([('OEBPS/content.opf', package(CHAPTER_ITEM, '<itemref idref="c"/>')),
                ('OEBPS/c.xhtml', 'word ' * 200000)]))
    write('epub', 'ampersand_title.epub',
          epub([('OEBPS/content.opf', package(CHAPTER_ITEM, '<itemref idref="c"/>', '&' * 200000)),
                ('OEBPS/c.xhtml', chapter('A chapter long enough to keep.'))]))
    item = ('<item id="c" href="c.xhtml" media-type="application/xhtml+xml"' +
            ''.join(' a%d="v"' % i for i in range(8000)) + '/>')
    write('epub', 'attribute_flood.epub',
          epub([('OEBPS/content.opf', package(item, '<itemref idref="c"/>')),
                ('OEBPS/c.xhtml', chapter('A chapter long enough to keep.'))]))
    write('txt', 'heading_per_line.txt',
          ''.join('第%d章\n' % i for i in range(1, 5000)).encode())
    write('txt', 'escapes_per_line.txt', ('&<>"\n' * 10000).encode())
    write('mobi', 'overlapping_images.mobi', mobi_overlapping_images(1500, 200))
    deep = 'd/' * 4000
    write('epub', 'deep_image.epub',
          epub([('OEBPS/content.opf', package(CHAPTER_ITEM + image_items([deep + 'a.png']),
                                              '<itemref idref="c"/>')),
                ('OEBPS/c.xhtml', chapter('A picture follows. <img src="%sa.png"/>' % deep)),
                ('OEBPS/' + deep + 'a.png', 'PNG')]))
    write('epub', 'deep_package.epub', deep_package(2000, 400))
    tiny = ['%d.png' % i for i in range(400)]
    write('epub', 'many_images.epub',
          epub([('OEBPS/content.opf', package(CHAPTER_ITEM + image_items(tiny),
                                              '<itemref idref="c"/>')),
                ('OEBPS/c.xhtml', chapter('Many pictures, none shown.'))] +
               [('OEBPS/' + n, 'P') for n in tiny]))
    names = ['img', 'img/a.png', 'n' * 240 + '.png', 'img/' + 'd' * 300 + '/b.gif']
    write('epub', 'legal_names.epub',
          epub([('OEBPS/content.opf', package(CHAPTER_ITEM + image_items(names),
                                              '<itemref idref="c"/>')),
                ('OEBPS/c.xhtml', chapter('Pictures with hard names follow.' +
                                          ''.join('<img src="%s"/>' % n for n in names)))] +
               [('OEBPS/' + n, 'image %d' % i) for i, n in enumerate(names)]))
    anchors = ['id="plain"', 'id=a"b\'c', 'id="x&lt;y>z"', 'id=\'q&amp;"\'']
    hrefs = ['c.xhtml#plain', 'c.xhtml#a&quot;b\'c', 'c.xhtml#x&lt;y&gt;z', 'c.xhtml#q&amp;&quot;']
    write('epub', 'quoted_anchors.epub',
          epub([('OEBPS/content.opf',
                 package(CHAPTER_ITEM + '<item id="b" href="b.xhtml" '
                         'media-type="application/xhtml+xml"/>',
                         '<itemref idref="c"/><itemref idref="b"/>')),
                ('OEBPS/c.xhtml', chapter('Anchors follow.' +
                                          ''.join('<p %s>here</p>' % a for a in anchors))),
                ('OEBPS/b.xhtml', chapter('Links follow.' +
                                          ''.join('<a href="%s">to</a>' % h for h in hrefs)))]))
    write('epub', 'distinct_deep_dirs.epub',
          epub([('OEBPS/content.opf', package(CHAPTER_ITEM, '<itemref idref="c"/>')),
                ('OEBPS/c.xhtml', chapter('A chapter beside many deep directories.'))] +
               [('x%d/' % i + 'a/' * 1000 + 'f.png', 'P') for i in range(14)]))
    write('txt', 'one_letter_lines.txt', b'a\n' * 32000)
    write('txt', 'quotes_line.txt', b'"' * 65000)
    write('mobi', 'quotes_text.mobi', mobi_text(b'<p>' + b'"' * 60000 + b'</p>'))
    write('mobi', 'claimed_text.mobi', mobi_claimed_text(12, 4096))
    write('mobi', 'unclosed_heads.mobi', mobi_text(b'<head>x' * 9000 + b'<p>shown</p>'))
    write('epub', 'image_chapter.epub',
          epub([('OEBPS/content.opf', package(CHAPTER_ITEM, '<itemref idref="c"/>')),
                ('OEBPS/c.xhtml', '<img>' * 400000),
                ('OEBPS/r.bin', random.Random(1).randbytes(4096))]))
    write('mobi', 'kindle_page_breaks.mobi',
          mobi_text(b'<html><head><title>T</title><guide><reference type="toc"/></guide></head>'
                    b'<body>' + b''.join(b'<mbp:pagebreak/><h2>%d</h2><p>text</p>' % n
                                         for n in range(1, 1201)) + b'</body></html>'))
    titled = ''.join('<b title="%s%d">' % ('t' * 200, i) for i in range(200))
    write('epub', 'reopened_after_comment.epub',
          epub([('OEBPS/content.opf', package(CHAPTER_ITEM, '<itemref idref="c"/>')),
                ('OEBPS/c.xhtml', '<html><body><!--' + 'c' * 200000 + '--><p>' + titled +
                 '</p>' + '<p>x' * 2000 + '</body></html>')]))
    write('epub', 'long_attribute.epub',
          epub([('OEBPS/content.opf', package(CHAPTER_ITEM, '<itemref idref="c"/>')),
                ('OEBPS/c.xhtml', chapter('<span title="' + 'a' * 300000 + '">Visible words.'
                                          '</span>')),
                ('OEBPS/r.bin', bytes((i * 7919 + 13) % 251 for i in range(16000)))]))
    write('epub', 'manifest_flood.epub',
          epub([('OEBPS/content.opf',
                 package(CHAPTER_ITEM + ''.join('<item id="i%d" href="x%d.png" '
                                                'media-type="image/png"/>' % (i, i)
                                                for i in range(8000)), '<itemref idref="c"/>')),
                ('OEBPS/c.xhtml', chapter('A chapter among many items.'))]))
    lines = ''.join('第%d章 风起\n' % n + '一个人走在路上，天色已晚，风吹过了山岗。\n' * 20
                    for n in range(1, 40))
    write('txt', 'utf16le_no_mark.txt', lines.encode('utf-16-le'))
    # Without white space UTF-16 has few zero bytes or none.
    prose = '一个人走在路上，天色已晚，风吹过了山岗。' * 800
    write('txt', 'utf16le_no_spaces.txt', prose.encode('utf-16-le'))
    write('txt', 'utf16be_no_spaces.txt', prose.encode('utf-16-be'))
    write('txt', 'utf16le_cyrillic_no_spaces.txt',
          ('Утробылохолодным,иветердулсгор.' * 900).encode('utf-16-le'))


if __name__ == '__main__':
    main()

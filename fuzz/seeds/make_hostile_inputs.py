#!/usr/bin/env python3
"""Writes small versions of the hostile image, markup and OPML shapes the
image, html and opml tests bound as seeds of the image, sanitize, page and
opml fuzz targets, each under the fuzzer's 64 KiB input limit. Run from
anywhere: python3 fuzz/seeds/make_hostile_inputs.py"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    if isinstance(data, str):
        data = data.encode()
    assert len(data) <= 64 * 1024, (name, len(data))
    with open(os.path.join(HERE, target, name), 'wb') as f:
        f.write(data)


def jpeg_with_size(jpeg, width, height):
    at = 2
    while at + 9 < len(jpeg) and jpeg[at] == 0xFF:
        if jpeg[at + 1] in (0xC0, 0xC2):
            return jpeg[:at + 5] + struct.pack('>HH', height, width) + jpeg[at + 9:]
        at += 2 + struct.unpack('>H', jpeg[at + 2:at + 4])[0]
    return jpeg


def many_scans(jpeg, copies):
    last = jpeg.rfind(b'\xff\xda')
    end = jpeg.rfind(b'\xff\xd9')
    return jpeg[:end] + jpeg[last:end] * copies + b'\xff\xd9'


def png_chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))


def one_bit_png(width, height):
    ihdr = struct.pack('>IIBBBBB', width, height, 1, 0, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) +
            png_chunk(b'IDAT', zlib.compress(b'')) + png_chunk(b'IEND', b''))


with open(os.path.join(HERE, 'image', 'h_progressive.jpg'), 'rb') as f:
    progressive = f.read()
write('image', 'l_many_scans.jpg', many_scans(jpeg_with_size(progressive, 1000, 1000), 3000))
write('image', 'm_one_bit_65535.png', one_bit_png(65535, 65535))
# Past the decode budget: a progressive file's coefficients, a lossless
# file's pixels while it decodes.
write('image', 'n_progressive_65500x4000.jpg', jpeg_with_size(progressive, 65500, 4000))
with open(os.path.join(HERE, 'image', 'i_lossless.webp'), 'rb') as f:
    lossless = bytearray(f.read())
at = lossless.index(b'VP8L') + 9  # past the chunk's size and its signature byte
bits = struct.unpack('<I', lossless[at:at + 4])[0]
struct.pack_into('<I', lossless, at, (bits & ~0xFFFFFFF) | 16382 | 16382 << 14)
write('image', 'o_lossless_16383.webp', bytes(lossless))

# The sanitize target reads its first byte as the choice of base address.
reopened = '<p>' + ''.join('<b id=%d>' % i for i in range(500)) + '</p>' + '<p>x' * 4000
write('sanitize', 'reopened_formatting.html', '\x01' + reopened)
write('sanitize', 'many_attributes.html',
      '\x01<a href=/a' + ''.join(' t%d=v' % i for i in range(8000)) + '>x</a>')

titled = ''.join('<b title="%s%d">' % ('t' * 200, i) for i in range(100))
write('sanitize', 'reopened_after_comment.html',
      '\x01<!--' + 'c' * 30000 + '--><p>' + titled + '</p>' + '<p>x' * 2000)
# Deeper than the stream's depth guard lets it go.
write('sanitize', 'nested_divs.html', '\x00' + '<div>' * 600 + 'x' + '</div>' * 600)
# Markup that grows as it is cleaned, on each way: the stream, the media tag
# rewrite before the tree, the tree.
write('sanitize', 'images.html', '\x00' + '<img>' * 12000)
write('sanitize', 'images_in_a_table.html', '\x00<table>' + '<img>' * 12000)
write('sanitize', 'links_in_links.html', '\x00' + '<a href=x>' * 6000)
write('sanitize', 'long_attribute.html',
      '\x01<p title="' + 'a' * 20000 + '" lang=en>x</p><img alt="' + 'b' * 9000 + '" src=/i.png>')

write('opml', 'addresses.opml',
      '<?xml version="1.0"?><opml version="2.0"><body>' +
      '<outline xmlUrl="https://l.example/' + 'a' * 20000 + '"/>' +
      '<outline xmlUrl="https://' + 'b' * 300 + '.example/f"/>' +
      '<outline xmlUrl="http:///x.xml"/><outline xmlUrl="//127.0.0.1:9/x"/>' +
      ''.join('<outline text="F%d"><outline xmlUrl="https://d%d.example/f"/>'
              '<outline xmlUrl="https://d%d.example/f"/></outline>' % (i, i, i)
              for i in range(300)) + '</body></opml>')

outlines = ''.join('<outline xmlUrl="https://s%d.example/f"/>' % i for i in range(1400))
write('opml', 'many_outlines.opml',
      '<?xml version="1.0"?><opml version="2.0"><body><outline text="F">' +
      '<outline xmlUrl="file:///etc/passwd"/><outline xmlUrl="gopher://g.example/1"/>' +
      outlines + '</outline></body></opml>')

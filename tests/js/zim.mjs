// ZIM books for the JavaScript end-to-end tests and benchmarks, built with
// zimwriterfs from the HTML folders of tests/fixtures/zim/.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

export const FIXTURES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fixtures/zim');

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A 48x48 PNG, the illustration zimwriterfs insists on.
export function illustration() {
  const chunk = (type, data) => {
    const td = Buffer.concat([Buffer.from(type), data]);
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, sum]);
  };
  const stride = 1 + 48 * 3;  // filter byte, then RGB
  const rows = Buffer.alloc(48 * stride, 0x40);
  for (let y = 0; y < 48; y++) rows[y * stride] = 0;
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(48, 0);
  ihdr.writeUInt32BE(48, 4);
  ihdr[8] = 8;  // bits per sample
  ihdr[9] = 2;  // RGB
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
                        chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(rows)),
                        chunk('IEND', Buffer.alloc(0))]);
}

// Builds <root>/library/<name>.zim from the fixture folder book; the file
// appears whole, by a rename, as a careful copy would place it.
export function buildZim(root, book, title, { name = book, language = 'eng' } = {}) {
  const html = fs.mkdtempSync(path.join(os.tmpdir(), 'stashd-zim-'));
  try {
    fs.cpSync(path.join(FIXTURES, book), html, { recursive: true });
    fs.writeFileSync(path.join(html, 'illustration.png'), illustration());
    fs.mkdirSync(path.join(root, 'library'), { recursive: true });
    const out = path.join(root, 'library', `${name}.zim`);
    execFileSync('zimwriterfs', ['--welcome', 'index.html', '--illustration', 'illustration.png',
                                 '--language', language, '--title', title, '--description',
                                 `${title}, built by the tests`, '--creator', 'stashd tests',
                                 '--publisher', 'stashd tests', html, out + '.part'],
                 { stdio: 'pipe' });
    fs.renameSync(out + '.part', out);
    return out;
  } finally {
    fs.rmSync(html, { recursive: true, force: true });
  }
}

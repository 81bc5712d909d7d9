// The embedded capture: the PNG form that every capture must have, read here with a
// chunk walker, CRC and Adler-32 of this file's own (not the encoder's), and the bytes
// the executable serves and exports.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';

import { capture, exchange, run, startServer } from '../process/harness.mjs';
import { decodePng } from '../../tools/capture/png.mjs';
import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';

const WIDTH = 1440;
const HEIGHT = 1509;
const ROW_BYTES = 1 + WIDTH * 3;
const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// Bit by bit, unlike the encoder's table; zlib's own where Node has it.
function crc32(buf) {
  if (typeof zlib.crc32 === 'function') return zlib.crc32(buf) >>> 0;
  let c = 0xffffffff;
  for (const byte of buf) {
    c ^= byte;
    for (let k = 0; k < 8; k += 1) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return (c ^ 0xffffffff) >>> 0;
}

function adler32(buf) {
  let a = 1;
  let b = 0;
  for (let i = 0; i < buf.length; i += 1) {
    a = (a + buf[i]) % 65521;
    b = (b + a) % 65521;
  }
  return ((b << 16) | a) >>> 0;
}

function walkChunks(file) {
  const chunks = [];
  let at = SIGNATURE.length;
  while (at < file.length) {
    assert.ok(at + 12 <= file.length, `chunk header at byte ${at} is cut off`);
    const length = file.readUInt32BE(at);
    assert.ok(at + 12 + length <= file.length, `chunk at byte ${at} runs past the end`);
    chunks.push({
      type: file.toString('latin1', at + 4, at + 8),
      typeAndData: file.subarray(at + 4, at + 8 + length),
      data: file.subarray(at + 8, at + 8 + length),
      crc: file.readUInt32BE(at + 8 + length),
    });
    at += 12 + length;
  }
  return chunks;
}

describe('the capture file', () => {
  const chunks = walkChunks(capture);
  const stream = Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.data));

  test('signature, header fields and chunk order', () => {
    assert.ok(capture.subarray(0, 8).equals(SIGNATURE), 'PNG signature');
    const types = chunks.map((c) => c.type);
    assert.equal(types[0], 'IHDR');
    assert.equal(types.at(-1), 'IEND');
    assert.deepEqual([...new Set(types.slice(1, -1))], ['IDAT'], 'only IDAT chunks between IHDR and IEND');
    assert.equal(chunks.at(-1).data.length, 0, 'IEND is empty and ends the file');
    const ihdr = chunks[0].data;
    assert.equal(ihdr.length, 13);
    assert.deepEqual({
      width: ihdr.readUInt32BE(0), height: ihdr.readUInt32BE(4), depth: ihdr[8], colourType: ihdr[9],
      compression: ihdr[10], filter: ihdr[11], interlace: ihdr[12],
    }, { width: WIDTH, height: HEIGHT, depth: 8, colourType: 2, compression: 0, filter: 0, interlace: 0 });
  });

  test('every chunk carries its correct CRC-32', () => {
    chunks.forEach((c, i) => assert.equal(c.crc, crc32(c.typeAndData), `chunk ${i} (${c.type})`));
  });

  test('one zlib stream that inflates to rows of one filter byte and 4320 pixel bytes', () => {
    const [cmf, flg] = stream;
    assert.equal(cmf, 0x78, 'deflate with a 32 KiB window');
    assert.equal(((cmf << 8) | flg) % 31, 0, 'header check bits');
    assert.equal(flg & 0x20, 0, 'no preset dictionary');
    const raw = zlib.inflateSync(stream);
    assert.equal(raw.length, HEIGHT * ROW_BYTES);
    assert.equal(stream.readUInt32BE(stream.length - 4), adler32(raw), 'the Adler-32 at the end covers all rows');
    assert.throws(() => zlib.inflateSync(stream.subarray(0, -1)), 'the stream ends at the last IDAT byte');
    const filters = new Set();
    for (let y = 0; y < HEIGHT; y += 1) {
      const f = raw[y * ROW_BYTES];
      assert.ok(f <= 4, `row ${y} has filter type ${f}`);
      filters.add(f);
    }
    assert.ok(filters.size > 1, `filters are chosen row by row, not one for all (${[...filters]})`);
  });

  test('it pictures the page on its dark backdrop', () => {
    const { pixels, channels } = decodePng(capture);
    assert.equal(channels, 3);
    for (const [x, y] of [[0, 0], [WIDTH - 1, 0], [0, HEIGHT - 1], [WIDTH - 1, HEIGHT - 1]]) {
      const at = (y * WIDTH + x) * 3;
      const px = [...pixels.subarray(at, at + 3)];
      assert.ok(Math.max(...px) <= 0x14, `corner ${x},${y} is the backdrop, not ${px}`);
    }
  });
});

describe('the executable hands out exactly these bytes', () => {
  let server;
  let dir;
  before(async () => {
    server = await startServer();
    // Removed when this file ends, however it ends.
    dir = ownedTemporaryFolder('tapeowl-capture-test-');
  });
  after(async () => {
    await server?.stop();
  });

  test('served for /screenshot.png with its length', async () => {
    const { data, closedBy } = await exchange(server.port, 'GET /screenshot.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    assert.equal(closedBy, 'end');
    const split = data.indexOf('\r\n\r\n');
    assert.ok(split > 0, 'a response head');
    const head = data.subarray(0, split).toString('latin1');
    assert.match(head, /\r\nContent-Type: image\/png\r\n/);
    assert.equal(Number(/\r\nContent-Length: (\d+)\r\n/.exec(`${head}\r\n`)?.[1]), capture.length);
    assert.ok(data.subarray(split + 4).equals(capture), 'body is the file');
  });

  test('exported with --screenshot', () => {
    const file = path.join(dir, 'exported.png');
    const result = run(['--screenshot', file]);
    assert.equal(result.status, 0, result.stderr);
    assert.ok(readFileSync(file).equals(capture), 'exported file is the capture');
  });
});

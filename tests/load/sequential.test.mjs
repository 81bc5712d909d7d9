// Long runs of ordinary connections, one after the other: nothing accumulates in the
// server, and requests of every length get the document their first read asks for.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { captureResponse, exchange, pageResponse, startServer } from '../process/harness.mjs';
import { openDescriptors, residentKiB } from './proc.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

const get = (target) => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`;

test('10,000 sequential connections leave descriptors and memory where they were', async (t) => {
  const total = 10_000;
  const settled = 500; // the first connections fault in the pages every later one uses
  const pid = server.child.pid;
  let baseline;
  const started = Date.now();
  for (let i = 0; i < total; i += 1) {
    if (i === settled) baseline = { fds: openDescriptors(pid), rss: residentKiB(pid) };
    const capture = i % 2 === 1;
    const result = await exchange(server.port, get(capture ? '/screenshot.png' : `/?n=${i}`));
    assert.equal(result.closedBy, 'end', `connection ${i}: ${result.error?.code}`);
    assert.ok(result.data.equals(capture ? captureResponse : pageResponse), `connection ${i}: bytes`);
  }
  const end = { fds: openDescriptors(pid), rss: residentKiB(pid) };
  t.diagnostic(`${total} connections in ${Date.now() - started} ms; descriptors ` +
    `${baseline.fds} -> ${end.fds}; VmRSS ${baseline.rss} -> ${end.rss} KiB`);
  assert.equal(end.fds, baseline.fds, 'open descriptors');
  // Even 32 bytes kept per connection would show as about 300 KiB here.
  assert.ok(end.rss - baseline.rss <= 128, `resident memory grew by ${end.rss - baseline.rss} KiB`);
});

test('every request length from 0 to 4,096 bytes gets the document its first read names', async () => {
  const text = Buffer.from('screenshot.png');
  const firstRead = 2047;
  for (let length = 0; length <= 4096; length += 1) {
    // Filler without NUL bytes; the text, where it fits, at the start, at the end, or
    // not at all, so that it stands inside, across the end of and beyond the first read
    // (2047 = 3 * 682 + 1 puts it exactly at the end).
    const request = Buffer.alloc(length, 'GET /abcdefgh HTTP/1.1\r\nX-Pad: ');
    if (length >= text.length && length % 3 === 1) text.copy(request, length - text.length);
    if (length >= text.length && length % 3 === 2) text.copy(request, 0);
    const result = await exchange(server.port, request, { endAfter: length === 0 });
    assert.equal(result.closedBy, 'end', `length ${length}: ${result.error?.code}`);
    if (length === 0) {
      assert.equal(result.data.length, 0, 'a peer that sends nothing gets nothing');
      continue;
    }
    const capture = request.subarray(0, firstRead).includes(text);
    assert.ok(result.data.equals(capture ? captureResponse : pageResponse),
      `length ${length}: expected the ${capture ? 'capture' : 'page'}`);
  }
});

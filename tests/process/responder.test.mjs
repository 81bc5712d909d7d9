// The running responder on real sockets: exact bytes, the capture rule, closing, and
// peers that misbehave.
import assert from 'node:assert/strict';
import { readFileSync, realpathSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import { after, before, describe, test } from 'node:test';

import { within } from '../../tools/lib/bounded-wait.mjs';
import {
  captureResponse, exchange, exe, pageResponse, startServer, tryConnect,
} from './harness.mjs';
import { openOnFile, openPipeEnds, residentKiB } from '../load/proc.mjs';

let server;
// Before any response: the spliced sends' pipe is made at the first, and the first send
// of each response compares the file with the memory.
let atStart;
before(async () => {
  server = await startServer();
  atStart = { pipeEnds: openPipeEnds(server.child.pid), residentKiB: residentKiB(server.child.pid) };
});
after(async () => { await server.stop(); });

// Every test talks to the one server; when a test fails because the server ended, the
// failure says how it ended and what it wrote to standard error.
const serving = (fn) => () => server.during(fn);

const get = (target, headers = '') => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n${headers}\r\n`;

function assertResponse(result, expected, label) {
  assert.equal(result.closedBy, 'end', `${label}: closed cleanly, not ${result.error?.code}`);
  assert.equal(result.data.length, expected.length, `${label}: length`);
  assert.ok(result.data.equals(expected), `${label}: bytes differ from the embedded file`);
}

describe('which document a request gets', () => {
  const filler = (n) => 'x'.repeat(n);
  const cases = [
    ['GET /', get('/'), pageResponse],
    ['GET /?theme=nord', get('/?theme=nord'), pageResponse],
    ['GET /screenshot.png', get('/screenshot.png'), captureResponse],
    ['the text in the query', get('/?theme=screenshot.png'), captureResponse],
    ['the text in a Referer header', get('/', 'Referer: http://127.0.0.1:9090/screenshot.png\r\n'), captureResponse],
    ['a skin photo', get('/skins/baseball_playground.jpg'), pageResponse],
    ['a site icon', get('/favicon.ico'), pageResponse],
    ['capitals', get('/SCREENSHOT.PNG'), pageResponse],
    ['percent-encoded dot', get('/screenshot%2Epng'), pageResponse],
    ['a NUL ahead of the text', Buffer.from('GET /\0screenshot.png HTTP/1.1\r\n\r\n', 'binary'), pageResponse],
    ['a NUL after the text', Buffer.from('GET /screenshot.png\0 HTTP/1.1\r\n\r\n', 'binary'), captureResponse],
    ['HEAD still gets the body', 'HEAD / HTTP/1.1\r\n\r\n', pageResponse],
    ['POST with a body', 'POST /screenshot.png HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello', captureResponse],
    ['bytes that are no HTTP', Buffer.from([1, 2, 3, 255, 10]), pageResponse],
    ['keep-alive asked', get('/', 'Connection: keep-alive\r\n'), pageResponse],
    ['the text ending exactly at byte 2047', `${filler(2047 - 14)}screenshot.png`, captureResponse],
    ['the text crossing byte 2047', `${filler(2047 - 13)}screenshot.png`, pageResponse],
    ['the text beyond byte 2047', `GET /${filler(3000)}screenshot.png HTTP/1.1\r\n\r\n`, pageResponse],
    ['a 64 KiB request ahead of the text', `${filler(65536)}screenshot.png\r\n\r\n`, pageResponse],
    ['a second request on the same connection', get('/') + get('/favicon.ico'), pageResponse],
  ];
  for (const [label, request, expected] of cases) {
    test(label, serving(async () => {
      assertResponse(await exchange(server.port, request), expected, label);
    }));
  }

  test('text that arrives only after the first read', serving(async () => {
    const result = await exchange(server.port, ['GET /', 'screenshot.png HTTP/1.1\r\n\r\n'], { pauseMs: 300 });
    assertResponse(result, pageResponse, 'split request');
  }));

  test('a request body that follows the head later still gets the whole response', serving(async () => {
    const result = await exchange(server.port,
      ['POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n', 'y'.repeat(100000)], { pauseMs: 50 });
    assertResponse(result, pageResponse, 'late body');
  }));
});

describe('closing', () => {
  const drainBoundMs = 1000; // the longest the server waits for a peer's own close
  const sendBoundMs = 5000; // the longest a send may wait for the peer to read

  // Sends request, reads the whole response and the server's FIN, and keeps its own
  // end open. Resolves to { data, socket } once the server has closed its side.
  function halfOpenReader(request) {
    const chunks = [];
    const socket = net.connect({ host: '127.0.0.1', port: server.port, allowHalfOpen: true });
    const closed = new Promise((resolve, reject) => {
      socket.on('connect', () => socket.write(request));
      socket.on('data', (chunk) => chunks.push(chunk));
      socket.on('end', () => resolve({ data: Buffer.concat(chunks), socket }));
      socket.on('error', reject);
    });
    return within('the server\'s FIN to a half-open reader', 15_000, closed, {
      output: () => ({ stderr: server.stderr() }),
      detail: () => `${Buffer.concat(chunks).length} bytes had come`,
      onExpiry: () => socket.destroy(),
    });
  }

  test('clients that read the whole page and keep their own end open do not hold the next one', async () => {
    // Each of these would hold the loop for a whole drain bound if the server waited
    // for their close; the client behind all three is answered within one bound.
    const holders = [];
    for (let i = 0; i < 3; i += 1) {
      holders.push(halfOpenReader(get('/')));
      await new Promise((resolve) => setTimeout(resolve, 20)); // queued in this order
    }
    try {
      const started = Date.now();
      const result = await exchange(server.port, get('/'), { timeoutMs: 10_000 });
      const elapsed = Date.now() - started;
      assertResponse(result, pageResponse, 'the client behind them');
      assert.ok(elapsed < drainBoundMs, `answered after ${elapsed} ms, not within the drain bound`);
      for (const holder of await Promise.all(holders)) {
        assert.ok(holder.data.equals(pageResponse), 'a half-open reader got the whole page');
      }
    } finally {
      for (const holder of await Promise.allSettled(holders)) holder.value?.socket.destroy();
    }
  });

  // A client that sent more than its request is drained, and the drain begins with the
  // server's FIN: the client sees the end of its response at once, not when the drain
  // gives up on a client that never closes (its bound, a second later).
  test('a client that sent more than its request gets the end of its response at once', serving(async () => {
    const started = Date.now();
    const holder = await halfOpenReader(get('/') + get('/'));
    try {
      const elapsed = Date.now() - started;
      assert.ok(holder.data.equals(pageResponse), 'the page, whole');
      assert.ok(elapsed < drainBoundMs * 0.8, `the FIN came ${elapsed} ms after the connect, at the drain's end`);
    } finally {
      holder.socket.destroy();
    }
  }));

  // The listener's queue holds the connections that arrive while one is served. Were it
  // too short, the system would drop their connects, and each would be retried only
  // after the initial retransmission timeout, a second. One connection holds the
  // server in its drain (its request announces a body that never comes) for a drain
  // bound, while six more connect one after another, each with its request sent; each
  // connect must be taken in at once, and each client answered in turn. A connect on
  // loopback takes well under a millisecond; half the retransmission timeout leaves
  // the test's own event loop half a second to report it on a slow machine, and still
  // tells a connect that was dropped from one that was not. Only the connect is timed.
  test('connections that arrive while one is served are all taken in at once and answered', serving(async () => {
    const retransmissionMs = 1000;
    const holder = await halfOpenReader('POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n');
    const clients = [];
    try {
      for (let i = 0; i < 6; i += 1) {
        const started = Date.now();
        const chunks = [];
        const socket = net.connect({ host: '127.0.0.1', port: server.port });
        const answered = new Promise((resolve, reject) => {
          socket.on('data', (chunk) => chunks.push(chunk));
          socket.on('end', () => resolve(Buffer.concat(chunks)));
          socket.on('error', reject);
        });
        const connectMs = await new Promise((resolve, reject) => {
          socket.once('connect', () => resolve(Date.now() - started));
          socket.once('error', reject);
        });
        socket.write(get('/'));
        clients.push({ socket, answered, connectMs });
      }
      assert.ok(holder.data.equals(pageResponse), 'the connection that held the server got its page');
      const times = clients.map((client) => client.connectMs);
      assert.ok(times.every((ms) => ms < retransmissionMs / 2), `connects took ${times.join(', ')} ms`);
      for (const [i, client] of clients.entries()) {
        assert.ok((await client.answered).equals(pageResponse), `client ${i}: the page`);
      }
    } finally {
      holder.socket.destroy();
      for (const client of clients) client.socket.destroy();
    }
  }));

  // Input the first read left behind, or that arrives after it, must not make the close
  // reset the connection while the response is still unread.
  const cases = [
    ['a 64 KiB request', [`GET /screenshot.png HTTP/1.1\r\nX-Pad: ${'x'.repeat(65536)}\r\n\r\n`]],
    ['a request body that follows the head later',
      ['POST /screenshot.png HTTP/1.1\r\nContent-Length: 100000\r\n\r\n', 'y'.repeat(100000)]],
    ['two requests in one write', [get('/screenshot.png') + get('/')]],
    ['a header block that ends after the first read', ['GET /screenshot.png HTTP/1.1\r\n', 'Host: 127.0.0.1\r\n\r\n']],
    // The head alone is a whole GET, but it announces bytes that come after the response.
    ['a GET whose declared 4-byte body comes 0.3 s later',
      ['GET /screenshot.png HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n', 'abcd'], 300],
    ['a chunked GET body that comes 0.3 s later',
      ['GET /screenshot.png HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n', '4\r\nabcd\r\n0\r\n\r\n'], 300],
  ];
  for (const [label, pieces, pauseMs = 50] of cases) {
    test(`${label}: the capture read slowly arrives whole, with no reset`, async () => {
      const result = await exchange(server.port, pieces, { pauseMs, readAfterMs: 500 });
      assertResponse(result, captureResponse, label);
    });
  }

  // Slower in all than the send bound, but never without progress for as long: the
  // bound applies to each send, and a send takes a slice the reader can take in time.
  test('a reader that takes 64 KiB a second gets the whole capture', { timeout: 120_000 }, async () => {
    const slice = 64 * 1024;
    const data = await new Promise((resolve, reject) => {
      const chunks = [];
      let taken = 0;
      let thisSecond = 0;
      const socket = net.connect({ host: '127.0.0.1', port: server.port });
      const ticker = setInterval(() => { thisSecond = 0; socket.resume(); }, 1000);
      const done = (fn, value) => { clearInterval(ticker); fn(value); };
      socket.on('connect', () => socket.write(get('/screenshot.png')));
      socket.on('data', (chunk) => {
        chunks.push(chunk);
        taken += chunk.length;
        thisSecond += chunk.length;
        if (thisSecond >= slice) socket.pause();
      });
      socket.on('end', () => done(resolve, Buffer.concat(chunks)));
      socket.on('error', (error) => done(reject, new Error(`${error.code} after ${taken} bytes`)));
    });
    assert.equal(data.length, captureResponse.length, 'length');
    assert.ok(data.equals(captureResponse), 'bytes differ from the embedded capture');
  });

  test('a reader that stops for longer than the send bound does not hold the next client', async () => {
    // The system may take the whole capture into its buffers, or the server's send
    // ends at the bound and the reader is dropped: either way the loop goes on, and
    // what the reader finds later is the start of its response.
    const stallMs = sendBoundMs + drainBoundMs + 2000;
    const stalled = exchange(server.port, get('/screenshot.png'), { readAfterMs: stallMs, timeoutMs: stallMs + 15_000 });
    await new Promise((resolve) => setTimeout(resolve, 200));
    const started = Date.now();
    const next = await exchange(server.port, get('/'), { timeoutMs: stallMs + 15_000 });
    const elapsed = Date.now() - started;
    assertResponse(next, pageResponse, 'the next client');
    assert.ok(elapsed < stallMs - 500, `the next client waited ${elapsed} ms, for the stalled reader`);
    const result = await stalled;
    assert.ok(result.data.length > 0, 'the stalled reader got the start of its response');
    assert.ok(captureResponse.subarray(0, result.data.length).equals(result.data),
      'what the stalled reader got is the start of the capture');
  });
});

describe('peers that misbehave', () => {
  test('a peer that closes without sending gets nothing, and the next is served', serving(async () => {
    const result = await exchange(server.port, [], { endAfter: true });
    assert.equal(result.closedBy, 'end');
    assert.equal(result.data.length, 0);
    assertResponse(await exchange(server.port, get('/')), pageResponse, 'after the silent close');
  }));

  // The receive bound (2 s) is for peers that send nothing: one that is merely slow to
  // start, well inside it, is still answered. (Where Linux defers the accept until the
  // first bytes come, the bound starts with them; on Windows it starts at the accept.)
  test('a peer that sends its request 800 ms after connecting is answered', serving(async () => {
    assertResponse(await exchange(server.port, ['', get('/')], { pauseMs: 800 }), pageResponse, 'slow peer');
  }));

  test('a silent peer does not hold the loop: a second client is answered', serving(async () => {
    const silent = net.connect({ host: '127.0.0.1', port: server.port });
    await new Promise((resolve) => silent.on('connect', resolve));
    try {
      const result = await exchange(server.port, get('/'), { timeoutMs: 10_000 });
      assertResponse(result, pageResponse, 'second client');
    } finally {
      silent.destroy();
    }
  }));

  test('a peer that resets in the middle of the capture does not stop the server', serving(async () => {
    const socket = net.connect({ host: '127.0.0.1', port: server.port });
    await within('the first bytes of the capture', 10_000, new Promise((resolve, reject) => {
      socket.on('connect', () => socket.write(get('/screenshot.png')));
      socket.once('data', () => { socket.resetAndDestroy(); resolve(); });
      socket.on('error', reject);
    }), { output: () => ({ stderr: server.stderr() }), onExpiry: () => socket.destroy() });
    assertResponse(await exchange(server.port, get('/screenshot.png')), captureResponse, 'after reset');
    assertResponse(await exchange(server.port, get('/')), pageResponse, 'page after reset');
  }));
});

describe('where the bytes are sent from', () => {
  // TAPEOWL_SENDS_FROM says which path the runner of this suite expects: 'file' (the
  // executable's own file, with sendfile), 'memory' (spliced from memory: the server
  // started where that file cannot serve, by tests/process/hide-proc, or where sendfile
  // is refused) or 'plain' (plain sends from memory, where splicing is refused too).
  // Elsewhere (under a memory checker or an emulator) the server's file reads are not
  // its own, and this is left out.
  const expected = process.env.TAPEOWL_SENDS_FROM;

  // Bytes the server has read from files: a send from a file counts what it sends, a
  // send from memory nothing, and the server reads no other file while it serves.
  const readByServer = () => Number(/^rchar: (\d+)$/m.exec(readFileSync(`/proc/${server.child.pid}/io`, 'utf8'))[1]);

  const sources = { file: 'the executable\'s own file', memory: 'memory, spliced', plain: 'memory, in plain sends' };
  test(`the page and the capture come from ${sources[expected] ?? 'where TAPEOWL_SENDS_FROM says'}`,
    { skip: !Object.hasOwn(sources, expected ?? '') && `TAPEOWL_SENDS_FROM is ${expected === undefined ? 'unset' : `"${expected}"`}, not one of ${Object.keys(sources).join(', ')}: where the server's file reads are not its own (a memory checker, an emulator), its runner names none` },
    serving(async () => {
      // The first send of each response also compares the file with the memory.
      assertResponse(await exchange(server.port, get('/')), pageResponse, 'first page');
      assertResponse(await exchange(server.port, get('/screenshot.png')), captureResponse, 'first capture');
      const before = readByServer();
      const targets = ['/screenshot.png', '/', '/screenshot.png', '/'];
      let sent = 0;
      for (const target of targets) {
        const response = target === '/' ? pageResponse : captureResponse;
        assertResponse(await exchange(server.port, get(target)), response, target);
        sent += response.length;
      }
      assert.equal(readByServer() - before, expected === 'file' ? sent : 0, 'bytes read from files');
      // The pipe that carries spliced pages, and no other: one the system refused to
      // splice from is closed again.
      assert.equal(openPipeEnds(server.child.pid) - atStart.pipeEnds, expected === 'memory' ? 2 : 0,
        'ends of pipes the server holds beyond those it started with');
      // The executable's own file stays open only while the sends take their bytes
      // from it: where the system refused, it is closed again.
      assert.equal(openOnFile(server.child.pid, realpathSync(exe)), expected === 'file' ? 1 : 0,
        'descriptors of the own file the server holds');
      // The comparison of the file with the memory gives the pages it looked at back, so
      // the capture's pages do not stay in the server's memory.
      if (expected === 'file') {
        const grown = residentKiB(server.child.pid) - atStart.residentKiB;
        assert.ok(grown < captureResponse.length / 1024 / 4, `resident memory grew by ${grown} KiB`);
      }
    }));
});

describe('where it listens', () => {
  test('127.0.0.1 only', serving(async () => {
    assert.equal(await tryConnect(server.port, '127.0.0.1'), 'connected');
    assert.equal(await tryConnect(server.port, '127.0.0.2'), 'refused');
    const others = Object.values(os.networkInterfaces()).flat()
      .filter((a) => a.family === 'IPv4' && !a.internal).map((a) => a.address);
    for (const address of others) {
      assert.equal(await tryConnect(server.port, address), 'refused', address);
    }
  }));
});

// Peers that crowd, break off, stop halfway or say nothing: every well-behaved client
// still gets exactly its document, and the server goes on serving.
import assert from 'node:assert/strict';
import { readlinkSync } from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { pollUntil, within } from '../../tools/lib/bounded-wait.mjs';
import { captureResponse, exchange, pageResponse, startServer } from '../process/harness.mjs';
import { burst, get } from './burst.mjs';
import { openDescriptors, openSockets, sleep } from './proc.mjs';

const receiveTimeoutMs = 2000; // how long the server waits for a connection's first bytes

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });


function assertResponse(result, expected, label) {
  assert.equal(result.closedBy, 'end', `${label}: closed cleanly, not ${result.error?.code}`);
  assert.ok(result.data.equals(expected), `${label}: ${result.data.length} bytes, not the document`);
}

async function assertStillServing(label) {
  assert.equal(server.child.exitCode, null, `${label}: the server is running`);
  assertResponse(await exchange(server.port, get('/screenshot.png'), { timeoutMs: 10_000 }),
    captureResponse, `${label}: capture`);
  assertResponse(await exchange(server.port, get('/'), { timeoutMs: 10_000 }), pageResponse,
    `${label}: page`);
}

// Far more clients than the listening queue holds: some are turned away before their
// first byte (see burst.mjs); every other one gets exactly its document, and the server
// answers afterwards as before.
test('a burst of 200 simultaneous connections: each answered exactly or turned away, none wrongly', async (t) => {
  const count = 200;
  const waitMs = 8000;
  const { tally, failures, settledMs } = await burst(server.port, {
    count, waitMs, responses: { page: pageResponse, capture: captureResponse },
  });
  t.diagnostic(`${count} at once: ${tally.answered} answered, ${tally['turned away']} turned away, ` +
    `${tally['gave up']} gave up after ${waitMs} ms, all settled in ${settledMs} ms`);
  assert.deepEqual(failures, []);
  await assertStillServing('after the burst');
});

describe('peers that reset the connection while the capture is on its way', () => {
  // The capture may be small enough to arrive whole in the first chunk; resetting at
  // several points still covers a reset during the sends, during the wait for the
  // peer's close, and (with a capture larger than the socket buffers) in the body.
  // A send cut off so leaves nothing open behind it: counted after a served capture on
  // either side, so that a pipe the server keeps for its sends is open in both counts.
  const head = captureResponse.indexOf('\r\n\r\n') + 4;
  const points = [
    ['as soon as the request is written', 0],
    ['after the first chunk', 1],
    ['after the head and half the body', head + Math.floor((captureResponse.length - head) / 2)],
  ];
  for (const [label, afterBytes] of points) {
    test(label, async () => {
      await assertStillServing(`${label}, before`);
      const descriptors = openDescriptors(server.child.pid);
      for (let round = 0; round < 20; round += 1) {
        const socket = net.connect({ host: '127.0.0.1', port: server.port });
        let seen = 0;
        await within(`round ${round}: the capture's first ${afterBytes} bytes`, 10_000, new Promise((resolve, reject) => {
          const reset = () => { socket.resetAndDestroy(); resolve(); };
          socket.on('connect', () => {
            socket.write(get('/screenshot.png'), () => { if (afterBytes === 0) reset(); });
          });
          socket.on('data', (chunk) => {
            seen += chunk.length;
            if (afterBytes > 0 && seen >= afterBytes) reset();
          });
          socket.on('end', () => reject(new Error(`closed after ${seen} bytes`)));
          socket.on('error', reject);
        }), {
          output: () => ({ stderr: server.stderr() }),
          detail: () => `${seen} bytes had come`,
          onExpiry: () => socket.destroy(),
        });
      }
      await assertStillServing(label);
      // The server closes the last connection once it has read the peer's close.
      await pollUntil(`${label}: the server's descriptors back to ${descriptors}`, 10_000,
        () => openDescriptors(server.child.pid) === descriptors, { detail: () => `${openDescriptors(server.child.pid)} open` });
      // Nothing closed that is not the server's own: its input is still the null device
      // it was started with (the lowest free number is where a new pipe would land).
      assert.equal(readlinkSync(`/proc/${server.child.pid}/fd/0`), '/dev/null', 'standard input');
    });
  }
});

describe('peers that stop halfway through their request', () => {
  const half = (text) => text.slice(0, Math.floor(text.length / 2));
  const cases = [
    ['half a page request, then half-close', half(get('/')), pageResponse],
    ['the capture text cut short, then half-close', 'GET /screenshot.pn', pageResponse],
    ['half a capture request past the text, then half-close', 'GET /screenshot.png HTTP/1.1\r\nHo', captureResponse],
  ];
  for (const [label, request, expected] of cases) {
    test(`${label}: still gets its whole document`, async () => {
      assertResponse(await exchange(server.port, request, { endAfter: true, timeoutMs: 10_000 }),
        expected, label);
    });
  }

  test('half a request, then a full close: nothing is owed, the next client is served', async () => {
    for (let round = 0; round < 20; round += 1) {
      await new Promise((resolve, reject) => {
        const socket = net.connect({ host: '127.0.0.1', port: server.port });
        socket.on('connect', () => socket.end(half(get('/screenshot.png')), () => { socket.destroy(); resolve(); }));
        socket.on('error', reject);
      });
    }
    await assertStillServing('after the abandoned requests');
  });
});

describe('silent peers', () => {
  // A peer that connects and sends nothing can hold the loop for at most the receive
  // timeout, so a client queued behind k of them is answered within k timeouts (and at
  // once where the system hands over only connections whose request has arrived).
  const silentCount = 3;
  const bound = silentCount * receiveTimeoutMs + 2000;

  function silentPeer() {
    return new Promise((resolve) => {
      const peer = { data: 0, closed: null };
      const socket = net.connect({ host: '127.0.0.1', port: server.port });
      peer.socket = socket;
      peer.closed = new Promise((done) => {
        socket.on('data', (chunk) => { peer.data += chunk.length; });
        socket.on('end', () => done('end'));
        socket.on('error', (error) => done(error.code));
      });
      socket.on('connect', () => resolve(peer));
    });
  }

  async function timedExchange(label) {
    const started = Date.now();
    const result = await exchange(server.port, get('/'), { timeoutMs: bound + 5000 });
    const elapsed = Date.now() - started;
    assertResponse(result, pageResponse, label);
    assert.ok(elapsed <= bound, `${label}: answered after ${elapsed} ms, more than ${bound} ms`);
    return elapsed;
  }

  test(`a client behind ${silentCount} silent peers is answered within their receive timeouts`, async (t) => {
    const pid = server.child.pid;
    // The last connection of the test before may still be closing.
    let idle = Infinity;
    for (let i = 0; i < 10; i += 1, await sleep(20)) idle = Math.min(idle, openSockets(pid));
    const peers = [];
    for (let i = 0; i < silentCount; i += 1) peers.push(await silentPeer());
    try {
      const queued = await timedExchange('queued behind the silent peers');
      // Once the server has taken a silent peer in and waits on it (a connection held
      // for 200 ms, longer than any answered one stays open), ask again.
      let heldFor = 0;
      await pollUntil('the server to take a silent peer in (a connection held for 200 ms)', 10_000, () => {
        heldFor = openSockets(pid) > idle ? heldFor + 1 : 0;
        return heldFor >= 10;
      }, { intervalMs: 20, output: () => ({ stderr: server.stderr() }), detail: () => `${openSockets(pid)} sockets open, ${idle} when idle` });
      const held = await timedExchange('while the server waits on a silent peer');
      t.diagnostic(`answered after ${queued} ms behind ${silentCount} silent peers, ` +
        `${held} ms while one was held (bound ${bound} ms)`);
      // The server closes every silent peer without a byte once its timeout has passed.
      const closings = await within('the server\'s close of every silent peer', 20_000,
        Promise.all(peers.map((peer) => peer.closed)), { output: () => ({ stderr: server.stderr() }) });
      assert.deepEqual(closings, peers.map(() => 'end'));
      assert.deepEqual(peers.map((peer) => peer.data), peers.map(() => 0));
    } finally {
      for (const peer of peers) peer.socket.destroy();
    }
    await assertStillServing('after the silent peers');
  });
});

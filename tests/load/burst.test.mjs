// The judgement of a burst (burst.mjs) against stand-in responders that misbehave on
// purpose: a responder that turns connections away before their first byte passes; one
// that sends a wrong byte, cuts a response short, resets after data or stops answering
// fails, and the failure says which.
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';

import { captureResponse, pageResponse } from '../process/harness.mjs';
import { burst } from './burst.mjs';

const responses = { page: pageResponse, capture: captureResponse };
const burstSize = 20;
const faulty = 3; // the connection, in the order of arrival, that a fault meets

// Each behaviour gets the connection's number (from 0, in the order of arrival), its
// socket and the response it is owed, once the request has come.
const answer = (socket, response) => socket.end(response);
const turnedAway = {
  'closes some connections without a byte': (n, socket, response) =>
    (n < burstSize && n % 4 === 1 ? socket.end() : answer(socket, response)),
  'resets some connections before a byte': (n, socket, response) =>
    (n < burstSize && n % 4 === 1 ? socket.resetAndDestroy() : answer(socket, response)),
};
const faults = [
  ['a wrong byte', /client \d+: wrong bytes: byte 120 /, (n, socket, response) => {
    if (n !== faulty) return answer(socket, response);
    const wrong = Buffer.from(response);
    wrong[120] ^= 0x20;
    return answer(socket, wrong);
  }],
  ['a response cut short', /client \d+: cut short: closed after 60 of /, (n, socket, response) =>
    answer(socket, n === faulty ? response.subarray(0, 60) : response)],
  ['a reset after the head', /client \d+: reset \(ECONNRESET\) after \d+ of /, (n, socket, response) => {
    if (n !== faulty) return answer(socket, response);
    // Once the head has been read at the other end.
    return socket.write(response.subarray(0, 80), () => setTimeout(() => socket.resetAndDestroy(), 200));
  }],
  ['a responder that stops answering', /^after the burst, \/screenshot\.png: .*not within 1000 ms/m,
    (n, socket, response) => (n < faulty ? answer(socket, response) : undefined)],
];

// A responder on a loopback port that treats each connection as behave says.
function standIn(behave) {
  let arrived = 0;
  const held = new Set();
  const server = net.createServer((socket) => {
    const n = arrived;
    arrived += 1;
    held.add(socket);
    socket.on('close', () => held.delete(socket));
    socket.on('error', () => {});
    socket.once('data', (request) => {
      behave(n, socket, request.includes('screenshot.png') ? captureResponse : pageResponse);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    close: () => {
      for (const socket of held) socket.destroy();
      return new Promise((done) => server.close(done));
    },
  })));
}

async function judged(behave) {
  const responder = await standIn(behave);
  try {
    return await burst(responder.port, { count: burstSize, waitMs: 2000, responses, freshBoundMs: 1000 });
  } finally {
    await responder.close();
  }
}

describe('a burst\'s judgement', () => {
  for (const [label, behave] of Object.entries(turnedAway)) {
    test(`a responder that ${label} passes: they count as turned away`, async () => {
      const { tally, failures } = await judged(behave);
      assert.deepEqual(failures, []);
      assert.equal(tally['turned away'], 5, JSON.stringify(tally));
      assert.equal(tally.answered, 15, JSON.stringify(tally));
    });
  }

  for (const [label, expected, behave] of faults) {
    test(`${label} fails it, and the failure names the fault`, async () => {
      const { failures } = await judged(behave);
      assert.ok(failures.length > 0, 'no failure');
      assert.match(failures.join('\n'), expected);
    });
  }
});

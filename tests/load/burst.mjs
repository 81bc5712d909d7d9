// Many clients at once against a responder, and the judgement of what each met.
//
// The listening queue holds 8 connections. When far more arrive at once, the kernel
// drops some of the handshakes' last packets and requests; such a connection is
// completed later, still without its request, and the responder, which waits a bounded
// time for a connection's first bytes, closes it empty. The client's request, sent
// again, then meets a reset. The responder has sent nothing wrong and goes on serving,
// so a connection closed or reset before its first byte counts as turned away. What
// does count against the responder: bytes other than the document's, a response cut
// short, a reset after bytes have come, and a responder that no longer answers once
// the burst is over.
import net from 'node:net';

import { exchange } from '../process/harness.mjs';

export const get = (target) => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`;

// Resets and broken pipes: what a connection that the responder closed before reading
// meets when the request arrives there.
const resetCodes = new Set(['ECONNRESET', 'EPIPE']);

// One client that sends request and gives up after waitMs. Resolves to
// { ending: 'end' | 'reset' | 'error' | 'gave up', error, data }.
function client(port, request, waitMs) {
  return new Promise((resolve) => {
    const chunks = [];
    const socket = net.connect({ host: '127.0.0.1', port });
    const finish = (ending, error) => {
      clearTimeout(timer);
      socket.destroy();
      resolve({ ending, error, data: Buffer.concat(chunks) });
    };
    const timer = setTimeout(() => finish('gave up'), waitMs);
    socket.on('connect', () => socket.write(request));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('end', () => finish('end'));
    socket.on('error', (error) => finish(resetCodes.has(error.code) ? 'reset' : 'error', error));
  });
}

// What one client met: 'answered', 'turned away' or 'gave up' when the responder is not
// at fault, otherwise a failure text.
export function judge({ ending, error, data }, expected) {
  const prefix = expected.subarray(0, data.length).equals(data);
  if (!prefix) {
    const at = data.findIndex((byte, i) => byte !== expected[i]);
    return `wrong bytes: byte ${at} of ${data.length} received differs from the document's`;
  }
  if (ending === 'end' && data.length === expected.length) return 'answered';
  if ((ending === 'end' || ending === 'reset') && data.length === 0) return 'turned away';
  if (ending === 'gave up') return 'gave up';
  if (ending === 'end') return `cut short: closed after ${data.length} of ${expected.length} bytes`;
  if (ending === 'reset') return `reset (${error.code}) after ${data.length} of ${expected.length} bytes`;
  return `failed: ${error?.code ?? error} after ${data.length} bytes`;
}

const outcomes = ['answered', 'turned away', 'gave up'];

// count clients at once, asking in turn for the page and the capture (responses gives
// the document that each target is owed), then one client more for each, alone, once
// all have settled. Resolves to { tally, failures, settledMs }: how many clients met
// each outcome, and the failures, each a text naming its client.
export async function burst(port, { count, waitMs, responses, freshBoundMs = 10_000 }) {
  const targets = Array.from({ length: count }, (_, i) => (i % 2 ? '/screenshot.png' : `/?n=${i}`));
  const expectedFor = (target) => (target.includes('screenshot.png') ? responses.capture : responses.page);
  const started = Date.now();
  const results = await Promise.all(targets.map((target) => client(port, get(target), waitMs)));
  const settledMs = Date.now() - started;
  const tally = Object.fromEntries(outcomes.map((outcome) => [outcome, 0]));
  const failures = [];
  results.forEach((result, i) => {
    const verdict = judge(result, expectedFor(targets[i]));
    if (outcomes.includes(verdict)) tally[verdict] += 1;
    else failures.push(`client ${i}: ${verdict}`);
  });
  if (tally.answered === 0) failures.push('no client was answered');
  for (const target of ['/screenshot.png', '/']) {
    try {
      const result = await exchange(port, get(target), { timeoutMs: freshBoundMs });
      const verdict = judge({ ending: result.closedBy === 'end' ? 'end' : 'error', ...result }, expectedFor(target));
      if (verdict !== 'answered') failures.push(`after the burst, ${target}: ${verdict}`);
    } catch (error) {
      failures.push(`after the burst, ${target}: ${error.message}`);
    }
  }
  return { tally, failures, settledMs };
}

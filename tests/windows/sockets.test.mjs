// The sockets of the Windows platform layer can pass to no child process (the command
// interpreter that opens the browser, and the browser), its sends take a slice at a
// time and end at the send bound, it tells input that waits, and its pause lasts its
// time. Asked from inside a process by
// the socket probe (tests/windows/socket_probe.cpp), built beside the executable from
// the platform layer's own source.
//
// Run by tools/wine-tests (TAPEOWL_EXE = the .exe, TAPEOWL_EXE_PREFIX = wine).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { exe, run } from '../process/harness.mjs';

const probe = path.join(path.dirname(exe), 'socket-probe.exe');

// And one send takes one slice of 64 KiB, so that the send bound stands for 64 KiB
// without progress, not for a whole response.
test('the listening socket and an accepted connection are not inheritable; a plain socket is; a send takes 64 KiB, and ends at its bound', () => {
  assert.ok(existsSync(probe), `no socket probe beside the executable (${probe})`);
  const result = run([], { executable: probe });
  assert.equal(result.status, 0, `probe status ${result.status}: ${result.stderr}`);
  const found = Object.fromEntries(result.stdout.trim().split(/\r?\n/).map((line) => {
    const [name, ...values] = line.split(' ');
    return [name, values.map(Number)];
  }));
  const { 'send-bound': sendBound, pause, ...rest } = found;
  assert.deepEqual(rest, { listening: [0], connection: [0], plain: [1], slice: [64 * 1024], waiting: [0, 1], 'error-text': [1, 1] });
  // A send that waits for a peer that reads nothing fails at the bound (1 s), with
  // WSAETIMEDOUT; the pause of 100 ms lasts that long. Each at least its time, less
  // the system timer's granularity (15.6 ms on Windows), and not many times it.
  const [waited, error] = sendBound;
  assert.equal(error, 10060, `the stalled send's error: ${result.stdout}`);
  assert.ok(waited >= 1000 - 16 && waited < 5000, `the stalled send waited ${waited} ms`);
  assert.ok(pause[0] >= 100 - 16 && pause[0] < 800, `the pause lasted ${pause[0]} ms`);
});

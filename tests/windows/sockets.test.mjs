// The sockets of the Windows platform layer can pass to no child process (the command
// interpreter that opens the browser, and the browser), and its sends take a slice at a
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
test('the listening socket and an accepted connection are not inheritable; a plain socket is; a send takes 64 KiB', () => {
  assert.ok(existsSync(probe), `no socket probe beside the executable (${probe})`);
  const result = run([], { executable: probe });
  assert.equal(result.status, 0, `probe status ${result.status}: ${result.stderr}`);
  const found = Object.fromEntries(result.stdout.trim().split(/\r?\n/).map((line) => {
    const [name, value] = line.split(' ');
    return [name, Number(value)];
  }));
  assert.deepEqual(found, { listening: 0, connection: 0, plain: 1, slice: 64 * 1024 });
});

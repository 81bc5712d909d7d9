// While it serves, the process has given up every right that serving does not use: the
// kernel shows its no_new_privs flag and its seccomp filter, and the page and the
// capture still go out whole, whichever way the sends take them (from the executable's
// file, from memory through a pipe, or plain sends).
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { captureResponse, exchange, exe, pageResponse, withServer } from './harness.mjs';

const prefix = process.env.TAPEOWL_EXE_PREFIX || '';
// qemu-user carries out the program's calls itself, and installs no filter the program
// asks for on its own process (it would refuse the emulator's own calls); it passes
// the no_new_privs flag on. A memory checker or hide-proc passes both on.
const emulated = /qemu-/.test(prefix);
const expected = { NoNewPrivs: '1', Seccomp: emulated ? '0' : '2' };

// The fields of /proc/PID/status that tell what the process gave up.
function restrictions(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Object.fromEntries(['NoNewPrivs', 'Seccomp'].map((name) => [
    name, new RegExp(`^${name}:\\s+(\\d+)$`, 'm').exec(status)?.[1]]));
}

const get = (target) => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`;

async function assertServes(port) {
  for (const [target, response] of [['/', pageResponse], ['/screenshot.png', captureResponse], ['/', pageResponse]]) {
    const result = await exchange(port, get(target));
    assert.equal(result.closedBy, 'end', `${target}: closed cleanly, not ${result.error?.code}`);
    assert.ok(result.data.equals(response), `${target}: ${result.data.length} bytes, not the document`);
  }
}

describe('while serving', () => {
  test(`no new privileges, seccomp mode ${expected.Seccomp}, and every response whole`, async () => {
    await withServer(['--no-open', '--port', '0'], {}, async (server) => {
      // The restriction comes before the first accept: once an answer has come, it holds.
      await assertServes(server.port);
      assert.deepEqual(restrictions(server.child.pid), expected);
      await assertServes(server.port);
    });
  });

  // Started where /proc is hidden (the sends come from memory) and with no descriptor
  // to spare beside the listener and one connection, the server cannot open the pipe of
  // the sends from memory either: every response goes out in plain sends.
  const hideProc = path.join(path.dirname(fileURLToPath(import.meta.url)), 'hide-proc');
  const root = process.getuid?.() === 0;
  test('plain sends, when neither the file nor a pipe can serve', {
    skip: (prefix && 'the server runs under a prefix') || (!root && 'hide-proc needs root'),
  }, async () => {
    const args = ['prlimit', '--nofile=5:5', '--', exe, '--no-open', '--port', '0'];
    // The pipes it has: those it was started with (the test runner's), and any of its own.
    const pipesOf = (pid) => readdirSync(`/proc/${pid}/fd`).filter((fd) => {
      try {
        return readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('pipe:');
      } catch {
        return false; // closed while being looked at
      }
    });
    await withServer(args, { executable: hideProc }, async (server) => {
      // Its pipe would be opened at the first large send, and kept.
      const inherited = pipesOf(server.child.pid);
      await assertServes(server.port);
      assert.deepEqual(restrictions(server.child.pid), expected);
      const pipes = pipesOf(server.child.pid).filter((fd) => !inherited.includes(fd));
      assert.deepEqual(pipes, [], 'no pipe of its own');
    });
  });
});

// The launcher as a process: exit statuses and streams, the banner, the export, bind
// failures and the browser launch.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { capture, command, exchange, pageResponse, run, withServer } from './harness.mjs';
import { describeEndingCommandLines, describeStartup } from './shared-cases.mjs';

const scratch = mkdtempSync(path.join(os.tmpdir(), 'tapeowl-process-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

describeEndingCommandLines('\n');

describe('screenshot export', () => {
  test('writes the embedded capture byte for byte', () => {
    const shot = path.join(scratch, 'shot.png');
    const result = run(['--theme=dracula', '--quiet', '--screenshot', shot]);
    assert.equal(result.status, 0);
    assert.equal(result.stdout, `screenshot: ${shot} (embedded demo-playing capture, theme=dracula)\n`);
    assert.ok(readFileSync(shot).equals(capture));
  });

  test('a missing folder fails with status 1 and leaves no file', () => {
    const shot = path.join(scratch, 'missing', 'shot.png');
    const result = run(['--screenshot', shot]);
    assert.deepEqual(result, { status: 1, stdout: '', stderr: 'screenshot: No such file or directory\n' });
    assert.equal(existsSync(shot), false);
  });

  test('a file size limit below the capture: the write fails, status 1, no part file', () => {
    // Under ulimit -f the system would end the process with SIGXFSZ at the write that
    // crosses the limit, and leave the part written so far behind.
    const shot = path.join(scratch, 'limited.png');
    const [file, argv] = command(['--screenshot', shot]);
    const result = spawnSync('prlimit', [`--fsize=${100 * 1024}`, '--', file, ...argv], { timeout: 60_000 });
    assert.deepEqual(
      { status: result.status, signal: result.signal, stdout: String(result.stdout), stderr: String(result.stderr) },
      { status: 1, signal: null, stdout: '', stderr: 'screenshot: File too large\n' });
    assert.equal(existsSync(shot), false);
  });

  test('a device that takes no data fails, and is not removed', () => {
    const result = run(['--screenshot=/dev/full']);
    assert.deepEqual(result, { status: 1, stdout: '', stderr: 'screenshot: No space left on device\n' });
    assert.ok(existsSync('/dev/full'));
  });
});

describeStartup('\n', () => {
  test('a port that is taken: bind/listen reason, status 1, no banner', async () => {
    await withServer(['--no-open', '--port', '0'], {}, async (holder) => {
      const result = run(['--no-open', '--port', String(holder.port)]);
      assert.deepEqual(result, { status: 1, stdout: '', stderr: 'bind/listen: Address already in use\n' });
    });
  });
});

describe('opening the browser', () => {
  // A stand-in for the desktop's opener that records its arguments, the signals it
  // starts with ignored and the rights it starts with, then lingers, as a browser would.
  const record = path.join(scratch, 'opened.txt');
  function installOpener() {
    const script = '#!/bin/sh\n' +
      `grep -E '^(SigIgn|NoNewPrivs|Seccomp):' /proc/$$/status > '${record}.status'\n` +
      `printf '%s\\n' "$@" > '${record}.tmp' && mv '${record}.tmp' '${record}'\nexec sleep 5\n`;
    writeFileSync(path.join(scratch, 'xdg-open'), script);
    chmodSync(path.join(scratch, 'xdg-open'), 0o755);
  }

  // The fields of a /proc/PID/status text.
  const fields = (text) => Object.fromEntries(text.trim().split('\n').map((line) => line.split(/:\s+/)));

  test('opens the player address with default signals and rights, is not held by the browser, leaves no zombie', async () => {
    installOpener();
    const env = { ...process.env, PATH: `${scratch}:${process.env.PATH}` };
    await withServer(['--port', '0', '--theme=toy', '--fullscreen'], { env }, async (server) => {
      let opened = '';
      for (let i = 0; i < 100 && !opened; i += 1) {
        await new Promise((r) => setTimeout(r, 50));
        if (existsSync(record)) opened = readFileSync(record, 'utf8');
      }
      assert.equal(opened, `http://127.0.0.1:${server.port}/?theme=toy&fullscreen\n`);
      // The launcher ignores SIGPIPE and SIGXFSZ for itself; the browser must not inherit that.
      const status = fields(readFileSync(`${record}.status`, 'utf8'));
      const ignored = BigInt(`0x${status.SigIgn}`);
      for (const signal of ['SIGPIPE', 'SIGXFSZ']) {
        assert.equal(ignored & (1n << BigInt(os.constants.signals[signal] - 1)), 0n, `${signal} at its default`);
      }
      // The launcher gives up its rights only once the opener has started: the browser
      // keeps what the test runner has (a browser's own sandbox may need a set-user-ID
      // helper, which no_new_privs would stop).
      const own = fields(readFileSync('/proc/self/status', 'utf8'));
      assert.deepEqual({ NoNewPrivs: status.NoNewPrivs, Seccomp: status.Seccomp },
        { NoNewPrivs: own.NoNewPrivs, Seccomp: own.Seccomp }, 'the opener has the rights of the test runner');
      // The opener is still running, yet the launcher serves.
      const result = await exchange(server.port, 'GET / HTTP/1.1\r\n\r\n');
      assert.ok(result.data.equals(pageResponse));
      const children = readFileSync(`/proc/${server.child.pid}/task/${server.child.pid}/children`, 'utf8').trim();
      const states = children ? children.split(/\s+/).map((pid) => readFileSync(`/proc/${pid}/stat`, 'utf8').split(' ')[2]) : [];
      assert.deepEqual(states.filter((s) => s === 'Z'), [], 'no zombie child');
    });
  });

  test('a missing opener is ignored: serving goes on', async () => {
    const env = { ...process.env, PATH: path.join(scratch, 'empty') };
    await withServer(['--port', '0'], { env }, async (server) => {
      const result = await exchange(server.port, 'GET / HTTP/1.1\r\n\r\n');
      assert.ok(result.data.equals(pageResponse));
    });
  });
});

// The launcher as a process: exit statuses and streams, the banner, the export, bind
// failures and the browser launch.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import {
  capture, command, exchange, freePort, pageResponse, run, withServer,
} from './harness.mjs';
import { describeEndingCommandLines, describeStartup, testExportOverLargerFile } from './shared-cases.mjs';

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

  testExportOverLargerFile(scratch, '\n');

  // Under ulimit -f the system would end the process with SIGXFSZ at the write that
  // crosses the limit, and leave the part written so far behind. The C library's stream
  // writes whole blocks of its buffer's size (the file system's block, 4 KiB) while it
  // takes the data and keeps the rest for the close: a limit of just those blocks lets
  // every write pass and fails the close's, which is just as much a failed export.
  const streamBlock = 4096;
  const limits = [
    ['during the writes', 100 * 1024],
    ['only at the close, after every write passed', capture.length - (capture.length % streamBlock)],
  ];
  for (const [label, limit] of limits) {
    test(`a file size limit below the capture, met ${label}: status 1, no part file`, () => {
      assert.notEqual(limit, capture.length, 'the capture ends inside a block');
      const shot = path.join(scratch, 'limited.png');
      const [file, argv] = command(['--screenshot', shot]);
      const result = spawnSync('prlimit', [`--fsize=${limit}`, '--', file, ...argv], { timeout: 60_000 });
      assert.deepEqual(
        { status: result.status, signal: result.signal, stdout: String(result.stdout), stderr: String(result.stderr) },
        { status: 1, signal: null, stdout: '', stderr: 'screenshot: File too large\n' });
      assert.equal(existsSync(shot), false);
    });
  }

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

// The processes of the process group pgid, by id.
function groupMembers(pgid) {
  const members = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // The fields after the command's name, which is in parentheses: state, ppid, pgrp.
      const fields = readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ').at(-1).split(' ');
      if (Number(fields[2]) === pgid) members.push(Number(entry));
    } catch {
      // Ended meanwhile.
    }
  }
  return members;
}

describe('opening the browser', () => {
  // A stand-in for the desktop's opener that records its process id, the signals it
  // starts with ignored, the rights it starts with and what each of its descriptors is,
  // then its arguments (the record is complete once opened.txt exists), and lingers, as
  // a browser would.
  const record = path.join(scratch, 'opened.txt');
  const env = { ...process.env, PATH: `${scratch}:${process.env.PATH}` };
  function installOpener() {
    for (const suffix of ['', '.pid', '.status', '.fds', '.flags']) rmSync(`${record}${suffix}`, { force: true });
    const script = '#!/bin/sh\n' +
      `echo $$ > '${record}.pid'\n` +
      `grep -E '^(SigIgn|NoNewPrivs|Seccomp):' /proc/$$/status > '${record}.status'\n` +
      // Listed in a subshell, whose output is not the stand-in's own descriptor 1 (a
      // redirection of the shell's own would show instead, and its saved copies).
      `fds=$(for fd in /proc/$$/fd/*; do echo "\${fd##*/} $(readlink "$fd")"; done)\n` +
      `echo "$fds" > '${record}.fds'\n` +
      `flags=$(grep '^flags:' /proc/$$/fdinfo/1)\n` +
      `echo "$flags" > '${record}.flags'\n` +
      `printf '%s\\n' "$@" > '${record}.tmp' && mv '${record}.tmp' '${record}'\nexec sleep 30\n`;
    writeFileSync(path.join(scratch, 'xdg-open'), script);
    chmodSync(path.join(scratch, 'xdg-open'), 0o755);
  }
  async function opened() {
    for (let i = 0; i < 200 && !existsSync(record); i += 1) await new Promise((r) => setTimeout(r, 50));
    return existsSync(record) ? readFileSync(record, 'utf8') : '';
  }
  // Ends the stand-in, which would otherwise outlive the test as a browser outlives the
  // player.
  function endOpener() {
    const pid = existsSync(`${record}.pid`) ? Number(readFileSync(`${record}.pid`, 'utf8')) : 0;
    try {
      if (pid) process.kill(pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
  after(endOpener);

  // The fields of a /proc/PID/status text.
  const fields = (text) => Object.fromEntries(text.trim().split('\n').map((line) => line.split(/:\s+/)));

  test('opens the player address with default signals and rights, is not held by the browser, leaves no zombie', async () => {
    installOpener();
    await withServer(['--port', '0', '--theme=toy', '--fullscreen'], { env }, async (server) => {
      assert.equal(await opened(), `http://127.0.0.1:${server.port}/?theme=toy&fullscreen\n`);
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
    endOpener();
  });

  // The browser may run for hours after the player has ended: a socket of the player's
  // in it would keep the port taken, and its console output would land under the banner.
  test('the opener gets no socket, and writes to the null device, not the player\'s console', async () => {
    installOpener();
    await withServer(['--port', '0'], { env }, async (server) => {
      assert.match(await opened(), new RegExp(`^http://127\\.0\\.0\\.1:${server.port}/`));
      // Each line: a descriptor and what it names (the pipe of the listing's subshell is
      // among them). A descriptor that was gone by the time it was read (the shell's own
      // listing of the folder, say) names nothing.
      const fds = Object.fromEntries(readFileSync(`${record}.fds`, 'utf8').trim().split('\n')
        .map((line) => line.split(' ')).filter(([, target]) => target));
      assert.deepEqual(Object.entries(fds).filter(([, target]) => target.startsWith('socket:')), [], 'sockets');
      assert.equal(fds['1'], '/dev/null', 'standard output');
      assert.equal(fds['2'], '/dev/null', 'standard error');
      // Opened for writing (O_WRONLY is 1 of the access mode's two bits), and the
      // descriptor it was opened on closed at the exec, so that only 1 and 2 name it.
      const flags = Number.parseInt(readFileSync(`${record}.flags`, 'utf8').split(/\s+/)[1], 8);
      assert.equal(flags & 3, 1, 'standard output opened for writing only');
      assert.deepEqual(Object.keys(fds).filter((fd) => Number(fd) > 2 && fds[fd] === '/dev/null'), [], 'the null device beyond 1 and 2');
      assert.equal(server.stderr(), '');
    });
    endOpener();
  });

  test('a player ended while its browser lives on leaves the port free for the next start', async () => {
    installOpener();
    const port = await freePort();
    await withServer(['--port', String(port)], { env }, async () => {
      assert.notEqual(await opened(), '', 'the stand-in browser runs');
    });
    process.kill(Number(readFileSync(`${record}.pid`, 'utf8')), 0); // it still does
    await withServer(['--no-open', '--port', String(port)], {}, async (server) => {
      assert.equal(server.port, port);
      assert.ok((await exchange(port, 'GET / HTTP/1.1\r\n\r\n')).data.equals(pageResponse));
    });
    endOpener();
  });

  test('--no-open opens nothing, even with an opener on PATH', async () => {
    installOpener();
    await withServer(['--no-open', '--port', '0'], { env }, async (server) => {
      // Serving begins after the opener has been started, if it is to be: by the first
      // response it would run in the player's process group, and would have written its
      // record soon after.
      const result = await exchange(server.port, 'GET / HTTP/1.1\r\n\r\n');
      assert.ok(result.data.equals(pageResponse));
      assert.deepEqual(groupMembers(server.child.pid), [server.child.pid], 'processes in the player\'s group');
      assert.equal(existsSync(record), false, 'the stand-in\'s record');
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

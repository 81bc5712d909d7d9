// The launcher opening the browser: the opener's signals, rights, descriptors and
// session, the browser it leaves running after the player has ended, and no opener.
import assert from 'node:assert/strict';
import {
  chmodSync, existsSync, readdirSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { pollUntil } from '../../tools/lib/bounded-wait.mjs';
import { ownedTemporaryFolder, ownGroup } from '../../tools/lib/process-groups.mjs';
import { exchange, freePort, pageResponse, startServer, withServer } from './harness.mjs';

// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-opener-');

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
  // A stand-in for the desktop's opener that records its process id, its /proc stat line
  // (its process group and session), the signals it starts with ignored, the rights it
  // starts with and what each of its descriptors is, then its arguments (the record is
  // complete once opened.txt exists), and lingers, as a browser would. With browser, it
  // starts a long-lived child instead, with the signals' default actions as a browser
  // has them (a shell's background command would ignore SIGINT), records the child's id
  // and ends, as xdg-open does once the browser runs.
  const record = path.join(scratch, 'opened.txt');
  const env = { ...process.env, PATH: `${scratch}:${process.env.PATH}` };
  function installOpener({ browser = false } = {}) {
    for (const suffix of ['', '.pid', '.stat', '.status', '.fds', '.modes', '.browser']) rmSync(`${record}${suffix}`, { force: true });
    const linger = browser
      ? `env --default-signal=HUP,INT,QUIT sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > '${record}.browser'\n`
      : '';
    const script = '#!/bin/sh\n' +
      `echo $$ > '${record}.pid'\n` +
      `cat /proc/$$/stat > '${record}.stat'\n` +
      `grep -E '^(SigIgn|NoNewPrivs|Seccomp):' /proc/$$/status > '${record}.status'\n` +
      // Listed in a subshell, whose output is not the stand-in's own descriptor 1.
      `fds=$(for fd in /proc/$$/fd/*; do echo "\${fd##*/} $(readlink "$fd")"; done)\n` +
      `echo "$fds" > '${record}.fds'\n` +
      // How 0 to 2 are open: the flags line of each one's fdinfo (octal; the low two
      // bits are the access mode), read in a subshell as the listing is.
      `modes=$(for fd in 0 1 2; do echo "$fd $(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/$fd)"; done)\n` +
      `echo "$modes" > '${record}.modes'\n${linger}` +
      `printf '%s\\n' "$@" > '${record}.tmp' && mv '${record}.tmp' '${record}'\n${browser ? '' : 'exec sleep 30\n'}`;
    writeFileSync(path.join(scratch, 'xdg-open'), script);
    chmodSync(path.join(scratch, 'xdg-open'), 0o755);
  }
  // The stand-in's record, once it is complete; server names the player that opens it.
  function opened(server) {
    return pollUntil('the stand-in opener\'s record', 10_000, () => (existsSync(record) ? readFileSync(record, 'utf8') : null),
      { output: () => ({ 'the player\'s standard error': server.stderr() }) });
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
  // The process group and session of a /proc/PID/stat line (after the command's name,
  // which is in parentheses: state, ppid, pgrp, session).
  const groupAndSession = (stat) => {
    const after = stat.split(') ').at(-1).split(' ');
    return { group: Number(after[2]), session: Number(after[3]) };
  };
  const isSet = (mask, signal) => (BigInt(`0x${mask}`) & (1n << BigInt(os.constants.signals[signal] - 1))) !== 0n;

  test('opens the player address with default signals and rights, is not held by the browser, leaves no zombie', async () => {
    installOpener();
    await withServer(['--port', '0', '--theme=toy', '--fullscreen'], { env }, async (server) => {
      assert.equal(await opened(server), `http://127.0.0.1:${server.port}/?theme=toy&fullscreen\n`);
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
  test('the opener gets no socket, and reads from and writes to the null device, not the player\'s console', async () => {
    installOpener();
    // The player's standard input a pipe, as a terminal would be its own.
    await withServer(['--port', '0'], { env, stdio: ['pipe', 'pipe', 'pipe'] }, async (server) => {
      assert.match(await opened(server), new RegExp(`^http://127\\.0\\.0\\.1:${server.port}/`));
      // Each line: a descriptor and what it names (the pipe of the listing's subshell is
      // among them). A descriptor that was gone by the time it was read (the shell's own
      // listing of the folder, say) names nothing.
      const fds = Object.fromEntries(readFileSync(`${record}.fds`, 'utf8').trim().split('\n')
        .map((line) => line.split(' ')).filter(([, target]) => target));
      assert.deepEqual(Object.entries(fds).filter(([, target]) => target.startsWith('socket:')), [], 'sockets');
      assert.equal(fds['0'], '/dev/null', 'standard input');
      assert.equal(fds['1'], '/dev/null', 'standard output');
      assert.equal(fds['2'], '/dev/null', 'standard error');
      // Opened for reading and writing (O_RDWR), so that the browser's reads get an end of
      // file and its writes succeed, as they would on a terminal.
      const modes = Object.fromEntries(readFileSync(`${record}.modes`, 'utf8').trim().split('\n')
        .map((line) => line.split(' ')).map(([fd, flags]) => [fd, parseInt(flags, 8) & 3]));
      assert.deepEqual(modes, { 0: 2, 1: 2, 2: 2 }, 'the access modes of 0 to 2');
      // The descriptor the null device was opened on is closed at the exec, so that only
      // 0 to 2 name it.
      assert.deepEqual(Object.keys(fds).filter((fd) => Number(fd) > 2 && fds[fd] === '/dev/null'), [],
        'the null device beyond 0 to 2');
      assert.equal(server.stderr(), '');
    });
    endOpener();
  });

  // Ctrl-C in the player's terminal sends SIGINT to its foreground process group, and a
  // closed terminal SIGHUP: the browser that the opener started, and with it every tab
  // the user opened meanwhile, lives on in a session of its own.
  for (const signal of ['SIGINT', 'SIGHUP']) {
    test(`the opener and the browser it leaves run in a session of their own: ${signal} to the player's group ends the player only`, async () => {
      installOpener({ browser: true });
      const server = await startServer(['--port', '0'], { env });
      let browser = 0;
      try {
        assert.notEqual(await opened(server), '', 'the stand-in ran');
        browser = Number(readFileSync(`${record}.browser`, 'utf8'));
        // The stand-in's background child is a copy of its shell, which ignores SIGINT
        // for a background command, until env has set the defaults and started sleep:
        // its signals are read once it runs sleep.
        await pollUntil('the stand-in browser running sleep', 10_000,
          () => readFileSync(`/proc/${browser}/comm`, 'utf8').trim() === 'sleep',
          { output: () => ({ 'the player\'s standard error': server.stderr() }) });
        const player = groupAndSession(readFileSync(`/proc/${server.child.pid}/stat`, 'utf8'));
        const opener = groupAndSession(readFileSync(`${record}.stat`, 'utf8'));
        const started = groupAndSession(readFileSync(`/proc/${browser}/stat`, 'utf8'));
        ownGroup(started.group); // ended with the test file, whatever happens
        const status = fields(readFileSync(`/proc/${browser}/status`, 'utf8'));
        assert.ok(!isSet(status.SigIgn, 'SIGINT') && !isSet(status.SigIgn, 'SIGHUP'), 'the browser takes both at their default');
        for (const [what, ids] of [['the opener', opener], ['the browser', started]]) {
          assert.notEqual(ids.session, player.session, `${what}'s session is not the player's`);
          assert.notEqual(ids.group, player.group, `${what}'s process group is not the player's`);
        }
        const ended = new Promise((resolve) => server.child.once('exit', (code, how) => resolve(how)));
        process.kill(-player.group, signal);
        assert.equal(await ended, signal, 'the player ended by the signal');
        await new Promise((resolve) => setTimeout(resolve, 200));
        assert.doesNotThrow(() => process.kill(browser, 0), 'the browser lives on');
        assert.notEqual(readFileSync(`/proc/${browser}/stat`, 'utf8').split(') ').at(-1)[0], 'Z', 'and is no zombie');
      } finally {
        if (browser) {
          try {
            process.kill(browser, 'SIGKILL');
          } catch {
            // Gone with the player's group.
          }
        }
        await server.stop();
      }
    });
  }

  test('a player ended while its browser lives on leaves the port free for the next start', async () => {
    installOpener();
    const port = await freePort();
    await withServer(['--port', String(port)], { env }, async (server) => {
      assert.notEqual(await opened(server), '', 'the stand-in browser runs');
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

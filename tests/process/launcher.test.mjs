// The launcher as a process: exit statuses and streams, the banner, the export and bind
// failures (the browser launch: opener.test.mjs).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, readlinkSync, symlinkSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { spawnSyncWithin } from '../../tools/lib/bounded-wait.mjs';
import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import { capture, command, run, withServer } from './harness.mjs';
import { exportLine } from './printed-texts.mjs';
import { describeEndingCommandLines, describeStartup, testExportOverLargerFile } from './shared-cases.mjs';

// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-process-');

describeEndingCommandLines('\n');

describe('screenshot export', () => {
  test('writes the embedded capture byte for byte', () => {
    const shot = path.join(scratch, 'shot.png');
    const result = run(['--theme=dracula', '--quiet', '--screenshot', shot]);
    assert.equal(result.status, 0);
    assert.equal(result.stdout, `${exportLine(shot, 'dracula')}\n`);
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

  // Through a link of the test's own: what a wrong removal would take is the link, never
  // the system's device (a test that runs as root could otherwise delete /dev/full).
  test('a device that takes no data fails, and is not removed', () => {
    const device = path.join(scratch, 'full');
    symlinkSync('/dev/full', device);
    const result = run([`--screenshot=${device}`]);
    assert.deepEqual(result, { status: 1, stdout: '', stderr: 'screenshot: No space left on device\n' });
    assert.ok(existsSync(device));
  });
});

// A port below the first one that the system leaves to every program, run without the
// right to bind it: as root (as the tests run here and in CI), with that capability
// dropped from the bounding set, so that the program does not get it at its exec.
const unprivilegedPorts = Number(readFileSync('/proc/sys/net/ipv4/ip_unprivileged_port_start', 'utf8'));
const dropBindRight = ['setpriv', '--bounding-set=-net_bind_service', '--'];
const canDropBindRight = process.getuid() !== 0 || spawnSync(dropBindRight[0], [...dropBindRight.slice(1), 'true']).status === 0;
function runWithoutBindRight(args) {
  const [file, argv] = command(args);
  const [wrapper, wrapped] = process.getuid() === 0 ? [dropBindRight[0], [...dropBindRight.slice(1), file, ...argv]] : [file, argv];
  const result = spawnSync(wrapper, wrapped, { encoding: 'utf8', timeout: 60_000 });
  if (result.error) throw result.error;
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

describeStartup('\n', () => {
  // A port that cannot be bound: the bind/listen line as the C library words the
  // reason, then advice that names the port and the way out; status 1, no banner.
  const taken = (port) => `Port ${port} is already in use, perhaps by the player itself, still running in another window.\n` +
    'Try --port 0, which lets the system choose a free port.\n';
  const privileged = (port) => `Port ${port} may be kept for privileged programs: on Linux, every port below ` +
    'net.ipv4.ip_unprivileged_port_start (1024 by default).\nTry --port 0, which lets the system choose a free port.\n';
  const rows = [
    { what: 'a port that is taken', reason: 'Address already in use', advice: taken,
      attempt: (runIt) => withServer(['--no-open', '--port', '0'], {}, (holder) => runIt(holder.port, run)) },
    ...[80, 1023].map((port) => ({
      what: `port ${port}, refused to a program without the right to bind it`, reason: 'Permission denied', advice: privileged,
      attempt: (runIt) => runIt(port, runWithoutBindRight),
      skip: (unprivilegedPorts <= port && `every port from ${unprivilegedPorts} on may be bound by any program here (net.ipv4.ip_unprivileged_port_start)`) ||
        (!canDropBindRight && 'running as root, and setpriv cannot drop the right to bind low ports'),
    })),
  ];
  for (const { what, reason, advice, attempt, skip = false } of rows) {
    test(`${what}: bind/listen reason, then advice naming the port and --port 0; status 1, no banner`, { skip }, async () => {
      await attempt(async (port, runIt) => {
        const result = runIt(['--no-open', '--port', String(port)]);
        assert.deepEqual(result, { status: 1, stdout: '', stderr: `bind/listen: ${reason}\n${advice(port)}` });
      });
    });
  }
});

// A program started with a standard stream closed would write its banner or errors into
// whatever it opens next there (a socket, say). The null device takes the closed one's
// place, and only that one.
describe('a closed standard input', () => {
  const skip = process.env.TAPEOWL_EXE_PREFIX && 'the descriptors seen would be those of the program it runs under';
  test('is the null device once serving, and the null device is open on no other descriptor', { skip }, () =>
    withServer(['--no-open', '--port', '0'], { closedInput: true }, (server) => {
      const folder = `/proc/${server.child.pid}/fd`;
      const named = readdirSync(folder).map((fd) => [fd, readlinkSync(path.join(folder, fd))]);
      assert.deepEqual(named.filter(([, target]) => target === '/dev/null').map(([fd]) => fd), ['0']);
    }));
});

describe('the listening socket', () => {
  // The kernel's own account of the player's listener (ss, from its socket diagnostics):
  // on the loopback address alone, with room for 8 connections waiting to be accepted
  // (ss shows a listener's queue length in its Send-Q column).
  test('listens on 127.0.0.1 alone, with a queue of 8 connections', () => withServer(['--no-open', '--port', '0'], {}, (server) => {
    const listed = spawnSyncWithin('ss: the listeners on the port', 10_000, 'ss', ['-Hltn', `sport = :${server.port}`], { encoding: 'utf8' });
    assert.equal(listed.status, 0, listed.stderr);
    const rows = listed.stdout.trim().split('\n').map((line) => line.trim().split(/\s+/));
    assert.deepEqual(rows.map(([state, , queue, local]) => ({ state, queue, local })),
      [{ state: 'LISTEN', queue: '8', local: `127.0.0.1:${server.port}` }]);
  }));
});

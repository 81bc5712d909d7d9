// The executable started the way launchers, scripts and service managers sometimes start
// it: a console stream closed or with its reader gone, no descriptor left for a
// connection. A console write that fails changes nothing; only the program's own
// failures decide its status.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, readlinkSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { within } from '../../tools/lib/bounded-wait.mjs';
import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import {
  capture, command, freePort, pageResponse, spawnInGroup, startServer, startWithoutBanner,
} from './harness.mjs';

// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-surroundings-');

// How each row starts the program: its standard output closed, or a pipe whose reading
// end was closed before the program began (so the first write fails for certain), or
// its standard error closed. Perl is part of every Debian system.
const starts = {
  'stdout closed': (file, argv) => ['sh', ['-c', 'exec "$@" >&-', 'sh', file, ...argv]],
  'stdout reader gone': (file, argv) => ['perl', ['-e',
    'pipe(my $r, my $w) or die; close $r; open(STDOUT, ">&", $w) or die; exec @ARGV or die',
    file, ...argv]],
  'stderr closed': (file, argv) => ['sh', ['-c', 'exec "$@" 2>&-', 'sh', file, ...argv]],
};
function started(how, args) {
  const [file, argv] = command(args);
  return starts[how](file, argv);
}

// valgrind keeps a descriptor limit of its own, fixed when it starts, so raising the
// limit from outside cannot reach a program run under it; and it opens its log on the
// lowest free descriptor before the program starts, so that a console stream closed at
// the start is that log for the program.
const underMemoryChecker = /valgrind/.test(process.env.TAPEOWL_EXE_PREFIX || '');

describe('console streams closed or gone', () => {
  // A closed stream is the null device for the whole run: the listening socket would
  // otherwise take its descriptor, and any later message meant for the console would
  // be written into the socket.
  const closedDescriptor = { 'stdout closed': 1, 'stdout reader gone': null, 'stderr closed': 2 };
  for (const how of ['stdout closed', 'stdout reader gone', 'stderr closed']) {
    test(`${how}: the server serves${closedDescriptor[how] ? ', the stream on the null device' : ''}`, async () => {
      const port = await freePort();
      const server = await startWithoutBanner(['--no-open', '--port', String(port)], port,
        { wrap: starts[how] });
      try {
        assert.ok(server.response.equals(pageResponse));
        assert.equal(server.child.exitCode, null, `still running; output: ${server.output()}`);
        const fd = closedDescriptor[how];
        if (fd !== null && !underMemoryChecker) {
          assert.equal(readlinkSync(`/proc/${server.child.pid}/fd/${fd}`), '/dev/null');
        }
      } finally {
        await server.stop();
      }
    });
  }

  test('a taken port with stderr closed: status 1', async () => {
    const holder = await startServer();
    try {
      const [file, argv] = started('stderr closed', ['--no-open', '--port', String(holder.port)]);
      const result = spawnSync(file, argv, { timeout: 60_000 });
      assert.equal(result.signal, null);
      assert.equal(result.status, 1);
      assert.equal(result.stdout.toString(), '');
    } finally {
      await holder.stop();
    }
  });

  // With standard output closed, the export file would take its descriptor, and the
  // confirmation line would land in the file.
  for (const how of ['stdout closed', 'stdout reader gone']) {
    test(`${how}: the export writes the exact capture, status 0`, () => {
      const shot = path.join(scratch, `${how.replaceAll(' ', '-')}.png`);
      const [file, argv] = started(how, ['--screenshot', shot]);
      const result = spawnSync(file, argv, { timeout: 60_000 });
      assert.equal(result.signal, null);
      assert.equal(result.status, 0, result.stderr.toString());
      assert.ok(readFileSync(shot).equals(capture), 'file differs from the capture');
    });
  }
});

// Clock ticks of user and system time the process has used so far.
function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// Connects (retrying while nothing listens yet), sends a request, and collects until
// the server closes. Resolves to the bytes received; received() tells them so far.
function waitingClient(port) {
  const chunks = [];
  let socket;
  const done = new Promise((resolve, reject) => {
    const attempt = (left) => {
      socket = net.connect({ host: '127.0.0.1', port });
      socket.once('connect', () => socket.write('GET / HTTP/1.1\r\n\r\n'));
      socket.on('data', (c) => chunks.push(c));
      socket.once('end', () => resolve(Buffer.concat(chunks)));
      socket.once('error', (error) => {
        if (error.code === 'ECONNREFUSED' && left > 0) setTimeout(() => attempt(left - 1), 50);
        else reject(error);
      });
    };
    attempt(200);
  });
  return { done, received: () => Buffer.concat(chunks).length, close: () => socket.destroy() };
}


describe('no descriptor left for a connection', { skip: underMemoryChecker && 'under valgrind' }, () => {
  test('waits without spinning, and serves once a descriptor is free', async () => {
    const port = await freePort();
    const [file, argv] = command(['--no-open', '--quiet', '--port', String(port)]);
    // Descriptors 0 to 2 and the listening socket fit under the soft limit of 4; a
    // connection's socket does not.
    const child = spawnInGroup('prlimit', ['--nofile=4:256', '--', file, ...argv], { stdio: 'ignore' });
    const client = waitingClient(port);
    try {
      await new Promise((r) => setTimeout(r, 500)); // connected, and refused a descriptor
      const before = cpuTicks(child.pid);
      const startedAt = Date.now();
      await new Promise((r) => setTimeout(r, 1500));
      const ticks = cpuTicks(child.pid) - before;
      const elapsedTicks = ((Date.now() - startedAt) / 1000) * 100; // 100 ticks a second
      assert.ok(ticks < elapsedTicks * 0.2, `used ${ticks} ticks of CPU in ${elapsedTicks} ticks`);
      assert.equal(client.received(), 0, 'nothing could be accepted yet');

      const raised = spawnSync('prlimit', ['--pid', String(child.pid), '--nofile=256:256']);
      assert.equal(raised.status, 0, raised.stderr.toString());
      const response = await within('the page for the client waiting for a descriptor', 15_000, client.done,
        { detail: () => `${client.received()} bytes had come` });
      assert.ok(response.equals(pageResponse), 'the waiting client gets the page');
    } finally {
      client.close();
      child.kill('SIGTERM');
    }
  });
});

// The Windows executable on a console of its own, as when it is double-clicked in
// Explorer: under Wine, a program started directly on a terminal is the only process
// of its console and reads its input from it. Through the command interpreter it shares
// the console; with pipes it has none. Started by another program (the start probe,
// tests/windows/start_probe.cpp) with CREATE_NO_WINDOW it has a console of its own
// without a window; detached, it has none.
//
// Run by tools/wine-tests (TAPEOWL_EXE = the .exe, TAPEOWL_EXE_PREFIX = wine). The
// terminal is a pseudo-terminal of script(1).
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';

import { describeOutput } from '../../tools/lib/bounded-wait.mjs';
import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import { run } from '../process/harness.mjs';
import { commandLine, probeCommand, startedBy, stillRunning } from './start-probe.mjs';
import { onTerminal, playerCommand, sleep } from './terminal.mjs';

// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-console-');

const prompt = 'Press Enter to close this window.';

// A loopback port held by a server of the host.
function holdPort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Once the program reads its console's input, it still waits a second later, after
// each of keys, and Enter ends it with status.
async function expectEnterToEnd(terminal, status, keys = []) {
  await terminal.waitForRawMode();
  for (const key of ['', ...keys]) {
    terminal.type(key);
    await sleep(1000);
    assert.doesNotMatch(terminal.screen(), /status=/, `still waiting for Enter${key ? ` after ${JSON.stringify(key)}` : ''}`);
  }
  terminal.type('\r');
  await terminal.waitFor(/^status=\d+$/m);
  assert.match(terminal.screen(), new RegExp(`^status=${status}$`, 'm'));
}

describe('a failure before serving', () => {
  const failures = [
    ['a usage error', async () => ({ args: ['--port', '80abc'], status: 2, message: /^invalid port 80abc$/m })],
    ['a failed export', async () => ({
      args: ['--screenshot', 'missing\\shot.png'], status: 1, message: /^screenshot: No such file or directory$/m,
    })],
    ['the bind failure', async () => {
      const holder = await holdPort();
      return {
        args: ['--no-open', '--port', String(holder.address().port)],
        status: 1,
        message: /^bind\/listen: .+\nPort \d+ is already in use, .+\nTry --port 0, .+$/m,
        release: () => new Promise((done) => holder.close(done)),
      };
    }],
  ];

  // Alone on a console with a window, reading its input from there.
  const ownConsole = [
    ['on a console of its own', (args) => playerCommand(args)],
    ['alone on the console of the program that started it', (args) => probeCommand('own-console', commandLine(args), 60_000)],
  ];
  // No person can press Enter: ended at once (the probe's wait is only a bound for a hang).
  const nobodyThere = [
    ['started with CREATE_NO_WINDOW (a console without a window)', 'no-window'],
    ['started detached (no console)', 'detached'],
  ];

  for (const [label, setUp] of failures) {
    for (const [where, command] of ownConsole) {
      test(`${label}, ${where}: the message, the prompt, and Enter ends it with the same status`, async () => {
        const { args, status, message, release = async () => {} } = await setUp();
        const terminal = onTerminal(command(args), { cwd: scratch });
        try {
          const screen = await terminal.waitFor(new RegExp(`^${prompt.replaceAll('.', '\\.')}$`, 'm'));
          const found = message.exec(screen);
          assert.ok(found, `message on the screen: ${JSON.stringify(screen)}`);
          const after = screen.slice(found.index + found[0].length).split('\n');
          assert.equal(after[1], prompt, 'the prompt follows the message');
          await expectEnterToEnd(terminal, status);
        } finally {
          await terminal.end();
          await release();
        }
      });
    }

    for (const [where, way] of nobodyThere) {
      test(`${label}, ${where}: no wait, its status`, async () => {
        const { args, status, release = async () => {} } = await setUp();
        try {
          const waitMs = 8000;
          const result = startedBy(way, commandLine(args), { waitMs, cwd: scratch });
          assert.notEqual(result.status, stillRunning,
            `the start probe's wait for its end: still running after its bound of ${waitMs} ms` +
            `${describeOutput({ stdout: result.stdout, stderr: result.stderr })}`);
          assert.equal(result.status, status, result.stderr);
        } finally {
          await release();
        }
      });
    }

    const shared = [
      ['through cmd /c, on a shared console', { through: ['cmd', '/c'] }],
      ['on a terminal, with its input from a file', { input: ' </dev/null' }],
    ];
    for (const [where, how] of shared) {
      test(`${label}, ${where}: the message, no prompt, no wait`, async () => {
        const { args, status, message, release = async () => {} } = await setUp();
        const terminal = onTerminal(playerCommand(args, how), { cwd: scratch });
        try {
          // Nobody presses Enter: the status shows only if the program did not wait.
          const screen = await terminal.waitFor(/^status=\d+$/m);
          assert.match(screen, message);
          assert.match(screen, new RegExp(`^status=${status}$`, 'm'));
          assert.ok(!screen.includes(prompt), `no prompt: ${JSON.stringify(screen)}`);
        } finally {
          await terminal.end();
          await release();
        }
      });
    }

    test(`${label}, with pipes: the message alone, at once`, async () => {
      const { args, status, message, release = async () => {} } = await setUp();
      const result = run(args, { cwd: scratch });
      await release();
      assert.equal(result.status, status);
      assert.match(result.stderr.replaceAll('\r\n', '\n'), message);
      assert.ok(!result.stderr.includes(prompt), result.stderr);
    });
  }

  // A line of more keys than one read takes comes in pieces, Enter in the last: the wait
  // reads them all into its own buffer and ends with the status.
  test(`${failures[0][0]}, on a console of its own: a line of 300 keys, then Enter, ends it with the same status`, async () => {
    const { args, status } = await failures[0][1]();
    const terminal = onTerminal(ownConsole[0][1](args), { cwd: scratch });
    try {
      await terminal.waitFor(new RegExp(`^${prompt.replaceAll('.', '\\.')}$`, 'm'));
      await expectEnterToEnd(terminal, status, ['x'.repeat(300)]);
      assert.doesNotMatch(terminal.screen(), /stack smashing/);
    } finally {
      await terminal.end();
    }
  });

  // Without line input each key comes alone, and Enter as a carriage return only: a
  // key other than Enter does not end the wait, Enter does.
  test(`${failures[0][0]}, alone on a console without line input: only Enter ends it`, async () => {
    const { args, status, release = async () => {} } = await failures[0][1]();
    const terminal = onTerminal(probeCommand('key-console', commandLine(args), 60_000), { cwd: scratch });
    try {
      await terminal.waitFor(new RegExp(`^${prompt.replaceAll('.', '\\.')}$`, 'm'));
      await expectEnterToEnd(terminal, status, ['x', ' ']);
    } finally {
      await terminal.end();
      await release();
    }
  });
});

// The Windows executable on a console of its own, as when it is double-clicked in
// Explorer: under Wine, a program started directly on a terminal is the only process
// of its console and reads its input from it. Through the command interpreter it shares
// the console; with pipes it has none.
//
// Run by tools/wine-tests (TAPEOWL_EXE = the .exe, TAPEOWL_EXE_PREFIX = wine). The
// terminal is a pseudo-terminal of script(1).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { exe, run } from '../process/harness.mjs';

const scratch = mkdtempSync(path.join(os.tmpdir(), 'tapeowl-console-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

const prefix = (process.env.TAPEOWL_EXE_PREFIX || '').split(' ').filter(Boolean);
const quote = (word) => `'${word.replaceAll("'", "'\\''")}'`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What a terminal shows for Wine's console output: cursor moves over blank cells become
// blanks, other control sequences (cursor visibility, erasing, the window title) go, and
// lines end in "\n".
export function screenText(raw) {
  return raw
    .replace(/\x1b\](?:[^\x07\x1b]*)(?:\x07|\x1b\\)/g, '')
    .replace(/\x1b\[(\d*)C/g, (_, n) => ' '.repeat(Number(n || 1)))
    .replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '')
    .replace(/\r+\n/g, '\n');
}

// Runs a shell command line on a new pseudo-terminal. The terminal's input stays open
// until end() is called, so a program that waits for Enter keeps waiting.
export function onTerminal(commandLine) {
  // The first line names the terminal, so that its mode can be read from outside.
  const child = spawn('script', ['-qefc', `tty; ${commandLine}`, '/dev/null'], {
    cwd: scratch, stdio: ['pipe', 'pipe', 'inherit'],
  });
  let raw = '';
  child.stdout.on('data', (chunk) => { raw += chunk.toString('utf8'); });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const terminal = {
    screen: () => screenText(raw),
    // Resolves with the screen once it matches pattern; rejects after ms.
    async waitFor(pattern, ms = 30_000) {
      for (const start = Date.now(); Date.now() - start < ms; await sleep(50)) {
        if (pattern.test(screenText(raw))) return screenText(raw);
      }
      throw new Error(`screen never matched ${pattern}: ${JSON.stringify(screenText(raw))}`);
    },
    // Wine's console takes the terminal out of line mode only once it reads input; a key
    // typed before that is cooked by the terminal (Enter becomes a line feed), so keys
    // wait for the raw mode.
    async waitForRawMode(ms = 30_000) {
      const [device] = (await terminal.waitFor(/^\/dev\/\S+$/m)).match(/^\/dev\/\S+$/m);
      for (const start = Date.now(); Date.now() - start < ms; await sleep(50)) {
        const mode = spawnSync('stty', ['-F', device, '-a'], { encoding: 'utf8' }).stdout;
        if (/(^|\s)-icanon(\s|$)/.test(mode)) return;
      }
      throw new Error(`${device} stayed in line mode`);
    },
    type: (text) => child.stdin.write(text),
    end() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
      return ended.finally(() => clearTimeout(timer));
    },
  };
  return terminal;
}

// The executable's shell command line; the status it ended with follows as "status=N".
export function playerCommand(args, { through = [], input = '' } = {}) {
  return [...prefix, ...through, exe, ...args].map(quote).join(' ') + `${input}; echo status=$?`;
}

const prompt = 'Press Enter to close this window.';

// A loopback port held by a server of the host.
function holdPort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => resolve(server));
  });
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
        args: ['--no-open', '--port', String(holder.address().port)], status: 1, message: /^bind\/listen: .+$/m,
        release: () => new Promise((done) => holder.close(done)),
      };
    }],
  ];

  for (const [label, setUp] of failures) {
    test(`${label}, on a console of its own: the message, the prompt, and Enter ends it with the same status`, async () => {
      const { args, status, message, release = async () => {} } = await setUp();
      const terminal = onTerminal(playerCommand(args));
      try {
        const screen = await terminal.waitFor(new RegExp(`^${prompt.replaceAll('.', '\\.')}$`, 'm'));
        const lines = screen.split('\n');
        const at = lines.findIndex((line) => message.test(line));
        assert.ok(at >= 0, `message on the screen: ${JSON.stringify(screen)}`);
        assert.equal(lines[at + 1], prompt, 'the prompt follows the message');
        await terminal.waitForRawMode();
        await sleep(1000);
        assert.doesNotMatch(terminal.screen(), /status=/, 'still waiting for Enter');
        terminal.type('\r');
        await terminal.waitFor(/^status=\d+$/m);
        assert.match(terminal.screen(), new RegExp(`^status=${status}$`, 'm'));
      } finally {
        await terminal.end();
        await release();
      }
    });

    const shared = [
      ['through cmd /c, on a shared console', { through: ['cmd', '/c'] }],
      ['on a terminal, with its input from a file', { input: ' </dev/null' }],
    ];
    for (const [where, how] of shared) {
      test(`${label}, ${where}: the message, no prompt, no wait`, async () => {
        const { args, status, message, release = async () => {} } = await setUp();
        const terminal = onTerminal(playerCommand(args, how));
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
});

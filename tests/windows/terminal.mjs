// A pseudo-terminal for the Windows executable under Wine, through script(1): there the
// program has a console, as in a console window on Windows, and Wine draws that console
// on the terminal with control sequences.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

import { pollUntil, within } from '../../tools/lib/bounded-wait.mjs';
import { ownGroup, spawnInGroup } from '../../tools/lib/process-groups.mjs';
import { exe } from '../process/harness.mjs';

const prefix = (process.env.TAPEOWL_EXE_PREFIX || '').split(' ').filter(Boolean);
export const quote = (word) => `'${word.replaceAll("'", "'\\''")}'`;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

// Runs a shell command line on a new pseudo-terminal, wide enough that no line of the
// program wraps, in cwd with env. The terminal's input stays open until end() is called,
// so a program that waits for Enter keeps waiting.
export function onTerminal(commandLine, { cwd, env = process.env } = {}) {
  // The first line names the terminal, so that its mode can be read from outside.
  const child = spawnInGroup('script', ['-qefc', `tty; stty cols 500; ${commandLine}`, '/dev/null'], {
    cwd, env, stdio: ['pipe', 'pipe', 'inherit'],
  });
  let raw = '';
  child.stdout.on('data', (chunk) => {
    // script(1) runs the command line in a session of its own, led by its one child;
    // that session's group is owned too, so that the program ends with the test file
    // even when script goes first. The child runs by the time the terminal shows
    // anything.
    if (!raw) ownSessionOf(child.pid);
    raw += chunk.toString('utf8');
  });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const terminal = {
    screen: () => screenText(raw),
    // Resolves with the screen once it matches pattern; rejects after ms.
    waitFor(pattern, ms = 30_000) {
      return pollUntil(`the terminal's screen to match ${pattern}`, ms,
        () => (pattern.test(screenText(raw)) ? screenText(raw) : null), { output: () => ({ screen: screenText(raw) }) });
    },
    // Wine's console takes the terminal out of line mode only once it reads input; a key
    // typed before that is cooked by the terminal (Enter becomes a line feed), so keys
    // wait for the raw mode.
    async waitForRawMode(ms = 30_000) {
      const [device] = (await terminal.waitFor(/^\/dev\/\S+$/m)).match(/^\/dev\/\S+$/m);
      await pollUntil(`${device} to leave line mode`, ms, () => {
        const mode = spawnSync('stty', ['-F', device, '-a'], { encoding: 'utf8' }).stdout;
        return /(^|\s)-icanon(\s|$)/.test(mode);
      }, { output: () => ({ screen: screenText(raw) }) });
    },
    type: (text) => child.stdin.write(text),
    // Ends the terminal's input and waits for script(1) to end, killing it after 30 s.
    end() {
      child.stdin.end();
      return within('the terminal\'s end once its input has ended', 30_000, ended, {
        output: () => ({ screen: screenText(raw) }),
        onExpiry: () => child.kill('SIGKILL'),
      }).catch(() => ended);
    },
  };
  return terminal;
}

function ownSessionOf(pid) {
  try {
    for (const leader of readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean)) {
      ownGroup(Number(leader));
    }
  } catch {
    // script has ended already, and its session with it.
  }
}

// The executable's command: [file, ...arguments]. `wrap` is a host command put before
// Wine (such as unshare), `through` a Windows command put before the executable (such
// as cmd /c).
export function playerArgv(args, { wrap = [], through = [] } = {}) {
  return [...wrap, ...prefix, ...through, exe, ...args];
}

// The executable's shell command line (see playerArgv), with `input` (a redirection);
// the status it ended with follows as "status=N".
export function playerCommand(args, { input = '', ...how } = {}) {
  return playerArgv(args, how).map(quote).join(' ') + `${input}; echo status=$?`;
}

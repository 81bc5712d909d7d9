// Ends a test file abruptly while the processes it started run, and names those of them
// that are still running afterwards. A fixture (a script that starts processes through a
// harness) writes "started" once they run, then ends as its first argument says:
//   throw   an uncaught exception once a line arrives on its standard input
//   reject  a rejection that no one handles, the same way
//   wait    it runs until the signal that the test sends
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { pollUntil, within } from '../../tools/lib/bounded-wait.mjs';
import { ownedTemporaryFolder, spawnInGroup } from '../../tools/lib/process-groups.mjs';

// Each ending: how the fixture is ended, and how it must then have exited, as
// { code, signal } of its 'exit' event (a handled signal still ends it by that signal).
export const endings = [
  { name: 'an uncaught exception', how: 'throw', exit: { code: 1, signal: null } },
  { name: 'a rejection that no one handles', how: 'reject', exit: { code: 1, signal: null } },
  ...['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGKILL'].map((signal) => ({
    name: signal, how: 'wait', signal, exit: { code: null, signal },
  })),
];

// A process's start time (clock ticks after boot) and state, or null once it is gone.
function status(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { state: fields[0], start: fields[19] };
  } catch {
    return null;
  }
}

// Every process below pid (children, their children, ...), with its start time, so that
// a process id taken again later is not mistaken for it.
export function descendants(pid) {
  const found = [];
  let children = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      children.push(...readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean));
    }
  } catch {
    children = []; // pid has ended meanwhile
  }
  for (const child of children.map(Number)) {
    const seen = entry(child);
    if (seen) found.push(seen, ...descendants(child));
  }
  return found;
}

// A running process as { pid, start, command }, or null once it is gone.
function entry(pid) {
  const seen = status(pid);
  if (!seen) return null;
  let command = '';
  try {
    command = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ').trim();
  } catch { /* ended meanwhile */ }
  return { pid, start: seen.start, command };
}

// Those of the processes that still run (a zombie has ended).
export function stillRunning(processes) {
  return processes.filter(({ pid, start }) => {
    const now = status(pid);
    return now && now.start === start && now.state !== 'Z';
  });
}

// Runs the fixture (a file name) with the ending's argument and env; once it has started
// its processes, lists them (checked by startedWell, which returns a failure message or
// null), ends the fixture, and resolves to { exit, left }: how it exited, and which of
// its processes still ran a bounded while later. Processes of the fixture's that are no
// longer below it (left to init by their parent) are named by alsoStarted, which is
// given the list and returns process ids.
export async function endAbruptly(fixture, ending, { env = process.env, startedWell = () => null, alsoStarted = () => [] } = {}) {
  const child = spawnInGroup(process.execPath, [fixture, ending.how], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  await within(`the fixture ${path.basename(fixture)} (${ending.how}) to start its processes`, 60_000, new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (/^started$/m.test(output)) resolve();
    });
    exited.then(({ code, signal }) => reject(new Error(`the fixture ended with ${signal || code} before it started: ${output}`)));
  }), { output: () => output, onExpiry: () => child.kill('SIGKILL') });
  const started = descendants(child.pid);
  started.push(...alsoStarted(started).map(entry).filter(Boolean));
  const wrong = startedWell(started);
  if (wrong) {
    child.kill('SIGKILL');
    throw new Error(`${wrong}; the fixture started: ${started.map((p) => p.command).join('; ')}`);
  }
  if (ending.signal) child.kill(ending.signal);
  else child.stdin.write('end\n');
  const exit = await exited;
  // What ends with the fixture ends within moments; a watchdog acts once the fixture's
  // end has closed its pipe.
  let left = stillRunning(started);
  for (const until = Date.now() + 10_000; left.length && Date.now() < until;) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    left = stillRunning(left);
  }
  return { exit, left: left.map(({ pid, command }) => `${pid} ${command}`), output };
}

// The fixtures' side: calls end() as the ending asks, once the test says so.
export function endAsAsked(how) {
  process.stdin.once('data', () => {
    if (how === 'throw') throw new Error('the test file fails abruptly');
    if (how === 'reject') Promise.reject(new Error('the test file fails abruptly'));
  });
  // Runs until ended.
  setInterval(() => {}, 60_000);
}

// Runs a test file alone (node with the given arguments before it) with a temporary
// folder of its own, kills it with signal once it has made its scratch folder there, and
// resolves to { made, exit, left, output }: the scratch folder's name, how the file
// exited, and what is left in that temporary folder a bounded while later. The rest of
// the file's process group (programs it ran to their end) is ended with it.
export async function killedTestFile(file, signal, { env = process.env, nodeArgs = [] } = {}) {
  const temporary = ownedTemporaryFolder('tapeowl-killed-');
  const child = spawnInGroup(process.execPath, [...nodeArgs, file],
    { env: { ...env, TMPDIR: temporary }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code, how) => resolve({ code, signal: how })));
  let made;
  try {
    made = await pollUntil(`${path.basename(file)} to make its scratch folder`, 60_000,
      () => readdirSync(temporary).find((name) => name.startsWith('tapeowl-')), { output: () => output, intervalMs: 10 });
  } finally {
    child.kill(signal);
  }
  const exit = await exited;
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // Nothing of its group is left.
  }
  // The exit hook has removed the folder by the file's exit; a watchdog acts once that
  // exit has closed its pipe.
  let left = readdirSync(temporary);
  for (const until = Date.now() + 10_000; left.length && Date.now() < until;) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    left = readdirSync(temporary);
  }
  return { made, exit, left, output };
}

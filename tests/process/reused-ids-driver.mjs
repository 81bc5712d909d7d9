// Run by groups.test.mjs as the first process but one of a process id namespace of its
// own (under a shell as its init), where the next process id can be chosen: starts
// reused-ids-owner.mjs, gives the ids of its ended groups to processes that lead groups
// of their own, as the system would give them once it has gone round its ids, ends the
// owner as the first argument says ("exit" or "SIGKILL") and, once its watchdog has
// acted, writes what still runs as one line of JSON: { strangers, left, running }, each
// true where that process runs.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { pollUntil } from '../../tools/lib/bounded-wait.mjs';

const how = process.argv[2];
const ownerFile = path.join(path.dirname(fileURLToPath(import.meta.url)), 'reused-ids-owner.mjs');
const owner = spawn(process.execPath, [ownerFile, how === 'exit' ? 'exit' : 'wait'], { stdio: ['pipe', 'pipe', 'inherit'] });
let said = '';
owner.stdout.on('data', (chunk) => { said += chunk; });
const exited = new Promise((resolve) => owner.once('exit', resolve));
await pollUntil('the owner to name its groups', 30_000, () => /^running \d+$/m.test(said), { output: () => said });
const ids = (word) => new RegExp(`^${word} (.*)$`, 'm').exec(said)[1].split(' ').map(Number);
const [ended, [left], [running]] = ['ended', 'left', 'running'].map(ids);

function runs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

const strangers = ended.map((id) => {
  writeFileSync('/proc/sys/kernel/ns_last_pid', String(id - 1));
  const stranger = spawn('sleep', ['303'], { detached: true, stdio: 'ignore' });
  if (stranger.pid !== id) throw new Error(`the stranger took id ${stranger.pid}, not ${id}: another process took that id first`);
  return stranger.pid;
});

if (how === 'exit') owner.stdin.write('end\n');
else owner.kill(how);
await exited;
const watchdogs = () => readdirSync('/proc').filter((entry) => /^\d+$/.test(entry) && runs(entry)).filter((pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith('/bin/sh\0-c\0trap ');
  } catch {
    return false;
  }
});
await pollUntil('the owner\'s watchdog to end', 30_000, () => watchdogs().length === 0, { output: () => ({ watchdogs: watchdogs() }) });
process.stdout.write(`${JSON.stringify({ strangers: strangers.map(runs), left: runs(left), running: runs(running) })}\n`);
process.exit(0);

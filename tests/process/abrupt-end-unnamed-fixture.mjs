// Started by abrupt-end.test.mjs as a stand-in for a test file whose processes are in no
// group it has named: a process that a child of spawnInGroup's has started in a session
// of its own, and a child that the test file had no time to name (killed inside spawn(),
// after the fork): started here as spawnInGroup starts a child, but never named. Writes
// the ids of both ("escaped ID", "unnamed ID") and "started" once each runs sleep, then
// ends as asked (see abrupt-end.mjs).
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';

import { pollUntil } from '../../tools/lib/bounded-wait.mjs';
import { ownedEnvironment, spawnInGroup } from '../../tools/lib/process-groups.mjs';
import { endAsAsked } from './abrupt-end.mjs';

const named = spawnInGroup('/bin/sh', ['-c', 'setsid sleep 301 </dev/null >/dev/null 2>&1 & echo $!; exec sleep 300'],
  { stdio: ['ignore', 'pipe', 'ignore'] });
let said = '';
named.stdout.on('data', (chunk) => { said += chunk; });
const escaped = await pollUntil('the named child to start a process in a session of its own', 30_000,
  () => /^(\d+)\n/.exec(said)?.[1], { output: () => said });
const unnamed = spawn('sleep', ['302'], { detached: true, env: ownedEnvironment(), stdio: 'ignore' });

const runsSleep = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8') === 'sleep\n';
  } catch {
    return false;
  }
};
await pollUntil('the three children to run sleep', 30_000, () => [named.pid, escaped, unnamed.pid].every(runsSleep));
process.stdout.write(`escaped ${escaped}\nunnamed ${unnamed.pid}\nstarted\n`);
endAsAsked(process.argv[2]);

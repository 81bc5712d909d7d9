// Started by reused-ids-driver.mjs as a test file that owns process groups: names two
// groups that end at once (a child of spawnInGroup's, and a group named by ownGroup as
// the browsers' and the Wine server's are), one whose leader ends and leaves a process
// behind in it, and one that runs on. Writes their ids ("ended ID ID", "left ID",
// "running ID"), then ends as its first argument says: "exit" once a line arrives on its
// standard input, or "wait" for the signal that its driver sends.
import { spawn } from 'node:child_process';

import { ownGroup, spawnInGroup } from '../../tools/lib/process-groups.mjs';

const exited = (child) => new Promise((resolve) => child.once('exit', resolve));

const child = spawnInGroup('/bin/true', [], { stdio: 'ignore' });
await exited(child);
const named = spawn('/bin/true', [], { detached: true, stdio: 'ignore' });
ownGroup(named.pid);
await exited(named);
// The process left behind carries no owner's token: only its group's kill ends it.
const leader = spawnInGroup('/bin/sh', ['-c', 'env -u TAPEOWL_OWNER_TOKENS sleep 301 </dev/null >/dev/null 2>&1 & echo $!'],
  { stdio: ['ignore', 'pipe', 'ignore'] });
let said = '';
leader.stdout.on('data', (chunk) => { said += chunk; });
await exited(leader);
const running = spawnInGroup('sleep', ['300'], { stdio: 'ignore' });
process.stdout.write(`ended ${child.pid} ${named.pid}\nleft ${said.trim()}\nrunning ${running.pid}\n`);
if (process.argv[2] === 'exit') process.stdin.once('data', () => process.exit(0));
setInterval(() => {}, 60_000);

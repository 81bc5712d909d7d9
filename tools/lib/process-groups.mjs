// The one owner of the processes that a test file or tool starts: each in a process
// group of its own, and every such group ended with the process that started it, however
// that process ends.
//
//   - it exits (its work done, process.exit(), an uncaught exception or rejection): an
//     exit hook kills the groups;
//   - SIGINT, SIGTERM or SIGHUP: the hook runs, then the signal ends the process as it
//     would have without handlers;
//   - SIGKILL, or anything else that no hook survives: a watchdog, a small shell of its
//     own session started before the first group, reads the ids of the groups on a pipe
//     from this process. The pipe closes when this process is gone, however it went, and
//     the watchdog then kills the groups.
//
// A group holds what its first process starts in turn (Wine's helpers, a shell's
// commands), so that these end with it. A group's id stays valid after its first
// process has ended, as long as any process in it is left.
//
// Once nothing is left in a group, its id is free: the system gives it to the next
// process that takes that number, which may lead a group of its own (a later test's
// server or browser, another run's), and a kill of the old group's id would end that
// group instead. Where process ids run to 32768 a busy machine goes round them in a
// minute or two, well within a test file's life. So a group is named with the start of
// its leader, and forgotten once it has ended (its leader gone and nothing left in it,
// seen at a child's exit and every second); and whatever is left named when the owner
// ends is killed only where it may still be the group named: its leader runs, the same
// process by its start, or has gone and left its group behind.
//
// Some processes are in no group named: one that has left its group for a session of
// its own, and a child whose owner was killed inside spawn(), after the fork and before
// the child's id came back to be named (a long while on a busy machine). So each owner
// has a random token, and spawnInGroup gives its child, in TAPEOWL_OWNER_TOKENS, the
// tokens of this owner and of every owner above it, which the child's descendants
// inherit whatever groups they make. The watchdog, once it has killed the groups, kills
// every process whose environment (/proc/PID/environ) carries its owner's token, and
// looks again after a short pause, while it finds any: a child caught between fork and
// exec shows its new environment only once it has exec'd. The watchdog itself carries
// no tokens, so that no owner's watchdog is killed by another's before it has acted.
//
// Files and folders that such processes make where they are not told to (a server's
// socket folder, say), and the scratch folders of test files, are removed the same
// ways, once the groups have ended: each is named with ownPath, after it is made. A path
// whose name is taken from another's inode (a Wine server's socket folder, named after
// its prefix) is removed first, and only while that other stands: once that one has
// gone, the system gives its inode to the next file made (ext4 does at once), and a
// watchdog that acts after the next test file has begun would remove the socket folder
// of that file's prefix.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// Names the tokens of a process's owners, blank-separated.
const ownersVariable = 'TAPEOWL_OWNER_TOKENS';
const token = randomBytes(12).toString('hex');
// The groups named: each id, with its leader's start (clock ticks after boot), or null
// where the leader had gone when the group was named.
const groups = new Map();
// What to remove, in the order it was named: { path, ifEmpty, namedAfter }.
const paths = [];
let watchdog = null;

function removePath({ path: file, ifEmpty }) {
  try {
    if (ifEmpty) rmdirSync(file);
    else rmSync(file, { recursive: true, force: true });
  } catch {
    // Not empty (ifEmpty), or gone already.
  }
}

// A process's start (clock ticks after boot, field 22 of its stat), or null once it is
// gone.
function startOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  } catch {
    return null;
  }
}

// Whether the group named with its leader's start may still be that group: the leader
// runs (or is a zombie), or no process has its id and what it left may be in the group
// still. A process of that id that started otherwise has taken the id since the group
// ended.
function mayBeNamed(group, start) {
  const now = startOf(group);
  return now === null || now === start;
}

// Whether any process is in the group (one that is not ours to signal counts).
function groupRuns(group) {
  try {
    process.kill(-group, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// Takes back the groups that have ended, from here and from the watchdog, before their
// ids can be another's.
function forgetEnded() {
  for (const [group, start] of groups) {
    const now = startOf(group);
    if (now === null ? groupRuns(group) : now === start) continue;
    groups.delete(group);
    watchdog?.stdin.write(`ended ${group}\n`);
  }
}

// Kills what is left of every group, then removes the paths named. Synchronous, for the
// exit hook.
export function endGroups() {
  for (const [group, start] of groups) {
    if (!mayBeNamed(group, start)) continue;
    try {
      process.kill(-group, 'SIGKILL');
    } catch {
      // Nothing of that group is left.
    }
  }
  groups.clear();
  const named = paths.splice(0);
  for (const entry of named) if (entry.namedAfter && existsSync(entry.namedAfter)) removePath({ path: entry.path });
  for (const entry of named) if (!entry.namedAfter) removePath(entry);
}

// The signal then ends the process as it would have without handlers. Other handlers are
// let go first: some never end the process (playwright-core's close its browsers and
// carry on, and a browser ends by itself once the pipe it is driven through closes).
function endGroupsOnSignal(signal) {
  endGroups();
  process.removeAllListeners(signal);
  process.kill(process.pid, signal);
}

// It ignores the signals that end a test file, so that it outlives a whole process group
// ended at once (a terminal's Ctrl-C, say), and ends once the pipe is closed. Each line
// names a group and its leader's start, "-" if the leader was gone ("group 123 4567"), a
// group that has ended ("ended 123"), a path to remove ("remove /a/b"), a folder to
// remove if it is empty ("rmdir /a"), a path to remove first, and only while the path
// its name is taken from stands ("after /a<tab>/b/c"), or a path named before that is
// to stay ("keep /a/b"). A group left is killed only where it may still be the one
// named (see mayBeNamed). Its first argument is the owner's token; it looks for the
// processes that carry it at most five times, a fifth of a second apart.
const watchdogScript = `trap '' HUP INT TERM
token=$1
groups=
paths=
after=
kept=
nl='
'
while IFS= read -r line; do
  case $line in
    "group "*) line=\${line#group }; groups="$groups \${line% *}:\${line#* }" ;;
    "ended "*)
      left=
      for entry in $groups; do
        [ "\${entry%%:*}" = "\${line#ended }" ] || left="$left $entry"
      done
      groups=$left ;;
    "remove /"* | "rmdir /"*) paths="$paths$line$nl" ;;
    "after /"*) after="$after\${line#after }$nl" ;;
    "keep /"*) kept="$kept\${line#keep }$nl" ;;
  esac
done
for entry in $groups; do
  group=\${entry%%:*}
  now=
  if read -r stat 2>/dev/null <"/proc/$group/stat"; then
    set -- \${stat##*) }
    now=\${20-}
  fi
  if [ -z "$now" ] || [ "$now" = "\${entry#*:}" ]; then kill -9 "-$group" 2>/dev/null; fi
done
# Kills each process that carries the token, and the group it may lead; false if none.
carriers() {
  found=false
  for file in $(grep -lsF -e "$token" /proc/[0-9]*/environ); do
    pid=\${file#/proc/}
    pid=\${pid%/environ}
    kill -9 "-$pid" "$pid" 2>/dev/null
    found=true
  done
  $found
}
if [ \${#token} -ge 16 ]; then
  carriers
  looks=1
  while [ $looks -lt 5 ]; do
    sleep 0.2
    carriers || break
    looks=$((looks + 1))
  done
fi
printf %s "$after" | while IFS= read -r line; do
  if [ -e "\${line%%	*}" ]; then rm -rf -- "\${line#*	}"; fi
done
printf %s "$paths" | while IFS= read -r line; do
  case "$nl$kept" in *"$nl\${line#* }$nl"*) continue ;; esac
  case $line in
    "remove "*) rm -rf -- "\${line#remove }" ;;
    "rmdir "*) rmdir -- "\${line#rmdir }" 2>/dev/null ;;
  esac
done
exit 0`;

function startWatching() {
  process.on('exit', endGroups);
  setInterval(forgetEnded, 1000).unref();
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, endGroupsOnSignal);
  const env = { ...process.env };
  delete env[ownersVariable];
  watchdog = spawn('/bin/sh', ['-c', watchdogScript, 'watchdog', token],
    { detached: true, env, stdio: ['pipe', 'ignore', 'ignore'] });
  // Neither the watchdog nor its pipe keeps this process running.
  watchdog.unref();
  watchdog.stdin.unref();
  watchdog.stdin.on('error', () => {}); // a watchdog that was killed leaves the exit hook
}

// Counts the process group `group` (a process id that leads a group) among those ended
// with this process.
export function ownGroup(group) {
  if (!watchdog) startWatching();
  const start = startOf(group);
  groups.set(group, start);
  watchdog.stdin.write(`group ${group} ${start ?? '-'}\n`);
}

// Counts file (an absolute path, a file or a folder with all it holds) among what is
// removed once the groups have ended; with ifEmpty, a folder that is removed only if
// nothing is left in it then (one that others may share); with namedAfter (an absolute
// path), a path whose name is taken from that one's inode, removed with all it holds
// before everything else, and only while that one stands.
export function ownPath(file, { ifEmpty = false, namedAfter = null } = {}) {
  if (!path.isAbsolute(file) || file.includes('\n')) throw new Error(`ownPath: ${JSON.stringify(file)} is no absolute path of one line`);
  if (namedAfter !== null && (!path.isAbsolute(namedAfter) || /[\n\t]/.test(namedAfter) || file.includes('\t'))) {
    throw new Error(`ownPath: ${JSON.stringify(file)} after ${JSON.stringify(namedAfter)}: a path with a tab, or no absolute path of one line`);
  }
  if (!watchdog) startWatching();
  paths.push({ path: file, ifEmpty, namedAfter });
  watchdog.stdin.write(namedAfter ? `after ${namedAfter}\t${file}\n` : `${ifEmpty ? 'rmdir' : 'remove'} ${file}\n`);
}

// A new folder in the temporary folder, named prefix and random characters, and owned
// as ownPath owns it: removed with all it holds when this process ends, however it ends.
// A test file's scratch folder. It is named to the exit hook and the watchdog before it
// is made, so that there is no moment in which it exists and a process killed then
// leaves it behind; made only if nothing has that name, readable by its owner alone.
export function ownedTemporaryFolder(prefix) {
  for (;;) {
    const folder = path.join(os.tmpdir(), `${prefix}${randomBytes(6).toString('hex')}`);
    ownPath(folder);
    try {
      mkdirSync(folder, { mode: 0o700 });
      return folder;
    } catch (error) {
      // Someone else's, or none could be made: not to be removed.
      forgetPath(folder);
      if (error.code !== 'EEXIST') throw error;
    }
  }
}

// Takes file back from what is removed: it is not this process's after all.
function forgetPath(file) {
  for (let at = paths.findIndex((entry) => entry.path === file); at >= 0; at = paths.findIndex((entry) => entry.path === file)) {
    paths.splice(at, 1);
  }
  watchdog.stdin.write(`keep ${file}\n`);
}

// The environment env (by default this process's) as spawnInGroup gives it to a child:
// with the tokens of this process's owners and its own.
export function ownedEnvironment(env = process.env) {
  const owners = (process.env[ownersVariable] ?? '').split(' ').filter(Boolean);
  return { ...env, [ownersVariable]: [...owners, token].join(' ') };
}

// child_process.spawn, with the child leading a new process group (and session) that
// ends with this process. The watchdog runs before the fork, for the window in which the
// child runs and this process does not yet know its id.
export function spawnInGroup(file, args = [], options = {}) {
  if (!watchdog) startWatching();
  const child = spawn(file, args, { ...options, env: ownedEnvironment(options.env), detached: true });
  if (child.pid !== undefined) {
    ownGroup(child.pid);
    child.once('exit', forgetEnded);
  }
  return child;
}

// A Wine prefix of a test's own: a copy of the run's prefix in folder, with a Wine server
// of its own, so that what the test changes there or runs there stays there. The copy is
// made of hard links (instant; the server replaces rather than rewrites the registry files
// it saves), so a file to be changed must be replaced, never written in place.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmdirSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { spawnSyncWithin } from '../../tools/lib/bounded-wait.mjs';
import { ownGroup, ownPath } from '../../tools/lib/process-groups.mjs';

const prefixCommand = (process.env.TAPEOWL_EXE_PREFIX || 'wine').split(' ').filter(Boolean);

// The ids of the processes started with folder as their Wine prefix.
export function processesOf(folder) {
  const entry = `WINEPREFIX=${folder}`;
  return readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(entry);
    } catch {
      return false; // ended, or not ours to read
    }
  }).map(Number);
}

// The process group of pid, or null once it has ended.
function groupOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
  } catch {
    return null;
  }
}

// The Wine server's socket folder for the prefix in folder: server-<device>-<inode> of
// the prefix, in hex, inside a folder that the servers of other prefixes may share.
// Debian's Wine names that folder (wine-XXXXXX) in the prefix's file "wineserver", which
// a copy shares with the prefix it was copied from, and looks for it in the user's
// runtime folder, then in the temporary folder, then in /tmp; Wine's own build uses
// .wine-<uid> of the temporary folder. Only these are looked in: a folder of that name
// in another is what a prefix left that has gone, whose inode this one has taken.
// Returns the socket folders found, each with that shared folder.
export function serverFolders(folder) {
  const { dev, ino } = statSync(folder, { bigint: true });
  const name = `server-${dev.toString(16)}-${ino.toString(16)}`;
  const uid = process.getuid();
  let named = '';
  try {
    named = readFileSync(path.join(folder, 'wineserver'), 'utf8').trim();
  } catch {
    // Wine's own build, which keeps no such file.
  }
  const roots = named ? [`/run/user/${uid}`, os.tmpdir(), '/tmp'] : [os.tmpdir(), '/tmp'];
  const shared = [...new Set(roots)].map((root) => path.join(root, named || `.wine-${uid}`));
  return shared.filter((entry) => existsSync(path.join(entry, name)))
    .map((entry) => ({ socketFolder: path.join(entry, name), shared: entry }));
}

// Removes the socket folders, then each shared folder that is left empty.
function removeServerFolders(folders) {
  for (const { socketFolder, shared } of folders) {
    rmSync(socketFolder, { recursive: true, force: true });
    try {
      rmdirSync(shared);
    } catch {
      // Another server's folder is in it, or it is gone.
    }
  }
}

// wrap: a host command put before the server (such as unshare); prepare(copy): changes
// the copy before anything runs in it. Returns { env, folder, sockets, stop() }, env to
// be merged into a run's environment, sockets the server's socket folders. The copy and
// the socket folders are removed when the test file ends, however it ends, and the
// socket folders by stop() too.
export function privatePrefix(folder, { wrap = [], prepare = () => {} } = {}) {
  const copied = spawnSync('cp', ['-al', process.env.WINEPREFIX || path.join(os.homedir(), '.wine'), folder]);
  if (copied.status !== 0) throw new Error(`copying the Wine prefix: ${copied.stderr}`);
  ownPath(folder);
  prepare(folder);
  const env = { WINEPREFIX: folder };
  // The server goes to the background once it listens, so it is there before anything
  // runs: a program started before it would start a server of its own, without wrap.
  // Its streams go nowhere: the server in the background would hold a pipe open.
  const serverCommand = [...wrap, 'wineserver', '--persistent'];
  const started = spawnSyncWithin(`the private prefix's Wine server (${serverCommand.join(' ')}) to listen`, 60_000,
    serverCommand[0], serverCommand.slice(1), { env: { ...process.env, ...env }, stdio: 'ignore' });
  if (started.status !== 0) throw new Error(`starting the Wine server: status ${started.status}, ${started.error}`);
  // The prefix's services start with the first program; their streams go nowhere, so
  // that no later run waits for them to close its pipes.
  spawnSyncWithin('the private prefix\'s first program (cmd /c exit) and its services', 120_000,
    prefixCommand[0], [...prefixCommand.slice(1), 'cmd', '/c', 'exit'], { env: { ...process.env, ...env }, stdio: 'ignore' });
  // The server, once in the background, and the prefix's services each start a session
  // of their own, out of the test file's groups: these groups end with the test file,
  // however it ends, as its own do. Its own group is the test runner's.
  const own = groupOf(process.pid);
  const groups = new Set(processesOf(folder).map(groupOf));
  for (const group of groups) if (group !== null && group !== own) ownGroup(group);
  // The server's socket folder outlives the server: it is removed once the groups end,
  // however the test file ends, and by stop(); named after the copy's inode, it is
  // removed only while the copy stands (see ownPath).
  const sockets = serverFolders(folder);
  for (const { socketFolder, shared } of sockets) {
    ownPath(socketFolder, { namedAfter: folder });
    ownPath(shared, { ifEmpty: true });
  }
  return {
    env,
    folder,
    sockets: sockets.map(({ socketFolder }) => socketFolder),
    // wineserver -k cannot reach a server in another user namespace; whatever is left
    // is found by the prefix in its environment.
    stop() {
      spawnSync('wineserver', ['-k'], { env: { ...process.env, ...env }, stdio: 'ignore', timeout: 60_000 });
      for (const pid of processesOf(folder)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // ended meanwhile
        }
      }
      removeServerFolders(sockets);
    },
  };
}

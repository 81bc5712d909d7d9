// The state of the Wine server behind a prefix, for the message of a start under Wine
// that ended in a way its test did not expect. A start that ends within milliseconds,
// before the program could have run, was answered by Wine itself: by its loader, or by a
// server it could not reach (one that has ended, one it could not find, one of its own
// that it started and that failed). Seen with Debian's Wine 8: a server killed as a
// start connects ends that start with status 1 within 10-20 ms and "wine client
// error:0: recvmsg: Connection reset by peer"; killed a little later, the start ends
// with status 0 and no output at all. With the address space randomized, a start whose
// heap the kernel put where Wine maps the shared user data ends with status 1 within
// 5 ms and, under WINEDEBUG=-all, no output (tools/wine-tests, which says more, runs
// without that randomization).
//
//   wineState(env)   one line: the servers that run for env's prefix, the prefix's
//                    server file and the server's socket, and the Wine processes of the
//                    prefix with their ages (Wine's own services, some of which start
//                    and end during the first seconds of a run, and any start under way),
//                    and whether the address space of the starts is randomized
//
// tools/wine-tests names the run's server and what the prefix's server file held when
// the run began (TAPEOWL_WINE_SERVER, TAPEOWL_WINE_SERVER_FILE), so that a change since
// then shows. Debian's Wine keeps, in the prefix's file "wineserver", the name of the
// folder in the temporary folder that holds the server's socket folder (wine-XXXXXX); a
// start that reads that file empty removes it and ends with status 1, and the next start
// makes another folder and a server of its own. Wine's own build keeps the socket folder
// in .wine-<uid> of the temporary folder.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// Whether this runs under tools/wine-tests, which names the run's server.
export const underWineTests = 'TAPEOWL_WINE_SERVER' in process.env;

// The ids of the Wine servers whose environment names folder as their prefix.
export function serversOf(folder) {
  const entry = `WINEPREFIX=${folder}`;
  return readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('wineserver') &&
        readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(entry);
    } catch {
      return false; // ended, or not ours to read
    }
  }).map(Number);
}

// The Wine processes whose environment names folder as their prefix, as "name pid age":
// the name being the program's file name (a Windows path for a Windows program), the age
// the seconds since it started. The test runner's own processes, which have the prefix
// in their environment too, are left out.
export function processesOf(folder) {
  const entry = `WINEPREFIX=${folder}`;
  const ticks = 100; // USER_HZ, which Linux reports start times in on every platform it runs
  let now;
  try {
    now = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  } catch {
    return [];
  }
  const rows = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (!readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(entry)) continue;
      const program = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
      const name = program.split(/[\\/]/).pop();
      if (!/\.exe$|^wine/i.test(name)) continue;
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const age = now - Number(fields[19]) / ticks;
      rows.push(`${name} ${pid} ${age.toFixed(1)} s`);
    } catch {
      // ended, or not ours to read
    }
  }
  return rows;
}

const running = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
};

// The prefix's server file: its text, or null when there is none.
function serverFile(folder) {
  try {
    return readFileSync(path.join(folder, 'wineserver'), 'utf8');
  } catch {
    return null;
  }
}

// Where the server's socket folder is looked for: Debian's Wine looks for the folder its
// file names in the user's runtime folder, then in TMPDIR, then in /tmp.
function socketFolders(folder, named, env) {
  const { dev, ino } = statSync(folder, { bigint: true });
  const name = `server-${dev.toString(16)}-${ino.toString(16)}`;
  const uid = process.getuid();
  const roots = named === null
    ? [path.join(env.TMPDIR || os.tmpdir(), `.wine-${uid}`)]
    : [...new Set([`/run/user/${uid}`, env.TMPDIR || '/tmp', '/tmp'])].map((root) => path.join(root, named));
  return roots.map((root) => path.join(root, name));
}

function describeSocket(folder, named, env) {
  if (named === '') return 'so no socket folder is named';
  for (const socketFolder of socketFolders(folder, named, env)) {
    try {
      if (statSync(path.join(socketFolder, 'socket')).isSocket()) return `its socket is in ${socketFolder}`;
    } catch {
      // not there
    }
  }
  return `no socket in ${socketFolders(folder, named, env).join(' or ')}`;
}

// What tools/wine-tests says of its run: its prefix, its server's id, and what the
// prefix's server file held when the run began.
const theRun = () => ({
  prefix: process.env.WINEPREFIX,
  server: Number(process.env.TAPEOWL_WINE_SERVER) || null,
  file: process.env.TAPEOWL_WINE_SERVER_FILE,
});

// Whether a process with the given personality (as /proc/PID/personality shows it, in hex;
// this process's by default, which every start it makes inherits) has its address space
// randomized: ADDR_NO_RANDOMIZE clear.
export function randomizedLayout(personality = readFileSync('/proc/self/personality', 'utf8')) {
  return (Number.parseInt(personality, 16) & 0x0040000) === 0;
}

const shown = (text) => (text === null ? 'missing' : text === '' ? 'empty' : JSON.stringify(text));

// The state of the prefix that a start with env used; what is said of the run only when
// that prefix is the run's. personality: that of the starts, when not this process's.
export function wineState(env = process.env, run = theRun(), personality = undefined) {
  const folder = env.WINEPREFIX || path.join(os.homedir(), '.wine');
  const ours = folder === run.prefix;
  const parts = [];
  if (ours && run.server) parts.push(`the run's Wine server (pid ${run.server}) ${running(run.server) ? 'runs' : 'has ended'}`);
  const servers = serversOf(folder);
  parts.push(`Wine servers of the prefix ${folder}: ${servers.length ? servers.join(', ') : 'none'}`);
  const now = serverFile(folder);
  const atStart = ours && run.file ? run.file : null;
  if (atStart === null) parts.push(now === null ? 'no server file in the prefix' : `its server file: ${shown(now)}`);
  else if (now === atStart) parts.push(`its server file: ${shown(now)}, as when the run began`);
  else parts.push(`its server file: ${shown(now)}, ${shown(atStart)} when the run began`);
  try {
    parts.push(describeSocket(folder, now === null ? null : now.trim(), env));
  } catch (error) {
    parts.push(`the prefix cannot be read (${error.code})`);
  }
  const processes = processesOf(folder);
  parts.push(`its Wine processes: ${processes.length ? processes.join(', ') : 'none'}`);
  parts.push(randomizedLayout(personality)
    ? 'the starts\' address space is randomized: one whose heap lies over Wine\'s shared user data (0x7ffe0000) ' +
      'ends with status 1 within milliseconds'
    : 'the starts\' address space is not randomized');
  return parts.join('; ');
}

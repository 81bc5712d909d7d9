// Side-by-side benchmark of the player against nginx and against a floor (the least a
// one-thread, one-connection-at-a-time server can do, bench-floor.c) serving the same two
// files on loopback: requests per second and latency with bench-client.c, with the CPU
// time of the client and of the server beside every figure; the server's CPU time per
// response it completed; start-up time; peak memory. Run through tools/bench/bench, which
// builds the player, the client, the floor and the probe first.
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { spawnInGroup } from '../lib/process-groups.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const options = {
  exe: path.join(root, 'build', 'tapeowl-bluefern22'),
  probe: path.join(root, 'build', 'startup-probe'), // tools/bench/startup-probe.c, built by tools/bench/bench
  client: path.join(root, 'build', 'bench-client'), // tools/bench/bench-client.c, built by tools/bench/bench
  floor: path.join(root, 'build', 'bench-floor'), // tools/bench/bench-floor.c, built by tools/bench/bench
  nginx: 'nginx',
  duration: 5, // seconds per client run
  rounds: 3, // each scenario runs this often on each server, alternating which goes first
  starts: 20,
  // The servers run on one CPU and the client on others, the same for both, so that
  // neither is moved around mid-run; 'none' leaves placement to the system.
  serverCpu: os.cpus().length >= 6 ? '1' : 'none',
  clientCpus: os.cpus().length >= 12 ? '2-9' : os.cpus().length >= 6 ? '2-5' : 'none',
};
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in options) || process.argv[i + 1] === undefined) {
    console.error('usage: tools/bench/bench [--exe PATH] [--floor PATH] [--duration S] [--rounds N] [--starts N] ' +
      '[--serverCpu LIST|none] [--clientCpus LIST|none]');
    process.exit(2);
  }
  options[key] = typeof options[key] === 'number' ? Number(process.argv[i + 1]) : process.argv[i + 1];
}

// Runs a program to its end: { stdout, stderr }, or a rejection naming how it ended. In a
// group of its own, like the servers, so that what it starts (the probe starts a server)
// ends with this process too.
function run(file, args) {
  return new Promise((resolve, reject) => {
    const child = spawnInGroup(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.once('error', reject);
    child.once('close', (code, signal) => {
      if (code === 0) resolve({ stdout, stderr });
      else reject(new Error(`${file} ended with ${signal || `status ${code}`}: ${stderr}`));
    });
  });
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function status(pid) {
  return readFileSync(`/proc/${pid}/status`, 'utf8');
}
function kib(pid, field) {
  return Number(new RegExp(`^${field}:\\s+(\\d+) kB$`, 'm').exec(status(pid))[1]);
}
// User and system CPU seconds the processes have used so far, all their threads
// together (the kernel sums them from the time each ran, so the figure is exact to the
// tick even for a process that runs in short bursts).
function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
    ticks += Number(fields[11]) + Number(fields[12]);
  }
  return ticks / ticksPerSecond;
}
const ticksPerSecond = 100; // USER_HZ on Linux
function children(pid) {
  const text = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim();
  return text ? text.split(/\s+/).map(Number) : [];
}

// One GET; resolves to { head, body } once the whole body has arrived, or null when the
// connection is refused or breaks first.
function fetchOnce(port, target) {
  return new Promise((resolve) => {
    const chunks = [];
    let total = 0;
    let expected = -1;
    let headLength = 0;
    const socket = net.connect({ host: '127.0.0.1', port });
    const done = (value) => { socket.destroy(); resolve(value); };
    socket.on('connect', () => socket.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`));
    socket.on('data', (chunk) => {
      chunks.push(chunk);
      total += chunk.length;
      const data = chunks.length > 1 ? Buffer.concat(chunks) : chunks[0];
      if (expected < 0) {
        const end = data.indexOf('\r\n\r\n');
        if (end < 0) return;
        headLength = end + 4;
        const match = /\r\ncontent-length: *(\d+)\r\n/i.exec(data.subarray(0, headLength).toString());
        expected = match ? Number(match[1]) : Infinity;
      }
      if (total >= headLength + expected) {
        done({ head: data.subarray(0, headLength).toString(), body: data.subarray(headLength) });
      }
    });
    socket.on('error', () => done(null));
    socket.on('end', () => done(null));
  });
}

// The servers. start() resolves once the process exists; stop() once it has ended.
function player(port) {
  return {
    name: 'player',
    port,
    command: [options.exe, ['--no-open', '--quiet', '--port', String(port)]],
    servingPid: (child) => child.pid,
    serverPids: (child) => [child.pid],
    stopSignal: 'SIGTERM',
  };
}

function floor(port, dir) {
  return {
    name: 'floor',
    port,
    command: [options.floor, [String(port), path.join(dir, 'www', 'index.html'),
      path.join(dir, 'www', 'screenshot.png')]],
    servingPid: (child) => child.pid,
    serverPids: (child) => [child.pid],
    stopSignal: 'SIGTERM',
  };
}

function nginx(port, dir) {
  const config = path.join(dir, `nginx-${port}.conf`);
  // One worker, no keep-alive, no access log; sendfile on as in the packaged default
  // configuration, so nginx is measured at its usual best for static files.
  writeFileSync(config, `daemon off;
master_process on;
worker_processes 1;
pid ${dir}/nginx-${port}.pid;
error_log ${dir}/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  tcp_nopush on;
  types { }
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  server {
    listen 127.0.0.1:${port};
    root ${dir}/www;
    location = / { default_type "text/html; charset=utf-8"; try_files /index.html =404; }
    location = /screenshot.png { default_type image/png; }
  }
}
`);
  return {
    name: 'nginx',
    port,
    command: [options.nginx, ['-p', dir, '-c', config, '-e', `${dir}/error.log`]],
    // The worker serves; the master only watches it. Its CPU time counts all the same,
    // with that of every worker it has (one, unless it had to start another).
    servingPid: (child) => children(child.pid)[0],
    serverPids: (child) => [child.pid, ...children(child.pid)],
    stopSignal: 'SIGTERM',
  };
}

// taskset execs the command, so the process started is the server itself.
const pinned = (cpus, [file, args]) => (cpus === 'none' ? [file, args] : ['taskset', ['-c', cpus, file, ...args]]);

function launch(server) {
  const [file, args] = pinned(options.serverCpu, server.command);
  const child = spawnInGroup(file, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    child,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill(server.stopSignal);
      await exited;
    },
  };
}

async function untilServing(server) {
  for (let i = 0; i < 2000; i += 1) {
    if (await fetchOnce(server.port, '/')) return;
    await sleep(5);
  }
  throw new Error(`${server.name} does not answer on port ${server.port}`);
}

// Milliseconds from the start to the first complete response, as the probe measures it.
async function startupMs(server) {
  const { stdout } = await run(options.probe, [String(server.port), server.command[0],
    ...server.command[1]]);
  return Number(stdout) / 1000;
}

// One run of the client; the server's CPU time over the same run comes from /proc. The
// server is idle before and after the client's run, so all of it went to the responses
// the client counted (and to the failed ones, of which there should be none).
async function load(server, target, connections, child) {
  const pids = server.serverPids(child);
  const before = cpuSeconds(pids);
  const { stdout } = await run(...pinned(options.clientCpus, [options.client, [String(server.port),
    target, String(connections), String(options.duration)]]));
  const result = JSON.parse(stdout);
  const serverCpu = cpuSeconds(pids) - before;
  return {
    // Microseconds of the server's CPU per response it completed.
    cpuPerResponse: (1e6 * serverCpu) / Math.max(result.requests, 1),
    rps: result.rps,
    p50: result.p50,
    p99: result.p99,
    errors: result.errors,
    // Percent of one CPU over the run.
    clientCpu: (100 * result.cpuSeconds) / result.seconds,
    serverCpu: (100 * serverCpu) / result.seconds,
  };
}

// Goals for the player's ratios: at most that many times nginx's figure and the floor's.
// They are set on what a shared machine measures steadily: the server's CPU time per
// response does not depend on how soon the client or a woken processor comes back, as
// requests per second and latency do; those are shown beside it without a goal.
const scenarios = [
  { key: 'page1', label: 'page, 1 connection', target: '/', connections: 1 },
  { key: 'capture1', label: 'capture, 1 connection', target: '/screenshot.png', connections: 1 },
  { key: 'page8', label: 'page, 8 connections', target: '/', connections: 8 },
  { key: 'capture8', label: 'capture, 8 connections', target: '/screenshot.png', connections: 8 },
];
const cpuGoal = { nginx: 0.8, floor: 1.0 };
const startupGoal = { nginx: 0.3 };
const memoryGoal = { nginx: 0.6 };

// Each round (and each start-up) puts another server first.
const rotated = (list, by) => list.map((_, i) => list[(i + by) % list.length]);

async function main() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tapeowl-bench-'));
  chmodSync(dir, 0o755); // nginx's worker may run as another user
  mkdirSync(path.join(dir, 'www'));
  const assets = path.join(root, 'assets');
  copyFileSync(path.join(assets, 'index.html'), path.join(dir, 'www', 'index.html'));
  copyFileSync(path.join(assets, 'screenshot.png'), path.join(dir, 'www', 'screenshot.png'));
  const makeServers = async () => [player(await freePort()), nginx(await freePort(), dir),
    floor(await freePort(), dir)];
  const running = [];
  try {
    // Start-up first, each on a port no earlier connection has used: the thousands of
    // closed connections that the load runs leave behind slow every later connect.
    const startup = { player: [], nginx: [], floor: [] };
    const fresh = await makeServers();
    for (let i = 0; i < options.starts; i += 1) {
      for (const server of rotated(fresh, i)) startup[server.name].push(await startupMs(server));
    }

    const servers = await makeServers();
    for (const server of servers) {
      running.push(launch(server));
      await untilServing(server);
    }
    // All must serve the same bytes, or the comparison means nothing.
    for (const target of ['/', '/screenshot.png']) {
      const [mine, ...theirs] = await Promise.all(servers.map((s) => fetchOnce(s.port, target)));
      theirs.forEach((response, i) => {
        if (!mine.body.equals(response.body)) {
          throw new Error(`the player and ${servers[i + 1].name} serve different bytes for ` +
            `${target}: is the player built from these assets?`);
        }
      });
    }

    const results = Object.fromEntries(servers.map((s) => [s.name, {}]));
    for (let round = 0; round < options.rounds; round += 1) {
      for (const scenario of scenarios) {
        for (const server of rotated(servers, round)) {
          const i = servers.indexOf(server);
          const result = await load(server, scenario.target, scenario.connections,
            running[i].child);
          (results[server.name][scenario.key] ??= []).push(result);
          console.error(`round ${round + 1}/${options.rounds} ${scenario.label.padEnd(24)} ` +
            `${server.name.padEnd(6)} ${result.rps.toFixed(0).padStart(7)} req/s, CPU ` +
            `server ${result.serverCpu.toFixed(0)}% client ${result.clientCpu.toFixed(0)}%, ` +
            `${result.cpuPerResponse.toFixed(1)} us server CPU per response`);
        }
      }
    }
    const peak = Object.fromEntries(servers.map((server, i) =>
      [server.name, kib(server.servingPid(running[i].child), 'VmHWM')]));
    const nginxMaster = kib(running[1].child.pid, 'VmHWM');
    for (const r of running) await r.stop();
    running.length = 0;

    report(results, startup, peak, nginxMaster);
  } finally {
    for (const r of running) await r.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

function report(results, startup, peak, nginxMaster) {
  const others = ['nginx', 'floor'];
  const rows = [];
  const goals = { met: 0, missed: [] };
  const format = (n) => (n >= 100 ? n.toFixed(0) : n.toFixed(2));
  // figures: { player, nginx, floor }; goal: { nginx?, floor? }; cpu: the same names.
  const row = (label, figures, unit, goal = {}, higherIsBetter = true, cpu = {}) => {
    const cells = [label];
    for (const name of ['player', ...others]) cells.push(`${format(figures[name])} ${unit}`.trim(), cpu[name] ?? '');
    const verdicts = [];
    for (const name of others) {
      const ratio = figures.player / figures[name];
      cells.push(`${ratio.toFixed(3)}x`);
      if (goal[name] !== undefined) {
        const met = higherIsBetter ? ratio >= goal[name] : ratio <= goal[name];
        const verdict = `${name} ${higherIsBetter ? '>=' : '<='} ${goal[name]}x`;
        verdicts.push(`${verdict} ${met ? 'met' : 'MISSED'}`);
        if (met) goals.met += 1;
        else goals.missed.push(`${label} (${verdict}: ${ratio.toFixed(3)}x)`);
      }
    }
    cells.push(verdicts.join(', '));
    rows.push(cells);
  };
  const each = (fn) => Object.fromEntries(['player', ...others].map((name) => [name, fn(name)]));
  const mid = (name, key, field) => median(results[name][key].map((r) => r[field]));
  const sum = (name, key, field) => results[name][key].reduce((s, r) => s + r[field], 0);

  // Server and client CPU, percent of one CPU, medians of the same runs.
  const cpu = (name, key) => `${mid(name, key, 'serverCpu').toFixed(0)}%/` +
    `${mid(name, key, 'clientCpu').toFixed(0)}%`;
  for (const s of scenarios) {
    row(`${s.label}: server CPU per response`, each((n) => mid(n, s.key, 'cpuPerResponse')), 'us',
      cpuGoal, false);
    row(`${s.label}: requests/s`, each((n) => mid(n, s.key, 'rps')), '', {}, true,
      each((n) => cpu(n, s.key)));
    row(`${s.label}: latency p50`, each((n) => mid(n, s.key, 'p50')), 'us');
    row(`${s.label}: latency p99`, each((n) => mid(n, s.key, 'p99')), 'us');
    const errors = each((n) => String(sum(n, s.key, 'errors')));
    rows.push([`${s.label}: failed or short responses`, errors.player, '', errors.nginx, '',
      errors.floor, '', '', '', '']);
  }
  row(`start-up to first response (median of ${options.starts})`, each((n) => median(startup[n])),
    'ms', startupGoal, false);
  row('peak resident memory (nginx: its worker)', peak, 'KiB', memoryGoal, false);

  const header = ['', 'player', 'CPU srv/cli', 'nginx', 'CPU srv/cli', 'floor', 'CPU srv/cli',
    '/nginx', '/floor', 'goal'];
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => (i === 0 || i === cells.length - 1
    ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ').trimEnd();
  console.log(`\nmedians of ${options.rounds} interleaved runs of ${options.duration} s each ` +
    `(bench-client, 1 and 8 threads); nginx ${nginxVersion}, one worker, keep-alive off; ` +
    'floor: tools/bench/bench-floor.c (accept, one recv, one sendfile from a memory file, close); ' +
    `servers on CPU ${options.serverCpu}, client on CPUs ${options.clientCpus}; ` +
    'CPU: server/client, percent of one CPU; server CPU per response: the server\'s user and ' +
    'system time over the responses it completed (nginx: master and worker); ' +
    '/nginx, /floor: the player\'s figure over theirs');
  console.log(line(header));
  for (const r of rows) console.log(line(r));
  console.log(`(nginx master process: ${nginxMaster} KiB peak, not counted above)`);
  console.log(goals.missed.length === 0 ? `goals: all ${goals.met} met`
    : `goals: ${goals.met} met, ${goals.missed.length} MISSED: ${goals.missed.join('; ')}`);
}

let nginxVersion = '';
try {
  const { stderr } = await run(options.nginx, ['-v']);
  nginxVersion = stderr.trim().replace(/^nginx version: /, '');
} catch (error) {
  console.error(`tools/bench/bench needs nginx: ${error.message}`);
  process.exit(1);
}
await main();

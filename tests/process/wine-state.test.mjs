// What tools/lib/wine-state.mjs says of a prefix and its Wine server, for the message of a
// start under Wine that failed: here on a prefix of its own making, whose "servers" are
// copies of sleep(1) named as Wine's server is, and whose socket is a listening one.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { ownedTemporaryFolder, spawnInGroup } from '../../tools/lib/process-groups.mjs';
import { processesOf, randomizedLayout, serversOf, wineState } from '../../tools/lib/wine-state.mjs';

const scratch = ownedTemporaryFolder('tapeowl-wine-state-');
const fakeServer = path.join(scratch, 'wineserver64');
copyFileSync('/bin/sleep', fakeServer);

// Ended with the file, so that neither keeps it running.
const listening = [];
const servers = [];
after(() => {
  listening.forEach((socket) => socket.close());
  servers.forEach((child) => child.kill('SIGKILL'));
});

// A prefix whose server file names wine-A, with a socket folder there that holds a
// listening socket, and a "server" that runs with the prefix in its environment.
async function prefixOfRun(name) {
  const prefix = path.join(scratch, name);
  mkdirSync(prefix);
  writeFileSync(path.join(prefix, 'wineserver'), 'wine-A');
  const { dev, ino } = statSync(prefix, { bigint: true });
  const socketFolder = path.join(scratch, 'wine-A', `server-${dev.toString(16)}-${ino.toString(16)}`);
  mkdirSync(socketFolder, { recursive: true });
  const socket = net.createServer();
  await new Promise((resolve) => socket.listen(path.join(socketFolder, 'socket'), resolve));
  listening.push(socket);
  const server = startServer(prefix);
  return { prefix, socketFolder, server, env: { WINEPREFIX: prefix, TMPDIR: scratch } };
}

function startServer(prefix) {
  const child = spawnInGroup(fakeServer, ['600'], { env: { ...process.env, WINEPREFIX: prefix }, stdio: 'ignore' });
  servers.push(child);
  return child;
}

// Kills child; resolves once it has ended.
const ended = (child) => new Promise((resolve) => {
  child.once('exit', resolve);
  child.kill('SIGKILL');
});

const cases = [
  ['as when the run began', () => {},
    (run) => [`the run's Wine server (pid ${run.server.pid}) runs`,
      `Wine servers of the prefix ${run.prefix}: ${run.server.pid}`,
      'its server file: "wine-A", as when the run began',
      `its socket is in ${run.socketFolder}`]],
  ['the server file removed', (run) => rmSync(path.join(run.prefix, 'wineserver')),
    () => ['its server file: missing, "wine-A" when the run began']],
  ['the server file left empty', (run) => writeFileSync(path.join(run.prefix, 'wineserver'), ''),
    () => ['its server file: empty, "wine-A" when the run began', 'so no socket folder is named']],
  ['the server file naming another folder', (run) => writeFileSync(path.join(run.prefix, 'wineserver'), 'wine-B'),
    (run) => ['its server file: "wine-B", "wine-A" when the run began',
      new RegExp(`^no socket in .*/wine-B/${path.basename(run.socketFolder)}$`)]],
  ['the run\'s server ended', async (run) => { await ended(run.server); },
    (run) => [`the run's Wine server (pid ${run.server.pid}) has ended`, `Wine servers of the prefix ${run.prefix}: none`]],
  ['a second server for the prefix', (run) => { run.second = startServer(run.prefix); },
    (run) => [`Wine servers of the prefix ${run.prefix}: ${[run.server.pid, run.second.pid].sort((a, b) => a - b).join(', ')}`]],
];

cases.forEach(([label, change, expected], index) => {
  test(label, async () => {
    const run = await prefixOfRun(`prefix-${index}`);
    await change(run);
    const state = wineState(run.env, { prefix: run.prefix, server: run.server.pid, file: 'wine-A' });
    const parts = state.split('; ');
    for (const part of expected(run)) {
      const found = part instanceof RegExp ? parts.some((text) => part.test(text)) : parts.includes(part);
      assert.ok(found, `${part instanceof RegExp ? part : JSON.stringify(part)} in ${JSON.stringify(state)}`);
    }
  });
});

test('a prefix other than the run\'s: nothing said of the run\'s server or of its file at the start', async () => {
  const run = await prefixOfRun('other');
  const state = wineState(run.env, { prefix: path.join(scratch, 'elsewhere'), server: run.server.pid, file: 'wine-B' });
  const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  assert.match(state, new RegExp(`^${escaped(`Wine servers of the prefix ${run.prefix}: ${run.server.pid}; its server file: "wine-A"; ` +
    `its socket is in ${run.socketFolder}; its Wine processes: wineserver64 ${run.server.pid} `)}\\d+\\.\\d s; ` +
    `the starts' address space is (not )?randomized`));
});

// Debian's Wine 8 now and then ends a start at once when the address space is randomized
// (tools/wine-tests): the message says which way the starts ran, from their personality.
test('whether the starts\' address space is randomized: ADDR_NO_RANDOMIZE of their personality', async () => {
  assert.equal(randomizedLayout('00000000\n'), true);
  assert.equal(randomizedLayout('00040000\n'), false);
  assert.equal(randomizedLayout('00440000\n'), false);
  assert.equal(randomizedLayout('00400000\n'), true);
  const run = await prefixOfRun('layout');
  const state = (personality) => wineState(run.env, { prefix: run.prefix, server: run.server.pid, file: 'wine-A' }, personality);
  assert.match(state('00000000'), /; the starts' address space is randomized: one whose heap lies over Wine's shared user data \(0x7ffe0000\) ends with status 1 within milliseconds$/);
  assert.match(state('00040000'), /; the starts' address space is not randomized$/);
});

// By default the personality is this process's, which every start it makes inherits.
test('the personality read by default: this process\'s, here one run without randomization', (t) => {
  if (spawnSync('setarch', [os.machine(), '--addr-no-randomize', 'true']).status !== 0) {
    t.skip('this system refuses the personality without randomization (a container\'s filter)');
    return;
  }
  const module = new URL('../../tools/lib/wine-state.mjs', import.meta.url).href;
  const script = `import(${JSON.stringify(module)}).then((m) => console.log(m.randomizedLayout()))`;
  const fixed = spawnSync('setarch', [os.machine(), '--addr-no-randomize', process.execPath, '-e', script], { encoding: 'utf8' });
  assert.equal(fixed.stdout, 'false\n', JSON.stringify(fixed));
});

// A Windows program under Wine shows as its file name; a program of the host that has
// the prefix in its environment (the test runner, a shell) is no Wine process.
test('the Wine processes of a prefix: its server and its Windows programs, with their ages, and no others', async () => {
  const run = await prefixOfRun('processes');
  const service = path.join(scratch, 'services.exe');
  copyFileSync('/bin/sleep', service);
  const windows = spawnInGroup(service, ['600'], { env: { ...process.env, WINEPREFIX: run.prefix }, stdio: 'ignore' });
  servers.push(windows);
  const host = spawn('/bin/sleep', ['600'], { env: { ...process.env, WINEPREFIX: run.prefix }, stdio: 'ignore' });
  try {
    const rows = processesOf(run.prefix);
    assert.equal(rows.length, 2, JSON.stringify(rows));
    assert.match(rows.find((row) => row.startsWith('wineserver64 ')) ?? '', new RegExp(`^wineserver64 ${run.server.pid} \\d+\\.\\d s$`));
    assert.match(rows.find((row) => row.startsWith('services.exe ')) ?? '', new RegExp(`^services\\.exe ${windows.pid} \\d+\\.\\d s$`));
    assert.ok(!rows.some((row) => row.includes(` ${host.pid} `)), JSON.stringify(rows));
  } finally {
    await ended(host);
  }
});

test('the servers of a prefix are those named as Wine\'s server, and no others', async () => {
  const run = await prefixOfRun('named');
  const other = spawn('/bin/sleep', ['600'], { env: { ...process.env, WINEPREFIX: run.prefix }, stdio: 'ignore' });
  try {
    assert.deepEqual(serversOf(run.prefix), [run.server.pid]);
  } finally {
    await ended(other);
  }
});

// Where the system refuses the fixed layout (a container's seccomp filter refuses that
// personality), the Windows stage runs as it is, and says why its starts may fail.
test('tools/wine-tests where the layout cannot be fixed: it says so and goes on', () => {
  const bin = path.join(scratch, 'refusing-bin');
  mkdirSync(bin, { recursive: true });
  const refusing = path.join(bin, 'setarch');
  writeFileSync(refusing, '#!/bin/sh\necho "setarch: failed to set personality: Operation not permitted" >&2\nexit 1\n', { mode: 0o755 });
  const wineTests = new URL('../../tools/wine-tests', import.meta.url).pathname;
  const missing = path.join(scratch, 'no-such.exe');
  const result = spawnSync(wineTests, [missing], { encoding: 'utf8', env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } });
  if (!randomizedLayout()) {
    assert.doesNotMatch(result.stderr, /randomization/, 'a run already without randomization asks for nothing');
    return;
  }
  assert.equal(result.status, 1, JSON.stringify(result));
  assert.equal(result.stderr, 'wine-tests: address randomization cannot be turned off here; Wine starts may fail now and then\n' +
    `wine-tests: no executable at ${missing}\n`);
});

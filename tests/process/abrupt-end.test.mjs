// A test file that ends abruptly, crashed or killed, while the servers it started
// through the harness run, leaves none of them (nor anything else it started) running,
// and no scratch folder.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { ownedEnvironment } from '../../tools/lib/process-groups.mjs';
import { endAbruptly, endings, killedTestFile } from './abrupt-end.mjs';
import { exe } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = path.join(here, 'abrupt-end-fixture.mjs');
// The servers run bare where the executable runs bare, whatever the suite runs them
// under: the harness is tested, not the executable, and a memory checker killed outright
// leaves a log without its summary. Another processor's build keeps its emulator.
const { TAPEOWL_EXE_PREFIX, ...bare } = process.env;
const runsBare = spawnSync(exe, ['--help'], { stdio: 'ignore', timeout: 60_000 }).status === 0;
const env = runsBare ? bare : process.env;
const kept = runsBare ? [] : (TAPEOWL_EXE_PREFIX || '').split(' ').filter(Boolean);
const starts = [exe, realpathSync(exe)].map((file) => [...kept, file].join(' ') + ' ');

function twoServers(started) {
  const servers = started.filter(({ command }) => starts.some((start) => command.startsWith(start)));
  return servers.length === 2 ? null : `${servers.length} servers running, not 2`;
}

for (const ending of endings) {
  test(`a test file ended by ${ending.name} leaves none of its servers running, and no scratch folder`, async () => {
    const { exit, left, output } = await endAbruptly(fixture, ending, { env, startedWell: twoServers });
    assert.deepEqual(exit, ending.exit, output);
    assert.deepEqual(left, [], 'still running');
    const [, scratch] = /^scratch (.+)$/m.exec(output) ?? [];
    assert.ok(scratch, output);
    assert.equal(existsSync(scratch), false, `${scratch} is left`);
  });
}

// Processes in no group that a test file named: one that a child of its started in a
// session of its own, and a child that the file was killed too early to name (inside
// spawn(), after the fork). Each carries the tokens of the fixture and of this file, and
// of their owners, and goes with the fixture however it ends; so does its watchdog.
const unnamedFixture = path.join(here, 'abrupt-end-unnamed-fixture.mjs');
const ownersVariable = 'TAPEOWL_OWNER_TOKENS';
// A process's variable of that name (undefined where it has none), and its session.
function ownersOf(pid) {
  const entry = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').find((e) => e.startsWith(`${ownersVariable}=`));
  return entry?.slice(ownersVariable.length + 1);
}
function sessionOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[3]);
}
// This file's owners' tokens and its own, then the fixture's.
const ours = ownedEnvironment({})[ownersVariable];
function unnamedStartedWell(started) {
  const find = (start) => started.filter(({ command }) => command.startsWith(start));
  const [watchdog, ...others] = find('/bin/sh -c trap');
  if (!watchdog || others.length) return `${others.length + Boolean(watchdog)} watchdogs running, not 1`;
  if (ownersOf(watchdog.pid) !== undefined) return `the watchdog carries ${ownersVariable}`;
  for (const command of ['sleep 300', 'sleep 301', 'sleep 302']) {
    const found = find(command);
    if (found.length !== 1) return `${found.length} processes running ${command}, not 1`;
    const owners = ownersOf(found[0].pid);
    if (!new RegExp(`^${ours} [0-9a-f]{16,}$`).test(owners)) {
      return `${command} carries ${ownersVariable}=${owners}, not ${ours} and one more`;
    }
  }
  const [escaped] = find('sleep 301');
  if (sessionOf(escaped.pid) !== escaped.pid) return 'sleep 301 is in no session of its own';
  return null;
}
for (const ending of endings) {
  test(`a test file ended by ${ending.name} leaves none of its processes running, not even those in no group it named`, async () => {
    const { exit, left, output } = await endAbruptly(unnamedFixture, ending, { startedWell: unnamedStartedWell });
    assert.deepEqual(exit, ending.exit, output);
    assert.deepEqual(left, [], `still running; ${output}`);
  });
}

// The test files themselves, killed once they have made their scratch folders: those of
// this suite while their tests run; those of the Windows suite, which need Wine to run
// their tests, with none of their tests chosen, kept running by a timer.
const idle = ['--test-name-pattern=^no test has this name$', '--import',
  'data:text/javascript,setInterval(() => {}, 60_000)'];
const files = [
  ['process/launcher.test.mjs', []],
  ['process/opener.test.mjs', []],
  ['process/surroundings.test.mjs', []],
  ['windows/console.test.mjs', idle],
  ['windows/arguments.test.mjs', idle],
];
for (const [file, nodeArgs] of files) {
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    test(`${file} killed by ${signal} leaves no scratch folder`, async () => {
      const { made, exit, left, output } = await killedTestFile(path.join(here, '..', file), signal, { env, nodeArgs });
      assert.equal(exit.signal, signal, output);
      assert.match(made, /^tapeowl-/);
      assert.deepEqual(left, [], `left in its temporary folder; ${output}`);
    });
  }
}

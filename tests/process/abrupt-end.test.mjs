// A test file that ends abruptly, crashed or killed, while the servers it started
// through the harness run, leaves none of them (nor anything else it started) running,
// and no scratch folder.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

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

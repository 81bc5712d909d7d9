// A test file that ends abruptly, crashed or killed, while the servers it started
// through the harness run, leaves none of them (nor anything else it started) running.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { realpathSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { endAbruptly, endings } from './abrupt-end.mjs';
import { exe } from './harness.mjs';

const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), 'abrupt-end-fixture.mjs');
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
  test(`a test file ended by ${ending.name} leaves none of its servers running`, async () => {
    const { exit, left, output } = await endAbruptly(fixture, ending, { env, startedWell: twoServers });
    assert.deepEqual(exit, ending.exit, output);
    assert.deepEqual(left, [], 'still running');
  });
}

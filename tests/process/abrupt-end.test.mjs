// A test file that ends abruptly, crashed or killed, while the servers it started
// through the harness run, leaves none of them (nor anything else it started) running.
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { endAbruptly, endings } from './abrupt-end.mjs';
import { exe } from './harness.mjs';

const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), 'abrupt-end-fixture.mjs');
// The servers run bare here, whatever the suite runs them under: the harness is tested,
// not the executable, and a memory checker killed outright leaves a log without its
// summary.
const { TAPEOWL_EXE_PREFIX, ...env } = process.env;
const player = realpathSync(exe);

function twoServers(started) {
  const servers = started.filter(({ command }) => command.startsWith(`${exe} `) || command.startsWith(`${player} `));
  return servers.length === 2 ? null : `${servers.length} servers running, not 2`;
}

for (const ending of endings) {
  test(`a test file ended by ${ending.name} leaves none of its servers running`, async () => {
    const { exit, left, output } = await endAbruptly(fixture, ending, { env, startedWell: twoServers });
    assert.deepEqual(exit, ending.exit, output);
    assert.deepEqual(left, [], 'still running');
  });
}

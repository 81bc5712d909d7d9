// A private Wine prefix leaves nothing behind, however its test file ends: not its
// server, nor the services that run in it, nor the copy of the prefix, nor the socket
// folder that the server makes in the temporary folder and never removes itself.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { endAbruptly, endings } from '../process/abrupt-end.mjs';
import { processesOf } from './private-prefix.mjs';

const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), 'private-prefix-fixture.mjs');

// Polls for up to 10 s: the watchdog acts once the fixture's end has closed its pipe.
async function settled(check) {
  let left = check();
  for (const until = Date.now() + 10_000; left.length && Date.now() < until;) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    left = check();
  }
  return left;
}

for (const ending of endings) {
  test(`a test file ended by ${ending.name} leaves nothing of its private prefix`, async () => {
    const { exit, output } = await endAbruptly(fixture, ending);
    assert.deepEqual(exit, ending.exit, output);
    const made = JSON.parse(/^made (.*)$/m.exec(output)?.[1] ?? 'null');
    assert.ok(made, output);
    // The server made its socket folder, where this test looks for it.
    assert.equal(made.sockets.length, 1, output);
    assert.deepEqual(await settled(() => processesOf(made.folder)), [], 'still running in the prefix');
    assert.deepEqual(await settled(() => [made.scratch, ...made.sockets].filter((file) => existsSync(file))), [],
      'left behind');
  });
}

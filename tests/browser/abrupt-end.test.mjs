// A browser test file that ends abruptly, crashed or killed, while its executable and
// Chromium run, leaves neither of them (nor anything else it started) running.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { endAbruptly, endings } from '../process/abrupt-end.mjs';
import { chromiumPath, executablePath } from './support.mjs';

const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), 'abrupt-end-fixture.mjs');

function playerAndBrowser(started) {
  const player = started.filter(({ command }) => command.startsWith(`${executablePath()} `));
  const browser = started.filter(({ command }) => /chromium/.test(command));
  return player.length === 1 && browser.length > 0
    ? null : `${player.length} executables and ${browser.length} Chromium processes running`;
}

for (const ending of endings) {
  test(`a browser test file ended by ${ending.name} leaves neither the executable nor Chromium running`, async () => {
    const { exit, left, output } = await endAbruptly(fixture, ending, { startedWell: playerAndBrowser });
    assert.deepEqual(exit, ending.exit, output);
    assert.deepEqual(left, [], 'still running');
  });
}

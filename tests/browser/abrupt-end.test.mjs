// A browser test file that ends abruptly, crashed or killed, while its executable and
// browser (the engine of this run) run, leaves neither of them (nor anything else it
// started) running, and nothing in the temporary folder.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { endAbruptly, endings } from '../process/abrupt-end.mjs';
import { crashHelpers } from './engine-firefox.mjs';
import { BROWSER_PROCESS, ENGINE, executablePath, FIXTURE_DIR, inEngineRun, SHARED_TMP } from './support.mjs';

const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), 'abrupt-end-fixture.mjs');

// Firefox's crash helpers leave the tree of the processes that started them.
function outsideTheTree(started) {
  return started.filter(({ command }) => / --headless /.test(command) && BROWSER_PROCESS.test(command))
    .flatMap(({ pid }) => crashHelpers(pid).map((helper) => helper.pid));
}

function playerAndBrowser(started) {
  const player = started.filter(({ command }) => command.startsWith(`${executablePath()} `));
  const browser = started.filter(({ command }) => BROWSER_PROCESS.test(command));
  return player.length === 1 && browser.length > 0
    ? null : `${player.length} executables and ${browser.length} ${ENGINE} processes running`;
}

for (const ending of endings) {
  test(`a browser test file ended by ${ending.name} leaves neither the executable nor ${ENGINE} running, nor a temporary file`, inEngineRun(async () => {
    // The fixture's temporary folder, which must be empty again once it has ended (the
    // clip it plays stays where it is kept between runs).
    const scratch = mkdtempSync(path.join(SHARED_TMP, 'abrupt-end-'));
    try {
      const env = { ...process.env, TMPDIR: scratch, TAPEOWL_FIXTURE_DIR: FIXTURE_DIR, TAPEOWL_BROWSER: ENGINE };
      const { exit, left, output } = await endAbruptly(fixture, ending, { env, startedWell: playerAndBrowser, alsoStarted: outsideTheTree });
      assert.deepEqual(exit, ending.exit, output);
      assert.deepEqual(left, [], 'still running');
      // The fixture's own folder is removed with its process groups, by its exit hook
      // or, once it is killed, by its watchdog, within moments.
      let files = readdirSync(scratch);
      for (const until = Date.now() + 10_000; files.length && Date.now() < until;) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        files = readdirSync(scratch);
      }
      assert.deepEqual(files, [], 'left in the temporary folder');
    } finally {
      rmSync(scratch, { recursive: true, force: true });
    }
  }));
}

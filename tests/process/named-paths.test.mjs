// A path whose name is taken from another's inode (tools/lib/process-groups.mjs, ownPath's
// namedAfter) goes with its test file while that other stands, however the file ends,
// though it was named after that other; once that other has gone, the system may have
// given its inode to another file, whose path of that name is left alone.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import { endAbruptly, endings } from './abrupt-end.mjs';

const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), 'named-paths-fixture.mjs');
// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-named-paths-');

for (const ending of endings) {
  for (const gone of [false, true]) {
    const what = gone ? 'leaves a path named after a folder that has gone'
      : 'removes a path named after a folder that stands, and the folder';
    test(`a test file ended by ${ending.name} ${what}`, async () => {
      const folder = mkdtempSync(path.join(scratch, 'case-'));
      const env = { ...process.env, TAPEOWL_NAMED_IN: folder, ...(gone ? { TAPEOWL_HOLDER_GONE: '1' } : {}) };
      const { exit, left, output } = await endAbruptly(fixture, ending, { env });
      assert.deepEqual(exit, ending.exit, output);
      // Its watchdog among them: what it removes is removed by then.
      assert.deepEqual(left, [], 'still running');
      assert.deepEqual(readdirSync(folder), gone ? ['named'] : [], output);
    });
  }
}

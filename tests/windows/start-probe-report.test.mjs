// What the start probe's report (tests/windows/start_probe.cpp) is taken to say of a
// start, for the message of a test whose start ended otherwise than it expected: made
// here from reports as the probe writes them, with no Wine involved.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import { describeReport } from './start-probe.mjs';

const scratch = ownedTemporaryFolder('tapeowl-probe-report-');

const cases = [
  ['no report: the probe never ran', null, /^the probe wrote no report: its own code never ran/],
  ['the probe ran and CreateProcessW failed', '0 ms: probe runs\n3 ms: CreateProcessW failed: 2\n',
    /^the probe ran, its child was never created; the probe's report: 0 ms: probe runs; 3 ms: CreateProcessW failed: 2$/],
  ['the child created, its end never reported', '1 ms: probe runs\n31 ms: child 360 created\n',
    /^the probe ended before its child did \(as when the Wine server shuts down: .*\); the probe's report: 1 ms: probe runs; 31 ms: child 360 created$/],
  ['the child ended by itself', '1 ms: probe runs\n19 ms: child 356 created\n195 ms: child 356 ended: wait 0, status 1, lived 175 ms\n',
    /^CreateProcessW answered and the child ended by itself; the probe's report: .*; 195 ms: child 356 ended: wait 0, status 1, lived 175 ms$/],
  ['the child still ran at the end of the wait', '1 ms: probe runs\n16 ms: child 360 created\n30021 ms: child 360 ended: wait 258, status 124, lived 30001 ms\n',
    /^the child still ran at the end of the wait, or the wait failed; /],
];

cases.forEach(([label, text, expected], index) => {
  test(label, () => {
    const file = path.join(scratch, `report-${index}`);
    if (text !== null) writeFileSync(file, text);
    assert.match(describeReport(file), expected);
  });
});

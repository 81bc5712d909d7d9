// What the Windows executable gives up once it serves: the mitigation policies it sets on
// itself and the job that refuses it child processes, read back from outside by the
// mitigation probe (tests/windows/mitigation_probe.cpp), built beside the executable.
// The probe sets the same policies on itself as well: a policy that the system does not
// answer for the probe (Wine stubs GetProcessMitigationPolicy) cannot be checked for
// the player either, and the test says which those are. What the restriction asks of
// the system is seen all the same: the probe records its own calls, as the player makes
// them, at its import table, whatever the system then does with them.
//
// Run by tools/wine-tests (TAPEOWL_EXE = the .exe, TAPEOWL_EXE_PREFIX = wine).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { exe, run } from '../process/harness.mjs';
import { bannerMarks } from '../process/printed-texts.mjs';
import { windowsPath } from './start-probe.mjs';

const probe = path.join(path.dirname(exe), 'mitigation-probe.exe');
const policies = ['dynamic-code', 'extension-points', 'strict-handles', 'image-load'];

// Each call in order, with its arguments: the policy's Flags (bits in the order of the
// structure's fields) and that its size is its structure's; the job's limit flags
// (JOB_OBJECT_LIMIT_ACTIVE_PROCESS) and active process limit; the process put into that
// job, which stays open (a close of it would be a line of its own).
const asked = [
  'policy dynamic-code 0x1 whole', // ProhibitDynamicCode
  'policy extension-points 0x1 whole', // DisableExtensionPoints
  'policy strict-handles 0x3 whole', // RaiseExceptionOnInvalidHandleReference, HandleExceptionsPermanentlyEnabled
  'policy image-load 0x3 whole', // NoRemoteImages, NoLowMandatoryLabelImages
  'job-limits extended 0x8 1',
  'job-assign that-job this-process',
];

test('the restriction asks for each policy, the job\'s one process, and that job for this process', () => {
  assert.ok(existsSync(probe), `no mitigation probe beside the executable (${probe})`);
  const result = run([windowsPath(exe), bannerMarks.beforePort, bannerMarks.lastLine], { executable: probe });
  assert.equal(result.status, 0, `probe status ${result.status}: ${result.stdout} ${result.stderr}`);
  const calls = result.stdout.split(/\r?\n/).filter((line) => line.startsWith('asked ')).map((line) => line.slice(6));
  assert.deepEqual(calls, asked);
});

test('once serving, the player holds every policy the system answers for, and a job of its own', (t) => {
  assert.ok(existsSync(probe), `no mitigation probe beside the executable (${probe})`);
  const result = run([windowsPath(exe), bannerMarks.beforePort, bannerMarks.lastLine], { executable: probe });
  assert.equal(result.status, 0, `probe status ${result.status}: ${result.stdout} ${result.stderr}`);
  const lines = Object.fromEntries(result.stdout.trim().split(/\r?\n/).filter((line) => !line.startsWith('asked ')).map((line) => {
    const [name, ...values] = line.split(' ');
    return [name, values];
  }));
  assert.ok(Number(lines.served?.[0]) > 0, `the player served: ${result.stdout}`);
  assert.deepEqual(Object.keys(lines).sort(), ['served', 'job', ...policies].sort());
  const unanswered = [];
  for (const name of policies) {
    const [player, self] = lines[name];
    if (self === '1') {
      assert.equal(player, '1', `${name}: set on the probe, not on the player`);
    } else {
      unanswered.push(name);
    }
  }
  // The probe started outside any job, so a job around the player is the player's own.
  const [playerInJob, probeInJob] = lines.job;
  if (probeInJob === '0') {
    assert.equal(playerInJob, '1', 'the player is in a job');
  } else {
    unanswered.push('job');
  }
  if (unanswered.length) t.diagnostic(`not answered by this system, so not checked: ${unanswered.join(', ')}`);
});

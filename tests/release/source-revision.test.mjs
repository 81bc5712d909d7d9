// The revision that the Windows version details name (SourceRevision), as
// cmake/source-revision.cmake finds it at build time: in a checkout of a throw-away git
// repository, clean and modified, in folders without git of their own, and as given.
//
// Run by tools/test with the release tests.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import { root, runCommand } from './project.mjs';

// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-revision-');
const script = path.join(root, 'cmake', 'source-revision.cmake');
const header = path.join(scratch, 'source_revision.h');

function git(folder, ...args) {
  const result = runCommand('git', ['-C', folder, '-c', 'user.name=Test', '-c', 'user.email=test@invalid', ...args]);
  assert.equal(result.status, 0, `git ${args.join(' ')}: ${result.output}`);
  return result.output.trim();
}

// Runs the script for folder: { status, output, revision } with the revision the header
// defines.
function revisionOf(folder, revision) {
  rmSync(header, { force: true });
  const given = revision === undefined ? [] : [`-DREVISION=${revision}`];
  const result = runCommand('cmake', [`-DSOURCE_DIR=${folder}`, `-DOUTPUT=${header}`, ...given, '-P', script]);
  if (result.status !== 0) return { ...result, revision: null };
  const found = /^#define TAPEOWL_SOURCE_REVISION "([^"]*)"$/m.exec(readFileSync(header, 'utf8'));
  assert.ok(found, readFileSync(header, 'utf8'));
  return { ...result, revision: found[1] };
}

describe('the revision a build names', () => {
  const checkout = path.join(scratch, 'checkout');
  mkdirSync(path.join(checkout, 'inner'), { recursive: true });
  git(checkout, 'init', '-q');
  writeFileSync(path.join(checkout, 'tracked.txt'), 'one\n');
  writeFileSync(path.join(checkout, 'inner', 'file.txt'), 'inner\n');
  git(checkout, 'add', '.');
  git(checkout, 'commit', '-q', '-m', 'first');
  const commit = git(checkout, 'rev-parse', 'HEAD');
  const plain = path.join(scratch, 'plain');
  mkdirSync(plain);

  // Each row: what, the folder, what is done first, the revision given, the revision named.
  const cases = [
    ['a clean checkout: its commit', checkout, () => {}, undefined, commit],
    ['an untracked file changes nothing', checkout, () => writeFileSync(path.join(checkout, 'new.txt'), 'new\n'), undefined, commit],
    ['a tracked file changed: the commit, modified', checkout, () => writeFileSync(path.join(checkout, 'tracked.txt'), 'two\n'),
      undefined, `${commit}-modified`],
    ['a change staged but not committed: modified too', checkout, () => git(checkout, 'add', 'tracked.txt'), undefined, `${commit}-modified`],
    ['committed again: the new commit', checkout, () => git(checkout, 'commit', '-q', '-m', 'second'), undefined, () => git(checkout, 'rev-parse', 'HEAD')],
    ['a folder without git: unknown', plain, () => {}, undefined, 'unknown'],
    ['a folder inside another checkout is not that checkout: unknown', path.join(checkout, 'inner'), () => {}, undefined, 'unknown'],
    ['a revision given wins over the checkout', checkout, () => {}, 'v1.0.0-from-archive', 'v1.0.0-from-archive'],
    ['a revision given where there is no git', plain, () => {}, commit, commit],
  ];
  for (const [what, folder, prepare, given, expected] of cases) {
    test(what, () => {
      prepare();
      const result = revisionOf(folder, given);
      assert.equal(result.status, 0, result.output);
      assert.equal(result.revision, typeof expected === 'function' ? expected() : expected);
    });
  }

  test('a revision that a resource string cannot hold stops the build, naming it', () => {
    for (const bad of ['a"b', 'a\\b', 'two words']) {
      const result = revisionOf(plain, bad);
      assert.notEqual(result.status, 0, bad);
      assert.ok(result.output.includes(`'${bad}' is not a revision`), result.output);
    }
  });

  test('the header is written only when the revision changes', () => {
    revisionOf(plain);
    const before = statSync(header, { bigint: true });
    const again = runCommand('cmake', [`-DSOURCE_DIR=${plain}`, `-DOUTPUT=${header}`, '-P', script]);
    assert.equal(again.status, 0, again.output);
    assert.equal(statSync(header, { bigint: true }).mtimeNs, before.mtimeNs);
    const other = runCommand('cmake', [`-DSOURCE_DIR=${checkout}`, `-DOUTPUT=${header}`, '-P', script]);
    assert.equal(other.status, 0, other.output);
    assert.match(readFileSync(header, 'utf8'), /"[0-9a-f]{40}"/);
  });
});

// Tests for the mutation tool's own tests to name and run one at a time (mutate.test.mjs).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

describe('outer (1+1)', () => {
  test('first', () => {});
  describe('inner', () => {
    test('deep', () => {});
  });
  test('second', () => {});
  test('skipped', { skip: true }, () => {});
});
// Waits a minute when asked to, for a run to be ended from outside.
test('top with [brackets]', async () => {
  if (process.env.MUTATE_FIXTURE_WAIT) await new Promise((resolve) => setTimeout(resolve, 60_000));
});
test('parent', async (t) => {
  await t.test('child', () => {
    assert.equal(process.env.MUTATE_FIXTURE_FAIL, undefined);
  });
});

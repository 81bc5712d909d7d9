// The bounded waits of tools/lib/bounded-wait.mjs: a wait that runs out names itself, its
// bound, how long it waited and the output so far; one that ends in time gives what it
// waited for.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { pollUntil, spawnSyncWithin, WaitExpired, within } from '../../tools/lib/bounded-wait.mjs';

// The message of a wait named what that ran out after boundMs, with output as given.
const expired = (what, boundMs, output) => new RegExp(
  `^${what}: not within ${boundMs} ms \\(gave up after (\\d+) ms\\)${output}$`, 's');

async function failureOf(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error('the wait did not fail');
}

describe('a wait that runs out', () => {
  const cases = [
    ['polling, with named output', 'the banner', 200,
      () => pollUntil('the banner', 200, () => null, { output: () => ({ stdout: 'Bluefern', stderr: '' }) }),
      '; output so far:\\n  stdout: "Bluefern"\\n  stderr: \\(nothing\\)'],
    ['polling, with what the last check saw', 'the record', 150,
      () => pollUntil('the record', 150, () => false, { detail: () => 'no file' }), '; no file'],
    ['on a promise, with a text as output', 'the close', 150,
      () => within('the close', 150, new Promise(() => {}), { output: () => 'bind/listen: x' }),
      '; output so far: "bind/listen: x"'],
  ];
  for (const [label, what, boundMs, wait, output] of cases) {
    test(`${label}: names the wait, its bound and how long it waited`, async () => {
      const error = await failureOf(wait());
      assert.ok(error instanceof WaitExpired, error.message);
      const match = expired(what, boundMs, output).exec(error.message);
      assert.ok(match, error.message);
      assert.ok(Number(match[1]) >= boundMs, `waited ${match[1]} ms`);
      assert.deepEqual({ what: error.what, boundMs: error.boundMs }, { what, boundMs });
    });
  }

  // The event loop may fire a timer before its time by the clock; a wait still lasts its
  // bound, whatever its timer does (here one that fires 5 ms early).
  test('a timer that fires early ends no wait before its bound', async () => {
    const realSetTimeout = globalThis.setTimeout;
    globalThis.setTimeout = (callback, ms, ...rest) => realSetTimeout(callback, Math.max(0, ms - 5), ...rest);
    let error;
    try {
      error = await failureOf(within('the early timer', 60, new Promise(() => {})));
    } finally {
      globalThis.setTimeout = realSetTimeout;
    }
    assert.ok(error.waitedMs >= 60, `waited ${error.waitedMs} ms`);
  });

  test('on a promise: onExpiry runs, so that what was waited on can be ended', async () => {
    let ended = false;
    await failureOf(within('the end', 50, new Promise(() => {}), { onExpiry: () => { ended = true; } }));
    assert.equal(ended, true);
  });

  test('a program run to its end: what it wrote before it was stopped', () => {
    assert.throws(() => spawnSyncWithin('the sleeper', 500, '/bin/sh', ['-c', 'echo started; echo oops >&2; exec sleep 10']),
      (error) => expired('the sleeper', 500, '; output so far:\\n  stdout: "started\\\\n"\\n  stderr: "oops\\\\n"')
        .test(error.message));
  });

  test('a long output shows its end', async () => {
    const error = await failureOf(within('the screen', 10, new Promise(() => {}), { output: () => `${'a'.repeat(5000)}END` }));
    assert.match(error.message, /\(1003 characters before\) "a+END"$/);
  });
});

describe('a wait that ends in time', () => {
  test('polling gives the first value that is not undefined, null or false, even 0', async () => {
    const values = [undefined, null, false, 0];
    assert.equal(await pollUntil('a value', 1000, () => values.shift(), { intervalMs: 1 }), 0);
  });

  test('on a promise, its value or its own failure', async () => {
    assert.equal(await within('a value', 1000, Promise.resolve(7)), 7);
    const error = await failureOf(within('a value', 1000, Promise.reject(new Error('refused'))));
    assert.equal(error.message, 'refused');
  });

  test('a program that ends in time: its result as spawnSync gives it', () => {
    const result = spawnSyncWithin('echo', 10_000, '/bin/sh', ['-c', 'echo hi; exit 3'], { encoding: 'utf8' });
    assert.deepEqual({ status: result.status, stdout: result.stdout }, { status: 3, stdout: 'hi\n' });
  });
});

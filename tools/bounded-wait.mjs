// Bounded waits for tests and tools. A wait that runs out says which wait it was, its
// bound, how long it actually waited and what the program it waited on had written so
// far, so that a failure on a busy machine (a wait that was merely slow) can be told
// apart from a fault (a program that printed an error, or nothing).
//
//   pollUntil(what, boundMs, check, options)   polls check() until it yields a value
//   within(what, boundMs, promise, options)    waits for a promise
//   spawnSyncWithin(what, boundMs, file, args, options)   runs a program to its end
//
// options.output, where given, is a function that returns what the program wrote so
// far: a text, or an object of named texts ({ stdout, stderr }).
import { spawnSync } from 'node:child_process';

// The error of a wait that ran out; what, boundMs and waitedMs as the message says.
export class WaitExpired extends Error {
  constructor(what, boundMs, waitedMs, output, detail = '') {
    super(`${what}: not within ${boundMs} ms (gave up after ${waitedMs} ms)` +
      `${detail ? `; ${detail}` : ''}${describeOutput(output)}`);
    this.name = 'WaitExpired';
    Object.assign(this, { what, boundMs, waitedMs });
  }
}

// The last part of a long text is the one that tells what happened last.
const tailLength = 4000;
const shown = (text) => {
  const value = String(text ?? '');
  if (!value) return '(nothing)';
  return value.length > tailLength
    ? `(${value.length - tailLength} characters before) ${JSON.stringify(value.slice(-tailLength))}`
    : JSON.stringify(value);
};

// "; output so far: ..." for a text, or one line per named text; nothing without output.
export function describeOutput(output) {
  if (!output) return '';
  const value = typeof output === 'function' ? output() : output;
  if (value === undefined) return '';
  if (typeof value === 'object' && !Buffer.isBuffer(value)) {
    return `; output so far:${Object.entries(value).map(([name, text]) => `\n  ${name}: ${shown(text)}`).join('')}`;
  }
  return `; output so far: ${shown(value)}`;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves with the first value of check() (which may be async) that is neither
// undefined, null nor false, asking every intervalMs; rejects with WaitExpired once
// boundMs have passed. detail(), where given, adds what the last check saw.
export async function pollUntil(what, boundMs, check, { intervalMs = 50, output, detail } = {}) {
  const started = Date.now();
  for (;;) {
    const value = await check();
    if (value !== undefined && value !== null && value !== false) return value;
    const waited = Date.now() - started;
    if (waited >= boundMs) throw new WaitExpired(what, boundMs, waited, output, detail?.());
    await sleep(Math.min(intervalMs, boundMs - waited));
  }
}

// Resolves or rejects as promise does, or rejects with WaitExpired after boundMs; then
// onExpiry() runs first (to end what was waited on, say).
export function within(what, boundMs, promise, { output, onExpiry, detail } = {}) {
  const started = Date.now();
  let timer;
  const expiry = new Promise((_, reject) => {
    // A timer counts from the event loop's time, which it took at the start of the
    // loop's turn, before this call: it may fire early by this clock, and is set again
    // for what is left of the bound.
    const arm = (ms) => {
      timer = setTimeout(() => {
        const waited = Date.now() - started;
        if (waited < boundMs) return arm(boundMs - waited);
        onExpiry?.();
        return reject(new WaitExpired(what, boundMs, waited, output, detail?.()));
      }, ms);
    };
    arm(boundMs);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// spawnSync with boundMs as its timeout: the same result, or WaitExpired with what the
// program wrote before it was killed (when its streams were pipes).
export function spawnSyncWithin(what, boundMs, file, args, options = {}) {
  const started = Date.now();
  const result = spawnSync(file, args, { ...options, timeout: boundMs });
  if (result.error?.code === 'ETIMEDOUT') {
    throw new WaitExpired(what, boundMs, Date.now() - started,
      { stdout: result.stdout ?? '', stderr: result.stderr ?? '' });
  }
  return result;
}

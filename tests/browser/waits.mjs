// The bounded waits of the browser tests, and the engine that every failure names.
//
// A wait that runs out fails as every bounded wait of the harnesses does
// (tools/lib/bounded-wait.mjs): which wait it was, its bound, how long it ran, and what the
// executable (the page's server) has written so far, so that a wait that was merely slow
// on a busy machine can be told from a fault.
import { WaitExpired } from '../../tools/lib/bounded-wait.mjs';

// The engine that runs this test file (TAPEOWL_BROWSER): chromium unless named.
export const ENGINES = ['chromium', 'firefox'];
export const ENGINE = process.env.TAPEOWL_BROWSER || 'chromium';
if (!ENGINES.includes(ENGINE)) throw new Error(`TAPEOWL_BROWSER=${ENGINE}: no such engine (${ENGINES.join(' or ')})`);

// An error's message, led by the engine that ran the test (once).
export function inEngine(err) {
  const tag = `[${ENGINE}] `;
  if (err && typeof err.message === 'string' && !err.message.startsWith(tag)) {
    // The stack's first line is written when it is first read: read before the change.
    const { message, stack } = err;
    err.message = tag + message;
    if (typeof stack === 'string') err.stack = stack.replace(message, err.message);
  }
  return err;
}

// fn, whose failure names the engine: for a test that opens no page through withPage.
export function inEngineRun(fn) {
  return async (...args) => {
    try {
      return await fn(...args);
    } catch (err) {
      throw inEngine(err);
    }
  };
}

// The output of the executable that a wait names unless it is given another's.
let defaultOutput = () => undefined;
export function lastOutput(output) {
  defaultOutput = output;
}

// A bounded wait's failure: which wait, its bound, how long it ran, and the executable's
// output so far.
export function waitFailed(what, bound, started, output = defaultOutput, cause = null) {
  return inEngine(new WaitExpired(`wait for ${what}`, bound, Date.now() - started, output, cause ? cause.message : ''));
}

// The page's waits (waitForFunction, and the loads of goto and reload) fail with the
// message of waitFailed: a page function names itself by its source.
const DEFAULT_WAIT = 30000;
export function withNamedWaits(page, output) {
  const named = (fn) => (typeof fn === 'function' ? fn.toString() : String(fn)).replace(/\s+/g, ' ').slice(0, 160);
  return new Proxy(page, {
    get(target, prop) {
      if (prop === 'waitForFunction') {
        return async (fn, arg, opts = {}) => {
          const bound = opts.timeout ?? DEFAULT_WAIT;
          const started = Date.now();
          try {
            return await target.waitForFunction(fn, arg, { ...opts, timeout: bound });
          } catch (err) {
            throw waitFailed(opts.what || `the page function ${named(fn)}`, bound, started, output, err);
          }
        };
      }
      if (prop === 'goto' || prop === 'reload') {
        return async (...args) => {
          const opts = (prop === 'goto' ? args[1] : args[0]) || {};
          const bound = opts.timeout ?? DEFAULT_WAIT;
          const started = Date.now();
          try {
            return await target[prop](...args);
          } catch (err) {
            throw waitFailed(`the page's ${prop} (${opts.waitUntil || 'load'})`, bound, started, output, err);
          }
        };
      }
      const value = Reflect.get(target, prop, target);
      return typeof value === 'function' ? value.bind(target) : value;
    },
  });
}

// Waits until the stage's video (the page's global v, in the page or not) has played
// `seconds` of its media, counted from the call: the forward steps of its position while
// it plays, so that neither the clip's loop back to its start nor a position near its end
// can make the wait endless. A step of a second or more is a seek, not playback.
let playWaits = 0;
export async function waitPlaying(page, seconds = 0.3, { timeout = 15000 } = {}) {
  const key = `__tapeowlPlayed${++playWaits}`;
  await page.waitForFunction(({ key, seconds }) => {
    const s = (window[key] ??= { played: 0, last: v.currentTime });
    const t = v.currentTime;
    if (!v.paused && !v.seeking && v.readyState >= 3 && t > s.last && t - s.last < 1) s.played += t - s.last;
    s.last = t;
    return s.played >= seconds;
  }, { key, seconds }, { timeout, what: `${seconds} s of playback of the stage's video` });
}

// Polls a condition on the test's side (e.g. on recorded requests) for up to 10 s.
export async function until(cond, what, timeout = 10000) {
  const started = Date.now();
  while (!cond()) {
    if (Date.now() - started > timeout) throw waitFailed(`the test's condition: ${what}`, timeout, started);
    await new Promise((r) => setTimeout(r, 50));
  }
}

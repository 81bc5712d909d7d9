// Shared set-up of the browser tests: the built executable as the page's server, a
// headless browser, a local stand-in for the demo clip and for YouTube, and a guard that
// fails a test on any other outside request.
//
// One set of tests, two engines: TAPEOWL_BROWSER names the one that runs them, chromium
// (the default: Debian's Chromium driven by playwright-core, engine-chromium.mjs) or
// firefox (Debian's Firefox ESR over WebDriver BiDi, engine-firefox.mjs). Either way a
// test sees a page with playwright-core's Page methods, and every failure that passes
// through this module names the engine.
//
// The executable leads a process group that ends with the test file, however that ends
// (tools/lib/process-groups.mjs), and so does the browser. Whatever the test file, the browser
// and its driver put into the temporary folder (the browser's profile, its shared memory
// files, the driver's artifacts) goes into a folder of the test file's own, removed once
// those groups have ended: a test file that crashes or is killed leaves none of it behind.
import { existsSync, mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { before, after } from 'node:test';

import { ownPath, spawnInGroup } from '../../tools/lib/process-groups.mjs';
import { describeOutput } from '../../tools/lib/bounded-wait.mjs';
import { readBanner } from '../process/printed-texts.mjs';
import { localClip, mediaAnswer } from './fixtures.mjs';
import { ENGINE, inEngine, lastOutput, waitFailed, withNamedWaits } from './waits.mjs';

export { FIXTURE_DIR, localClip } from './fixtures.mjs';
export { ENGINE, ENGINES, inEngine, inEngineRun, until, waitFailed, waitPlaying } from './waits.mjs';

// The system's temporary folder, where the clip is kept between runs, and the test
// file's own below it, which every later temporary file of this process and its
// children goes into. Its name is short: Chromium's socket lies two levels below it,
// and a socket's path may hold no more than 107 bytes.
export const SHARED_TMP = tmpdir();
const OWN_TMP = mkdtempSync(join(SHARED_TMP, 'tapeowl-browser-'));
ownPath(OWN_TMP);
process.env.TMPDIR = OWN_TMP;

const engine = await import(`./engine-${ENGINE}.mjs`);
export const { browserPath, processName: BROWSER_PROCESS } = engine;

export const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const PAGE_FILE = join(REPO_ROOT, 'assets', 'index.html');

export const VIDEO_HOST = 'test-videos.co.uk';
export const DEMO_CLIP = `https://${VIDEO_HOST}/vids/bigbuckbunny/mp4/h264/720/Big_Buck_Bunny_720_10s_5MB.mp4`;
export const SINTEL_CLIP = `https://${VIDEO_HOST}/vids/sintel/mp4/h264/720/Sintel_720_10s_5MB.mp4`;
export const EMBED_HOST = 'www.youtube-nocookie.com';
const YOUTUBE_HOSTS = new Set([EMBED_HOST, 'youtube-nocookie.com', 'www.youtube.com', 'youtube.com', 'm.youtube.com', 'youtu.be']);
const YOUTUBE_STUB = '<!doctype html><title>embed stub</title><p>embedded player stand-in</p>';

// Every theme, from the catalogue that the program and the page are built from.
export { THEMES, THEME_NAMES } from '../../tools/lib/theme-catalogue.mjs';

export function executablePath() {
  return process.env.TAPEOWL_EXE ? resolve(process.env.TAPEOWL_EXE) : join(REPO_ROOT, 'build', 'tapeowl-bluefern22');
}

// Whether a socket listens on 127.0.0.1:port (read from /proc/net/tcp), or null where
// that cannot be read.
function listensOn(port) {
  try {
    const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
    return readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
      .some((line) => { const [, address, , state] = line.trim().split(/\s+/); return address === local && state === '0A'; });
  } catch {
    return null;
  }
}

// Starts the executable on a port of the system's choosing and reads the player's
// address from its banner. Its output is kept for the failure messages of every later
// wait (output()), with what has become of the executable since its banner (still
// running or not, how it ended and when, whether its port is still listening), so that
// a page that could not reach the player says why; the last one started is the one those
// name by default.
export async function startPlayer(extraArgs = []) {
  const exe = executablePath();
  if (!existsSync(exe)) {
    throw new Error(`executable not found at ${exe}: build it (cmake -S . -B build && cmake --build build) or set TAPEOWL_EXE`);
  }
  const started = Date.now();
  const child = spawnInGroup(exe, ['--no-open', '--port', '0', ...extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  let bannerAt = null, ended = null;
  child.once('exit', (code, signal) => { ended = { how: signal ?? `status ${code}`, at: Date.now() }; });
  const since = () => {
    const port = readBanner(out)?.port;
    const listening = port ? listensOn(port) : null;
    const portState = listening === null ? '' : `; 127.0.0.1:${port} ${listening ? 'is' : 'is not'} listening`;
    let state;
    try {
      const stat = readFileSync(`/proc/${child.pid}/stat`, 'utf8');
      state = stat.slice(stat.lastIndexOf(')') + 2)[0];
    } catch {
      state = null;
    }
    const now = ended ? `ended (${ended.how}), seen ${ended.at - bannerAt} ms after its banner`
      : state === null || state === 'Z' ? `has ended (its status not yet read), within ${Date.now() - bannerAt} ms of its banner`
        : `runs (process ${child.pid}), ${Date.now() - bannerAt} ms after its banner`;
    return now + portState;
  };
  const output = () => (bannerAt === null ? { stdout: out, stderr: err } : { stdout: out, stderr: err, 'the executable': since() });
  child.stderr.on('data', (d) => { err += d; });
  child.stdout.on('data', (d) => { out += d; });
  const banner = await new Promise((resolveBanner, reject) => {
    const timer = setTimeout(() => reject(waitFailed("the executable's banner", 10000, started, output)), 10000);
    child.stdout.on('data', () => {
      const found = readBanner(out);
      if (found) { clearTimeout(timer); resolveBanner(found); }
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the executable exited (${code ?? signal}) before its banner, ${Date.now() - started} ms after its start` +
        describeOutput(output)));
    });
  });
  bannerAt = Date.now();
  if (banner.port === 0) {
    child.kill();
    throw new Error(`the banner names port 0: ${JSON.stringify(banner.text)}`);
  }
  const player = {
    url: banner.address,
    port: banner.port,
    origin: new URL(banner.address).origin,
    output,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await gone;
    },
  };
  lastOutput(output);
  return player;
}

// The browser of this run's engine, the leader of a process group that ends with the
// test file, so that a test file killed outright takes the browser with it at once and no
// browser writes into the temporary folder after that folder is removed.
export async function launchBrowser() {
  try {
    return await engine.launch();
  } catch (err) {
    throw inEngine(err);
  }
}

// How many pages a group of cases keeps open at once: at most `most`, and with the other
// test files' pages, no more than the processors this run may use, since every page
// decodes and draws the clip. Node's runner runs the browser test files at once, one
// fewer than the processors (its default), each in a browser of its own.
const BROWSER_FILES = readdirSync(dirname(fileURLToPath(import.meta.url)))
  .filter((name) => name.endsWith('.test.mjs') && name !== 'page-file.test.mjs').length;
export function pagesAtOnce(most) {
  const processors = availableParallelism();
  const filesAtOnce = Math.max(1, Math.min(BROWSER_FILES, processors - 1));
  return Math.max(1, Math.min(most, Math.floor(processors / filesAtOnce)));
}

let clipBytes;

// Opens the player page in a fresh browser context (no shared storage between tests).
//   query      the part of the address after "/", e.g. "?theme=nord"
//   viewport   CSS pixel size, 1440 x 900 unless given
//   media      extra outside addresses (without fragment) answered with the local clip
//   holdClip   a promise; the demo clip is answered only once it settles
//   allowErrors  patterns of page errors that a test expects
//   init       a script that runs in the page before any of its own
// The returned handle's check() fails on any outside request that was not routed and
// on any script error or console error that the test did not allow.
export async function openPlayer(browser, player, opts = {}) {
  clipBytes ??= readFileSync(localClip());
  const media = new Set([DEMO_CLIP, ...(opts.media || [])]);
  const outside = new Set();
  const requests = [];
  const responses = [];
  const errors = [];
  const allowed = (url) => {
    if (/^(blob|data|about):/.test(url)) return true;
    const u = new URL(url);
    const bare = u.origin + u.pathname + u.search;
    return u.origin === player.origin || media.has(bare) || YOUTUBE_HOSTS.has(u.hostname);
  };
  // Every request that the browser reports, whether or not it was routed, as it goes
  // out: without its fragment, which Firefox reports and Chromium does not. A data:
  // address goes nowhere (Firefox reports one of its own, a font); it is no request.
  const onRequest = (url) => {
    if (url.startsWith('data:')) return;
    const sent = url.replace(/#.*$/, '');
    requests.push(sent);
    if (!allowed(sent)) outside.add(sent);
  };
  // What every routed request meets: the responder, the clip, the YouTube stand-in, or a
  // refusal that the guard counts.
  const answer = async (url, headers) => {
    if (/^(blob|data|about):/.test(url)) return { continue: true };
    const u = new URL(url);
    const bare = u.origin + u.pathname + u.search;
    if (u.origin === player.origin) return { continue: true };
    if (media.has(bare)) {
      if (bare === DEMO_CLIP && opts.holdClip) await opts.holdClip;
      return { fulfill: mediaAnswer(clipBytes, headers.range) };
    }
    if (YOUTUBE_HOSTS.has(u.hostname)) {
      return { fulfill: { status: 200, headers: { 'content-type': 'text/html; charset=utf-8' }, body: Buffer.from(YOUTUBE_STUB) } };
    }
    outside.add(url);
    return { abort: true };
  };
  let opened;
  try {
    opened = await engine.openContext(browser, {
      viewport: opts.viewport || { width: 1440, height: 900 },
      init: opts.init,
      answer,
      onRequest,
      onResponse: (r) => responses.push(r),
      onError: (e) => errors.push(e),
    });
  } catch (err) {
    throw inEngine(err);
  }
  const page = withNamedWaits(opened.page, player.output);
  const handle = {
    page,
    context: opened.context,
    requests,
    responses,
    errors,
    check() {
      try {
        assert.deepEqual([...outside], [], 'the page reached for an outside address that no test routes');
        const unexpected = errors.filter((e) => !(opts.allowErrors || []).some((re) => re.test(e)));
        assert.deepEqual(unexpected, [], 'the page reported script or console errors');
      } catch (err) {
        throw inEngine(err);
      }
    },
    async close() { await opened.context.close(); },
  };
  // The page's own scripts have run once its document is parsed; the load event would
  // also wait for the demo clip's first data, which a test that needs playback waits for
  // itself (waitPlaying).
  // A hidden page's timers and frames are throttled (a background tab in Firefox), which
  // would slow the page's clock, its fade and every wait: each page opened is shown.
  try {
    await page.goto(`${player.origin}/${opts.query || ''}`, { waitUntil: 'domcontentloaded' });
    const shown = await page.evaluate(() => document.visibilityState);
    if (shown !== 'visible') throw inEngine(new Error(`the page opened ${shown}, not visible`));
  } catch (err) {
    await handle.close().catch(() => {});
    throw err;
  }
  return handle;
}

// One executable and one browser for a whole test file; each test opens its own page.
export function useSuite() {
  const env = {};
  before(async () => {
    env.player = await startPlayer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.player?.stop();
  });
  return env;
}

// Runs fn with a freshly opened page and checks the guards afterwards.
export async function withPage(env, opts, fn) {
  try {
    const handle = await openPlayer(env.browser, env.player, opts);
    try {
      await fn(handle.page, handle);
      handle.check();
    } finally {
      await handle.close();
    }
  } catch (err) {
    throw inEngine(err);
  }
}

// A computed colour in either form the browsers write it ("rgb(r, g, b)", "rgba(r, g, b, a)",
// or "color(srgb r g b / a)" for a mixed one), as channels c in 0..255 and alpha a in 0..1.
export function readColour(text) {
  let m = /^rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)$/.exec(text);
  if (m) return { c: [Number(m[1]), Number(m[2]), Number(m[3])], a: m[4] === undefined ? 1 : Number(m[4]) };
  m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.e-]+))?\)$/.exec(text);
  if (m) return { c: [m[1], m[2], m[3]].map((x) => Number(x) * 255), a: m[4] === undefined ? 1 : Number(m[4]) };
  throw new Error(`cannot read the computed colour ${JSON.stringify(text)}`);
}

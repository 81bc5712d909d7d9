// Shared set-up of the browser tests: the built executable as the page's server,
// headless Chromium driven by playwright-core, a local stand-in for the demo clip
// and for YouTube, and a guard that fails a test on any other outside request.
//
// The executable leads a process group that ends with the test file, however that ends
// (tools/process-groups.mjs), and so does Chromium, which playwright-core starts as the
// leader of a group of its own. Whatever the test file, Chromium and playwright-core put
// into the temporary folder (Chromium's profile, its shared memory files, the driver's
// artifacts) goes into a folder of the test file's own, removed once those groups have
// ended: a test file that crashes or is killed leaves none of it behind.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, accessSync, constants } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { before, after } from 'node:test';

import { ownGroup, ownPath, spawnInGroup } from '../../tools/process-groups.mjs';

// The system's temporary folder, where the clip is kept between runs, and the test
// file's own below it, which every later temporary file of this process and its
// children goes into. Its name is short: Chromium's socket lies two levels below it,
// and a socket's path may hold no more than 107 bytes.
export const SHARED_TMP = tmpdir();
const OWN_TMP = mkdtempSync(join(SHARED_TMP, 'tapeowl-browser-'));
ownPath(OWN_TMP);
process.env.TMPDIR = OWN_TMP;

export const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const PAGE_FILE = join(REPO_ROOT, 'assets', 'index.html');

export const VIDEO_HOST = 'test-videos.co.uk';
export const DEMO_CLIP = `https://${VIDEO_HOST}/vids/bigbuckbunny/mp4/h264/720/Big_Buck_Bunny_720_10s_5MB.mp4`;
export const SINTEL_CLIP = `https://${VIDEO_HOST}/vids/sintel/mp4/h264/720/Sintel_720_10s_5MB.mp4`;
export const EMBED_HOST = 'www.youtube-nocookie.com';
const YOUTUBE_HOSTS = new Set([EMBED_HOST, 'youtube-nocookie.com', 'www.youtube.com', 'youtube.com', 'm.youtube.com', 'youtu.be']);
const YOUTUBE_STUB = '<!doctype html><title>embed stub</title><p>embedded player stand-in</p>';

export const THEME_NAMES = [
  'github-dark', 'one-dark', 'dracula', 'monokai', 'tokyo-night', 'catppuccin-mocha', 'nord',
  'solarized-dark', 'gruvbox-dark', 'github-light', 'catppuccin-latte', 'solarized-light', 'flower',
  'toy', 'hot-pink', 'boy-blue', 'muscle-car', 'candy', 'rainbow', 'vintage-radio',
];

let playwrightModule;
async function playwright() {
  if (!playwrightModule) {
    try {
      playwrightModule = await import('playwright-core');
    } catch (err) {
      throw new Error('playwright-core is not installed: run `npm ci` in the repository root, then run the tests again' +
        ` (${err.message})`);
    }
  }
  return playwrightModule;
}

function onPath(names) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of names) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch { /* keep looking */ }
    }
  }
  return null;
}

export function chromiumPath() {
  const found = onPath(['chromium', 'chromium-browser']);
  if (!found) throw new Error('no chromium on PATH: install Debian\'s chromium package (apt-get install -y chromium)');
  return found;
}

// A ten-second 1280x720 H.264 clip made once with ffmpeg and kept between runs. Its
// low frame rate keeps the decoding cheap while many pages play at once.
// Test files run in parallel, so each writes to a file of its own and renames it
// into place; the rename is atomic and the last writer simply wins.
export const FIXTURE_DIR = process.env.TAPEOWL_FIXTURE_DIR || join(SHARED_TMP, 'tapeowl-bluefern22-fixtures');
export function localClip() {
  const dir = FIXTURE_DIR;
  const clip = join(dir, 'testsrc2-1280x720-10s-5fps-h264-v2.mp4');
  if (existsSync(clip)) return clip;
  const ffmpeg = onPath(['ffmpeg']);
  if (!ffmpeg) throw new Error('no ffmpeg on PATH: install Debian\'s ffmpeg package (apt-get install -y ffmpeg)');
  mkdirSync(dir, { recursive: true });
  const partial = join(dir, `clip-${process.pid}-${Date.now()}.mp4`);
  try {
    execFileSync(ffmpeg, [
      '-hide_banner', '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=5:duration=10',
      '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '32', '-pix_fmt', 'yuv420p', '-g', '5',
      '-movflags', '+faststart', partial,
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    renameSync(partial, clip);
  } finally {
    rmSync(partial, { force: true });
  }
  return clip;
}

export function executablePath() {
  return process.env.TAPEOWL_EXE ? resolve(process.env.TAPEOWL_EXE) : join(REPO_ROOT, 'build', 'tapeowl-bluefern22');
}

// Starts the executable on a port of the system's choosing and reads the player's
// address from the first banner line.
export async function startPlayer(extraArgs = []) {
  const exe = executablePath();
  if (!existsSync(exe)) {
    throw new Error(`executable not found at ${exe}: build it (cmake -S . -B build && cmake --build build) or set TAPEOWL_EXE`);
  }
  const child = spawnInGroup(exe, ['--no-open', '--port', '0', ...extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stderr.on('data', (d) => { err += d; });
  const firstLine = await new Promise((resolveLine, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner within 10 s; stdout=${JSON.stringify(out)} stderr=${JSON.stringify(err)}`)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) { clearTimeout(timer); resolveLine(out.slice(0, nl)); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`executable exited with ${code} before its banner; stderr=${JSON.stringify(err)}`)); });
  });
  const m = / (http:\/\/127\.0\.0\.1:(\d+)\/\?theme=[a-z-]+)$/.exec(firstLine);
  if (!m || Number(m[2]) === 0) {
    child.kill();
    throw new Error(`cannot read the player's address from the banner line ${JSON.stringify(firstLine)}`);
  }
  return {
    url: m[1],
    port: Number(m[2]),
    origin: `http://127.0.0.1:${m[2]}`,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await gone;
    },
  };
}

// The ids of this process's children.
function children() {
  const found = new Set();
  for (const task of readdirSync('/proc/self/task')) {
    for (const pid of readFileSync(`/proc/self/task/${task}/children`, 'utf8').split(' ').filter(Boolean)) {
      found.add(Number(pid));
    }
  }
  return found;
}

// Chromium, through playwright-core; its process group (it leads one) ends with the test
// file, so that a test file killed outright takes Chromium with it at once and no
// Chromium writes into the temporary folder after that folder is removed.
export async function launchBrowser() {
  const { chromium } = await playwright();
  const before = children();
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: [
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-quic', '--disable-default-apps', '--disable-extensions',
    ],
  });
  for (const pid of children()) {
    if (before.has(pid)) continue;
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ').at(-1).split(' ');
    if (Number(fields[2]) === pid) ownGroup(pid);
  }
  return browser;
}

// Answers a media request as a file server would, honouring the Range header that
// the media stack sends, so that seeking works as against the real host.
async function fulfillMedia(route, bytes) {
  const len = bytes.length;
  const range = /^bytes=(\d*)-(\d*)$/.exec(route.request().headers().range || '');
  if (!range || (range[1] === '' && range[2] === '')) {
    return route.fulfill({ status: 200, headers: { 'content-type': 'video/mp4', 'accept-ranges': 'bytes' }, body: bytes });
  }
  let start, end;
  if (range[1] === '') { start = Math.max(0, len - Number(range[2])); end = len - 1; }
  else { start = Number(range[1]); end = range[2] === '' ? len - 1 : Math.min(Number(range[2]), len - 1); }
  if (start >= len) {
    return route.fulfill({ status: 416, headers: { 'content-range': `bytes */${len}` }, body: '' });
  }
  return route.fulfill({
    status: 206,
    headers: { 'content-type': 'video/mp4', 'accept-ranges': 'bytes', 'content-range': `bytes ${start}-${end}/${len}` },
    body: bytes.subarray(start, end + 1),
  });
}

let clipBytes;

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
  const context = await browser.newContext({ viewport: opts.viewport || { width: 1440, height: 900 } });
  const media = new Set([DEMO_CLIP, ...(opts.media || [])]);
  const outside = new Set();
  const requests = [];
  const errors = [];
  const allowed = (url) => {
    if (/^(blob|data|about):/.test(url)) return true;
    const u = new URL(url);
    const bare = u.origin + u.pathname + u.search;
    return u.origin === player.origin || media.has(bare) || YOUTUBE_HOSTS.has(u.hostname);
  };
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    const u = new URL(url);
    const bare = u.origin + u.pathname + u.search;
    if (u.origin === player.origin) return route.continue();
    if (media.has(bare)) {
      if (bare === DEMO_CLIP && opts.holdClip) await opts.holdClip;
      // The media stack cancels requests freely (a new source, a seek); a late answer
      // to a cancelled request is no fault of the page.
      return fulfillMedia(route, clipBytes).catch(() => {});
    }
    if (YOUTUBE_HOSTS.has(u.hostname)) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: YOUTUBE_STUB });
    }
    outside.add(url);
    return route.abort('blockedbyclient');
  });
  const responses = [];
  context.on('response', (res) => {
    responses.push({ url: res.url(), status: res.status(), type: res.headers()['content-type'] });
  });
  context.on('request', (req) => {
    requests.push(req.url());
    if (!allowed(req.url())) outside.add(req.url());
  });
  if (opts.init) await context.addInitScript(opts.init);
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
  // The page's own scripts have run once its document is parsed; the load event would
  // also wait for the demo clip's first data, which a test that needs playback waits for
  // itself (waitPlaying).
  await page.goto(`${player.origin}/${opts.query || ''}`, { waitUntil: 'domcontentloaded' });
  return {
    page,
    context,
    requests,
    responses,
    errors,
    check() {
      assert.deepEqual([...outside], [], 'the page reached for an outside address that no test routes');
      const unexpected = errors.filter((e) => !(opts.allowErrors || []).some((re) => re.test(e)));
      assert.deepEqual(unexpected, [], 'the page reported script or console errors');
    },
    async close() { await context.close(); },
  };
}

// Waits until the stage's video (the page's global v, in the page or not) plays past
// the given position (s).
export async function waitPlaying(page, past = 3) {
  await page.waitForFunction((t) => {
    return !v.paused && v.readyState >= 3 && v.currentTime > t;
  }, past, { timeout: 15000 });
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
  const handle = await openPlayer(env.browser, env.player, opts);
  try {
    await fn(handle.page, handle);
    handle.check();
  } finally {
    await handle.close();
  }
}

// Polls a condition on the test's side (e.g. on recorded requests) for up to 10 s.
export async function until(cond, what, timeout = 10000) {
  const end = Date.now() + timeout;
  while (!cond()) {
    if (Date.now() > end) assert.fail(`timed out waiting until ${what}`);
    await new Promise((r) => setTimeout(r, 50));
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

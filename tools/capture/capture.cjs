// Makes assets/screenshot.png, the capture that the executable embeds, from the built
// executable and the page it serves.
//
// It starts the built executable (it builds nothing), opens the player's address in
// Debian's Chromium through playwright-core at a layout width of 1440 CSS px with one
// image pixel per CSS pixel, waits until the page is in the state the capture shows
// (default theme, frame wrapped with the baseball_playground photo painted, the demo
// clip playing muted four seconds in, the video's own controls hidden, nothing chosen
// or typed), takes the whole page top to bottom, and writes the PNG itself: IHDR, IDAT
// chunks and IEND only, 8-bit RGB, one zlib stream, filters chosen row by row.
//
// Nothing leaves the machine: the demo clip and the skin photo are answered by the tool
// from files given with --clip and --photo, or from stand-ins it draws when none are
// given (see tools/capture/capture-stand-ins.mjs).
//
// Fonts: the page sets its text in the generic system-ui font, and its height follows
// that font's line height. Chromium on Debian takes system-ui from fontconfig's default
// sans-serif face, which is DejaVu Sans on a plain Debian machine; with it (and the clip
// playing, which makes the stage as high as the clip's 16:9 picture) the page is 1509
// px high at 1440 px. Other fonts on the machine would change that (Noto Sans, for
// one, makes it taller), so the browser is given a private font setup that holds only
// DejaVu Sans and Bold and names it for system-ui and the generic families.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const WIDTH = 1440;
const HEIGHT = 1509;
const DEMO_CLIP = 'https://test-videos.co.uk/vids/bigbuckbunny/mp4/h264/720/Big_Buck_Bunny_720_10s_5MB.mp4';
const SKIN_PATH = '/skins/baseball_playground.jpg';
const CLOCK_TEXT = '00:04 / 00:10 \u00b7 PLAYING';
// Chromium hides the video's own controls a few seconds after playback starts while
// the pointer is elsewhere; the capture waits at least this long before taking the clip
// at its fourth second (on a later pass through the looping clip).
const CONTROLS_SETTLE_MS = 5000;

const USAGE = `usage: tools/capture/capture [options]
  --exe FILE      the built executable (default: $TAPEOWL_EXE or build/tapeowl-bluefern22)
  --clip FILE     the demo clip to serve (an MP4); default: a stand-in is drawn
  --photo FILE    the baseball_playground skin photo (a JPEG); default: a stand-in is drawn
  --out FILE      where to write the capture (default: assets/screenshot.png)
  --keep DIR      keep the stand-ins, the private fonts and Chromium's own PNG in DIR
  --chromium FILE the browser (default: chromium on PATH)
  --help          print this and exit
`;

function fail(message) {
  process.stderr.write(`capture: ${message}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const opts = {
    exe: process.env.TAPEOWL_EXE || path.join(ROOT, 'build', 'tapeowl-bluefern22'),
    out: path.join(ROOT, 'assets', 'screenshot.png'),
  };
  const valued = { '--exe': 'exe', '--clip': 'clip', '--photo': 'photo', '--out': 'out', '--keep': 'keep', '--chromium': 'chromium' };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      process.stdout.write(USAGE);
      process.exit(0);
    }
    const eq = arg.indexOf('=');
    const name = eq > 0 ? arg.slice(0, eq) : arg;
    if (!valued[name]) fail(`unknown option ${arg}\n${USAGE}`);
    const value = eq > 0 ? arg.slice(eq + 1) : argv[++i];
    if (value === undefined || value === '') fail(`${name} needs a value`);
    opts[valued[name]] = path.resolve(value);
  }
  return opts;
}

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch { /* keep looking */ }
  }
  return null;
}

function need(name, pkg) {
  const found = onPath(name);
  if (!found) fail(`no ${name} on PATH: install Debian's ${pkg} package (apt-get install -y ${pkg})`);
  return found;
}

// ---- fonts ------------------------------------------------------------------------

// The file fontconfig gives for a pattern, checked to be of the expected family.
function fontFile(pattern, family, pkg) {
  const out = execFileSync(need('fc-match', 'fontconfig'), ['-f', '%{family[0]}\t%{file}', pattern], { encoding: 'utf8' });
  const [got, file] = out.split('\t');
  if (got !== family || !file) fail(`no ${family} font for "${pattern}" (got ${got}): apt-get install -y ${pkg}`);
  return file;
}

// Writes the private font folder and a fontconfig file that takes the machine's usual
// settings (hinting, antialiasing) but accepts no font outside that folder.
function prepareFonts(dir) {
  const fonts = path.join(dir, 'fonts');
  fs.mkdirSync(fonts, { recursive: true });
  fs.copyFileSync(fontFile('DejaVu Sans:style=Book', 'DejaVu Sans', 'fonts-dejavu-core'), path.join(fonts, 'sans-regular.ttf'));
  fs.copyFileSync(fontFile('DejaVu Sans:style=Bold', 'DejaVu Sans', 'fonts-dejavu-core'), path.join(fonts, 'sans-bold.ttf'));
  // Skia takes a generic family's match only when the alias binds strongly.
  const alias = (generic) => `  <alias binding="strong"><family>${generic}</family><prefer><family>DejaVu Sans</family></prefer></alias>`;
  const conf = path.join(dir, 'fonts.conf');
  fs.writeFileSync(conf, `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <dir>${fonts}</dir>
  <cachedir>${path.join(dir, 'fontcache')}</cachedir>
  <selectfont>
    <acceptfont><glob>${fonts}/*</glob></acceptfont>
    <rejectfont><glob>/*</glob></rejectfont>
  </selectfont>
${['system-ui', 'sans', 'sans-serif', 'serif', 'monospace'].map(alias).join('\n')}
</fontconfig>
`);
  return conf;
}

// ---- the executable ---------------------------------------------------------------

// spawnInGroup: from tools/lib/process-groups.mjs, so that the player ends with this tool;
// readBanner: from tests/process/printed-texts.mjs, where the banner is written out.
function startPlayer(exe, spawnInGroup, readBanner) {
  if (!fs.existsSync(exe)) fail(`no executable at ${exe}: build it (cmake -S . -B build && cmake --build build) or give --exe`);
  const child = spawnInGroup(exe, ['--no-open', '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner within 10 s: ${JSON.stringify(out + err)}`)), 10000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the executable ended with ${code} before its banner: ${err}`));
    });
    child.stdout.on('data', (d) => {
      out += d;
      const banner = readBanner(out);
      if (!banner) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolve({ url: banner.address, origin: new URL(banner.address).origin, child });
    });
  });
}

// ---- routing ----------------------------------------------------------------------

// Answers a media request as a file server would, Range header included.
function fulfilMedia(route, bytes) {
  const len = bytes.length;
  const m = /^bytes=(\d*)-(\d*)$/.exec(route.request().headers().range || '');
  const headers = { 'content-type': 'video/mp4', 'accept-ranges': 'bytes' };
  if (!m || (m[1] === '' && m[2] === '')) return route.fulfill({ status: 200, headers, body: bytes });
  let start;
  let end;
  if (m[1] === '') {
    start = Math.max(0, len - Number(m[2]));
    end = len - 1;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? len - 1 : Math.min(Number(m[2]), len - 1);
  }
  if (start >= len) return route.fulfill({ status: 416, headers: { 'content-range': `bytes */${len}` }, body: '' });
  return route.fulfill({
    status: 206,
    headers: { ...headers, 'content-range': `bytes ${start}-${end}/${len}` },
    body: bytes.subarray(start, end + 1),
  });
}

async function routeRequests(context, origin, clip, photo, strays) {
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === origin) {
      if (url.pathname === SKIN_PATH) return route.fulfill({ status: 200, contentType: 'image/jpeg', body: photo });
      return route.continue();
    }
    if (url.origin + url.pathname === DEMO_CLIP) return fulfilMedia(route, clip);
    strays.push(url.href);
    return route.abort('blockedbyclient');
  });
}

// ---- the page's state -------------------------------------------------------------

// Everything the capture promises about the page, read from the page itself.
function readState() {
  const v = document.getElementById('v');
  const frame = document.getElementById('playerframe');
  const skin = document.getElementById('skin');
  const style = frame && getComputedStyle(frame);
  return {
    height: document.documentElement.scrollHeight,
    exactHeight: document.documentElement.getBoundingClientRect().height,
    width: document.documentElement.clientWidth,
    theme: document.getElementById('theme').value,
    framed: !!frame && frame.parentNode === document.body && document.body.children.length === 1,
    frameBox: frame && [frame.getBoundingClientRect().x, frame.getBoundingClientRect().y,
      frame.getBoundingClientRect().width, frame.getBoundingClientRect().height],
    photo: style ? style.backgroundImage : '',
    skin: skin && skin.value,
    playing: !!v && !v.paused && v.readyState >= 3,
    muted: !!v && v.muted,
    time: v ? v.currentTime : -1,
    clock: document.getElementById('playclock').textContent,
    files: document.getElementById('file').files.length,
    url: document.getElementById('url').value,
    volume: document.getElementById('vol').value,
    speed: document.getElementById('speed').value,
    rate: v ? v.playbackRate : -1,
  };
}

function checkState(s) {
  const problems = [];
  const expect = (ok, what) => { if (!ok) problems.push(what); };
  expect(s.width === WIDTH, `layout width ${s.width}, not ${WIDTH}`);
  expect(s.theme === 'github-dark', `theme ${s.theme}`);
  expect(s.framed, 'the frame wrapper has not run');
  expect(s.skin === 'baseball_playground' && s.photo.includes(SKIN_PATH), `skin ${s.skin}, photo ${s.photo}`);
  expect(s.playing && s.muted, 'the demo clip is not playing muted');
  expect(s.clock === CLOCK_TEXT, `clock reads ${JSON.stringify(s.clock)}`);
  expect(s.files === 0 && s.url === '', 'a file or an address is filled in');
  expect(Number(s.volume) === 0.8 && s.speed === '1' && s.rate === 1, `volume ${s.volume}, speed ${s.speed}, rate ${s.rate}`);
  return problems;
}

async function platformFonts(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument');
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  await cdp.detach();
  return fonts.map((f) => f.familyName);
}

// ---- main -------------------------------------------------------------------------

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const chromium = opts.chromium || need('chromium', 'chromium');
  const png = await import(path.join(__dirname, 'png.mjs'));
  const { spawnInGroup } = await import(path.join(__dirname, '..', 'lib', 'process-groups.mjs'));
  const { readBanner } = await import(path.join(ROOT, 'tests', 'process', 'printed-texts.mjs'));
  const work = opts.keep || fs.mkdtempSync(path.join(os.tmpdir(), 'tapeowl-capture-'));
  fs.mkdirSync(work, { recursive: true });
  const cleanup = () => { if (!opts.keep) fs.rmSync(work, { recursive: true, force: true }); };

  let player;
  let browser;
  try {
    const fontsConf = prepareFonts(work);

    const standIns = [];
    if (!opts.clip || !opts.photo) {
      const { makeClip, makePhoto } = await import(path.join(__dirname, 'capture-stand-ins.mjs'));
      const ffmpeg = need('ffmpeg', 'ffmpeg');
      if (!opts.clip) {
        opts.clip = path.join(work, 'stand-in-clip.mp4');
        process.stdout.write('capture: drawing the stand-in clip...\n');
        await makeClip(opts.clip, ffmpeg);
        standIns.push('clip');
      }
      if (!opts.photo) {
        opts.photo = path.join(work, 'stand-in-photo.jpg');
        await makePhoto(opts.photo, ffmpeg);
        standIns.push('photo');
      }
    }
    const clip = fs.readFileSync(opts.clip);
    const photo = fs.readFileSync(opts.photo);

    player = await startPlayer(opts.exe, spawnInGroup, readBanner);
    const { chromium: pw } = require(require.resolve('playwright-core', { paths: [ROOT] }));
    browser = await pw.launch({
      executablePath: chromium,
      env: { ...process.env, FONTCONFIG_FILE: fontsConf },
      args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--no-first-run', '--disable-quic', '--disable-default-apps', '--disable-extensions'],
    });
    const context = await browser.newContext({ viewport: { width: WIDTH, height: 900 }, deviceScaleFactor: 1 });
    const strays = [];
    await routeRequests(context, player.origin, clip, photo, strays);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));

    await page.goto(player.url, { waitUntil: 'load' });
    // The photo is painted once it has been decoded; ask for it the way an <img> would.
    const photoWidth = await page.evaluate((src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => img.decode().then(() => resolve(img.naturalWidth), () => resolve(0));
      img.onerror = () => resolve(0);
      img.src = src;
    }), SKIN_PATH);
    if (!photoWidth) throw new Error(`the browser could not decode the photo ${opts.photo}`);
    await page.evaluate(() => document.fonts.ready);
    await page.waitForFunction(() => {
      const v = document.getElementById('v');
      return v && !v.paused && v.readyState >= 3;
    }, null, { timeout: 20000 });

    const used = await platformFonts(page, '#note');
    if (used.join() !== 'DejaVu Sans') throw new Error(`the page's text is set in ${used.join(', ')}, not DejaVu Sans`);

    let state = await page.evaluate(readState);
    if (state.height !== HEIGHT) {
      throw new Error(`the page lays out ${state.exactHeight} px high at ${WIDTH} px, not ${HEIGHT}`);
    }
    await page.setViewportSize({ width: WIDTH, height: HEIGHT });
    await page.waitForTimeout(CONTROLS_SETTLE_MS);

    // Take the clip at its fourth second; retry when the shot straddles into the fifth.
    // Chromium's own fast PNG path: the image is re-encoded below in any case, and a
    // quick shot fits well inside the one second that the clock reads 00:04.
    const shooter = await context.newCDPSession(page);
    const screenshot = async () => Buffer.from((await shooter.send('Page.captureScreenshot', {
      format: 'png', fromSurface: true, captureBeyondViewport: false, optimizeForSpeed: true,
    })).data, 'base64');
    let shot;
    for (let attempt = 0; attempt < 4 && !shot; attempt += 1) {
      await page.waitForFunction((clock) => {
        const v = document.getElementById('v');
        return v.currentTime >= 4.05 && v.currentTime < 4.5 && !v.paused &&
          document.getElementById('playclock').textContent === clock;
      }, CLOCK_TEXT, { timeout: 20000, polling: 'raf' });
      const before = await page.evaluate(readState);
      const image = await screenshot();
      state = await page.evaluate(readState);
      if (state.time >= 4.05 && state.time < 5 && state.clock === CLOCK_TEXT) {
        const problems = checkState(before).concat(checkState(state));
        if (problems.length) throw new Error(`the page is not in the captured state: ${problems.join('; ')}`);
        shot = image;
      }
    }
    if (!shot) throw new Error('could not take the clip at its fourth second');
    if (strays.length) throw new Error(`the page asked for outside addresses: ${strays.join(', ')}`);
    if (errors.length) throw new Error(`the page reported errors: ${errors.join('; ')}`);
    if (opts.keep) fs.writeFileSync(path.join(work, 'chromium.png'), shot);

    const decoded = png.decodePng(shot);
    if (decoded.width !== WIDTH || decoded.height !== HEIGHT) {
      throw new Error(`Chromium's screenshot is ${decoded.width}x${decoded.height}`);
    }
    const file = png.encodeRgbPng(WIDTH, HEIGHT, png.toRgb(decoded));
    const tmp = `${opts.out}.tmp`;
    fs.writeFileSync(tmp, file);
    fs.renameSync(tmp, opts.out);

    const chunks = png.readChunks(file);
    const idat = chunks.filter((c) => c.type === 'IDAT');
    process.stdout.write(`capture: wrote ${opts.out}: ${file.length} bytes, ${WIDTH}x${HEIGHT} RGB, ` +
      `IHDR + ${idat.length} IDAT (last ${idat[idat.length - 1].data.length} bytes) + IEND\n` +
      `capture: page ${state.exactHeight} px high, frame at ${state.frameBox.map((n) => +n.toFixed(2)).join(', ')}; ` +
      `clip at ${state.time.toFixed(2)} s; text set in ${used.join(', ')}\n` +
      `capture: clip ${standIns.includes('clip') ? 'stand-in (drawn)' : opts.clip}, ` +
      `photo ${standIns.includes('photo') ? 'stand-in (drawn)' : opts.photo}\n`);
  } finally {
    await browser?.close();
    if (player) {
      player.child.kill('SIGTERM');
    }
    cleanup();
  }
}

main().catch((err) => fail(err.stack || err.message));

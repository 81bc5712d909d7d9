// The page as a whole: what the executable serves, its skeleton and markup, the frame
// wrapper's result, the requests it makes, what it stores, and the test guards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { get } from 'node:http';
import { DEMO_CLIP, ENGINE, PAGE_FILE, inEngineRun, openPlayer, startPlayer, until, useSuite, waitPlaying, withPage } from './support.mjs';
import { lastOutput } from './waits.mjs';

const env = useSuite();

const fetchRaw = (url) => new Promise((resolve, reject) => {
  get(url, (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks) }));
  }).on('error', reject);
});

test('the executable serves the page file byte for byte', async () => {
  const file = readFileSync(PAGE_FILE);
  for (const path of ['/', '/?theme=nord', '/skins/baseball_playground.jpg']) {
    const res = await fetchRaw(env.player.origin + path);
    assert.equal(res.status, 200);
    assert.equal(res.type, 'text/html; charset=utf-8');
    assert.ok(res.body.equals(file), `${path}: the served page differs from assets/index.html (rebuild the executable?)`);
  }
});

// The document as parsed, before any of its scripts run.
async function parsedSkeleton(page, html) {
  return page.evaluate((html) => {
    const doc = new DOMParser().parseFromString(html, 'text/html');
    const tag = (n) => (n.nodeType === 8 ? `<!--${n.data}-->` : n.nodeName.toLowerCase() +
      (n.id ? `#${n.id}` : '') + (n.className ? `.${n.className}` : ''));
    const kids = (el) => [...el.childNodes].filter((n) => n.nodeType !== 3 || n.data.trim()).map(tag);
    const attrs = (el) => Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]));
    const q = (s) => doc.querySelector(s);
    return {
      doctype: doc.doctype && doc.doctype.name,
      html: [kids(doc.documentElement), attrs(doc.documentElement)],
      head: kids(doc.head),
      charset: q('meta').getAttribute('charset'),
      title: q('title').textContent,
      body: [kids(doc.body), attrs(doc.body)],
      header: kids(q('header')).concat([q('h1').textContent, q('.badge').textContent, q('header > span:not(.badge)').textContent,
        q('header label').firstChild.textContent, q('#theme').options.length]),
      main: [kids(q('main')), kids(q('#stage')), kids(q('#panel'))],
      video: attrs(q('video')),
      tag: q('.playing').textContent,
      panel: [q('#panel h2').textContent, ...[...doc.querySelectorAll('#panel .item')].map((b) => [b.textContent, Object.keys(attrs(b))])],
      note: q('#note').textContent,
      bar: [...q('.bar').children].map((el) => [tag(el), el.tagName === 'LABEL' ? el.firstChild.textContent : el.textContent,
        attrs(el.tagName === 'LABEL' ? el.lastElementChild : el)]),
      speed: [...q('#speed').options].map((o) => [o.text, o.hasAttribute('value'), o.defaultSelected]),
      styles: [...doc.querySelectorAll('style')].map((s) => s.textContent),
    };
  }, html);
}

const DARK_TEXT_THEMES = '#playerframe:has(#theme option:checked:is(' +
  ['github-light', 'catppuccin-latte', 'solarized-light', 'flower', 'toy', 'boy-blue', 'candy'].map((n) => `[value=${n}]`).join(',') + '))';

// Splits a stylesheet's text into [selector, [declarations]] rules.
const rules = (css) => css.split('}').filter(Boolean).map((r) => {
  const [sel, body] = r.split('{');
  return [sel.trim(), body.split(';').map((d) => d.trim()).filter(Boolean)];
});

test('skeleton and markup as parsed', () => withPage(env, {}, async (page) => {
  const html = (await fetchRaw(env.player.origin + '/')).body.toString('utf8');
  const s = await parsedSkeleton(page, html);
  assert.equal(s.doctype, 'html');
  assert.deepEqual(s.html, [['head', 'body'], {}]);
  assert.deepEqual(s.head, ['meta', 'title', 'style', 'style#frametrim', 'style#panelside']);
  assert.equal(s.charset, 'utf-8');
  assert.equal(s.title, 'Bluefern Reels 22 Player — TAPE_OWL 340/340');
  assert.deepEqual(s.body, [['header', 'main', 'div.bar', 'script', '<!--SKIN-->', 'section#skinpicker', '<!--/SKIN-->',
    '<!--EQUNIQUE-->', 'section#equnique', 'script', '<!--/EQUNIQUE-->', 'script#framewrap'], {}]);
  assert.deepEqual(s.header, ['h1', 'span.badge', 'span', 'label', '▶ TAPE_OWL Bluefern Reels 22 Player', 'PLAYER 340 / 340',
    'bluefern reels 22, 340-player gallery, skins, scopes, switcher, signage', 'Theme ', 0]);
  assert.deepEqual(s.main, [['section#stage', 'aside#panel'], ['video#v', 'div.playing'],
    ['h2', 'button.item', 'button.item', 'button.item', 'button.item', 'button.item', 'p#note']]);
  assert.deepEqual(s.video, { id: 'v', controls: '', muted: '', loop: '', playsinline: '', src: DEMO_CLIP });
  assert.equal(s.tag, '▶ PLAYING demo video');
  assert.deepEqual(s.panel, ['Bluefern Reels 22 Player controls', ...['Gallery 340', 'Switcher', 'Scopes', 'Skin picker', 'Signage zones']
    .map((t) => [t, ['class']])]);
  assert.equal(s.note, 'Load a local file or paste a video/YouTube URL below. Drivers/codecs inherited from your browser.');
  assert.deepEqual(s.bar, [
    ['button#play', '▶ Play/Pause', { id: 'play' }],
    ['button#back', '-10s', { id: 'back' }],
    ['button#fwd', '+10s', { id: 'fwd' }],
    ['label', 'Volume ', { id: 'vol', type: 'range', min: '0', max: '1', step: '.05', value: '.8' }],
    ['label', 'Speed ', { id: 'speed' }],
    ['input#url', '', { id: 'url', placeholder: 'MP4/WebM or YouTube URL', size: '34' }],
    ['button#load', 'Load', { id: 'load' }],
    ['input#file', '', { id: 'file', type: 'file', accept: 'video/*' }],
    ['button#fs', 'Fullscreen', { id: 'fs' }],
  ]);
  assert.deepEqual(s.speed, [['.25', false, false], ['.5', false, false], ['1', false, true], ['1.5', false, false], ['2', false, false]]);
  assert.deepEqual(s.styles.map(rules), [
    [
      [':root', ['--bg:#0d1117', '--panel:#161b22', '--txt:#e6edf3', '--acc:#58a6ff']],
      ['*', ['box-sizing:border-box']],
      ['body', ['margin:0', 'font-family:system-ui', 'background:var(--bg)', 'color:var(--txt)']],
      ['header', ['display:flex', 'gap:16px', 'align-items:center', 'padding:14px 20px', 'background:var(--panel)']],
      ['h1', ['margin:0', 'font-size:28px']],
      ['.badge', ['background:var(--acc)', 'color:#fff', 'padding:6px 14px', 'border-radius:16px', 'font-weight:700']],
      ['main', ['display:grid', 'grid-template-columns:1fr 320px', 'gap:16px', 'padding:16px']],
      ['#stage', ['position:relative', 'background:#000', 'border-radius:16px', 'overflow:hidden', 'min-height:480px']],
      ['video', ['width:100%', 'height:100%', 'min-height:480px', 'object-fit:cover', 'display:block']],
      ['.playing', ['position:absolute', 'left:14px', 'bottom:14px', 'background:#000c', 'color:#7cfc9a', 'padding:7px 12px',
        'border-radius:8px', 'font-weight:700']],
      ['#panel', ['background:var(--panel)', 'border-radius:16px', 'padding:16px']],
      ['.item', ['display:block', 'width:100%', 'margin:8px 0', 'padding:13px', 'border-radius:10px', 'border:1px solid #8906',
        'background:#8902', 'color:var(--txt)', 'font-weight:650', 'text-align:left', 'cursor:pointer']],
      ['button,select,input', ['font:inherit']],
      ['.bar', ['display:flex', 'gap:10px', 'align-items:center', 'padding:12px 16px', 'background:var(--panel)', 'flex-wrap:wrap']],
      ['.bar button', ['background:var(--acc)', 'color:#fff', 'border:0', 'padding:10px 16px', 'border-radius:9px',
        'font-weight:700', 'cursor:pointer']],
    ],
    [
      ['body', ['background:#101014!important', 'padding:22px']],
      ['#playerframe', ['max-width:1380px', 'margin:0 auto', 'border-radius:20px', 'overflow:hidden', 'box-shadow:0 18px 60px #000c',
        'outline:3px solid #0008', 'background-size:cover', 'background-position:center']],
      ['#playerframe header,#playerframe .bar', ['background:#161b22d9']],
      ['#playerframe main', ['background:transparent']],
      // The themes with dark text keep their own colours behind it in the frame.
      [DARK_TEXT_THEMES, ['background-color:var(--bg)']],
      [`${DARK_TEXT_THEMES} :is(header,.bar)`, ['background:color-mix(in srgb,var(--panel) 85.1%,transparent)']],
    ],
    [
      ['main', ['grid-template-columns:320px 1fr']],
      ['#panel', ['order:-1']],
    ],
  ]);
}));

test('the frame wrapper gathers every body node, in order, into #playerframe', () => withPage(env, {}, async (page) => {
  const html = (await fetchRaw(env.player.origin + '/')).body.toString('utf8');
  const [parsed, framed] = await page.evaluate((html) => {
    const list = (el) => [...el.childNodes].map((n) => (n.nodeType === 3 ? '#text' : n.nodeType === 8 ? `<!--${n.data}-->` : n.nodeName + (n.id ? `#${n.id}` : '')));
    return [list(new DOMParser().parseFromString(html, 'text/html').body), [list(document.body), list(document.getElementById('playerframe'))]];
  }, html);
  assert.deepEqual(framed, [['DIV#playerframe'], parsed]);
  // The moved controls keep their handlers.
  await page.click('#panel .item:text-is("Switcher")');
  assert.equal(await page.textContent('#note'), 'Switcher — active');
}));

test('a plain load asks only for the page, the demo clip and the skin photo', () => withPage(env, { query: '?theme=nord' }, async (page, handle) => {
  await waitPlaying(page);
  const photo = `${env.player.origin}/skins/baseball_playground.jpg`;
  const seen = new Set(handle.requests);
  seen.delete(`${env.player.origin}/favicon.ico`); // the browser's own request, not the page's
  assert.deepEqual([...seen].sort(), [`${env.player.origin}/?theme=nord`, DEMO_CLIP, photo].sort());
}));

const PLAY_SPY = () => {
  window.__plays = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function spy() {
    window.__plays.push(this.src);
    return play.call(this);
  };
};

for (const [query, plays] of [
  ['', [`${DEMO_CLIP}#t=3`]],
  ['?theme=nord', [`${DEMO_CLIP}#t=3`]],
  ['?demo', [DEMO_CLIP, `${DEMO_CLIP}#t=3`]],
  ['?demo=0', [DEMO_CLIP, `${DEMO_CLIP}#t=3`]],
  ['?theme=dracula&demo=', [DEMO_CLIP, `${DEMO_CLIP}#t=3`]],
]) {
  test(`playback requests with ${query || 'no query'}`, () => withPage(env, { query, init: PLAY_SPY }, async (page) => {
    await waitPlaying(page);
    assert.deepEqual(await page.evaluate(() => window.__plays), plays);
  }));
}

test('the page stores nothing in the browser', () => withPage(env, { query: '?theme=nord&skin=gravel' }, async (page, handle) => {
  await waitPlaying(page);
  await page.selectOption('#theme', 'candy');
  await page.selectOption('#skin', 'brick_4');
  await page.click('#panel .item:text-is("Scopes")');
  await page.press('#vol', 'ArrowLeft');
  await page.selectOption('#speed', { label: '1.5' });
  const stored = await page.evaluate(async () => ({
    local: localStorage.length,
    session: sessionStorage.length,
    cookie: document.cookie,
    databases: (await indexedDB.databases()).length,
    caches: (await caches.keys()).length,
    url: location.href,
  }));
  assert.deepEqual(stored, { local: 0, session: 0, cookie: '', databases: 0, caches: 0, url: `${env.player.origin}/?theme=nord&skin=gravel` });
  assert.deepEqual(await handle.context.cookies(), []);
}));

test('the guards fail on a script error and on an unrouted outside request', inEngineRun(async () => {
  const handle = await openPlayer(env.browser, env.player, {});
  try {
    handle.check();
    await handle.page.evaluate(() => { setTimeout(() => { throw new Error('probe failure'); }); });
    await until(() => handle.errors.length > 0, 'the error is seen');
    assert.throws(() => handle.check(), /script or console errors/);
    handle.errors.length = 0;
    await handle.page.evaluate(() => fetch('https://example.org/probe').catch(() => {}));
    assert.throws(() => handle.check(), /outside address/);
  } finally {
    await handle.close();
  }
}));

test('the playback wait counts playback across the clip\'s loop; one that runs out says which, its bound, how long and what the executable printed', () =>
  withPage(env, {}, async (page) => {
    await waitPlaying(page);
    // Asked while paused near the end of the looping clip, whose position then never
    // passes its value + 0.3 s.
    await page.evaluate(() => new Promise((done) => {
      v.pause();
      v.addEventListener('seeked', done, { once: true });
      v.currentTime = 9.76;
    }));
    const played = waitPlaying(page);
    await page.evaluate(() => { v.play(); });
    await played;
    const after = await page.evaluate(() => v.currentTime);
    assert.ok(after < 9.76, `the wait ended only after the loop, at ${after} s`);
    await page.evaluate(() => v.pause());
    await assert.rejects(waitPlaying(page, 0.3, { timeout: 1500 }), (err) => {
      const m = /^\[(\w+)\] wait for 0\.3 s of playback of the stage's video: not within 1500 ms \(gave up after (\d+) ms\)/
        .exec(err.message);
      assert.ok(m, err.message);
      assert.equal(m[1], ENGINE);
      assert.ok(Number(m[2]) >= 1500, `waited ${m[2]} ms`);
      assert.match(err.message, /output so far:\n {2}stdout: ".*\(Ctrl-C to stop\)/);
      assert.match(err.message, new RegExp(`\\n {2}the executable: "runs \\(process \\d+\\), \\d+ ms after its banner; 127\\.0\\.0\\.1:${env.player.port} is listening"`));
      return true;
    });
  }));

// A page that cannot reach its player says why: the executable has ended, how, and its
// port listens no more.
test('a page whose player has ended says how the executable ended and that its port no longer listens', inEngineRun(async () => {
  const player = await startPlayer();
  try {
    await player.stop();
    await assert.rejects(openPlayer(env.browser, player), (err) => {
      assert.match(err.message, /wait for the page's goto/);
      assert.match(err.message, new RegExp(`\\n {2}the executable: "ended \\(SIGTERM\\), seen \\d+ ms after its banner; 127\\.0\\.0\\.1:${player.port} is not listening"`));
      return true;
    });
  } finally {
    lastOutput(env.player.output);
  }
}));

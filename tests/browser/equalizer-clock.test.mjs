// The equalizer's bands, the now-playing line with its clock, and the sources list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEMO_CLIP, SINTEL_CLIP, useSuite, waitPlaying, withPage } from './support.mjs';

const env = useSuite();

const FREQUENCIES = [31, 34, 38, 42, 47, 52, 58, 65, 72, 80, 90, 100, 111, 124, 137, 153, 170, 189, 211, 235,
  261, 291, 323, 360, 400, 445, 496, 551, 613, 682, 759, 845, 940, 1046, 1164, 1295, 1440, 1602, 1783, 1984,
  2207, 2455, 2731, 3039, 3381, 3761, 4185, 4656, 5180, 5763, 6411, 7133, 7936, 8829, 9822, 10927, 12157,
  13525, 15047, 16741, 18625, 20721, 23052, 25647, 28533, 31744];
const GAIN_CYCLE = [-4, 3, -3, 4, -2, 5, -1, 6, 0, -6, 1, -5, 2];

const bands = (page) => page.$$eval('#equnique > div > label', (labels) => labels.map((l) => {
  const knob = l.firstElementChild;
  const needle = knob.firstElementChild;
  const slider = l.querySelector('input');
  const box = knob.getBoundingClientRect();
  return {
    children: [...l.childNodes].map((n) => n.nodeName),
    text: l.textContent,
    label: slider.getAttribute('aria-label'),
    attrs: slider.getAttributeNames(),
    type: slider.type, min: slider.min, max: slider.max, value: slider.value, step: slider.step,
    transform: needle.style.transform,
    matrix: getComputedStyle(needle).transform,
    knob: [box.width, box.height, getComputedStyle(knob).borderRadius],
  };
}));

test('66 bands: frequency text, label, gain and needle angle', () => withPage(env, {}, async (page) => {
  // The dataset as a plain object: puppeteer-core hands a DOMStringMap over as nothing.
  const section = await page.$eval('#equnique', (s) => [s.getAttributeNames(), { ...s.dataset }, s.getAttribute('style'), s.querySelector('h2').textContent]);
  assert.deepEqual(section, [
    ['id', 'data-bands', 'data-layout', 'data-size', 'data-panel', 'data-skin', 'style'],
    { bands: '66', layout: 'rotary knobs', size: 'tall', panel: 'left', skin: 'baseball_playground' },
    'padding:10px;border-top:2px solid #888',
    '66-band equalizer · rotary knobs · tall · panel left',
  ]);
  const all = await bands(page);
  assert.equal(all.length, 66);
  for (const [i, band] of all.entries()) {
    const f = FREQUENCIES[i], g = GAIN_CYCLE[i % 13], a = 11 * g;
    const rad = (a * Math.PI) / 180;
    const m = band.matrix.match(/-?[\d.e-]+/g).map(Number);
    assert.deepEqual({ ...band, matrix: undefined }, {
      children: ['SPAN', '#text', 'INPUT'],
      text: `${f}Hz`,
      label: `${f}Hz gain`,
      attrs: ['aria-label', 'type', 'min', 'max', 'value', 'style'],
      type: 'range', min: '-12', max: '12', value: String(g), step: '',
      transform: `rotate(${a}deg)`,
      matrix: undefined,
      knob: [46, 46, '50%'],
    }, `band ${i}`);
    for (const [got, want] of [[m[0], Math.cos(rad)], [m[1], Math.sin(rad)]]) {
      assert.ok(Math.abs(got - want) < 1e-4, `band ${i} needle turned ${band.matrix}, want ${a}deg`);
    }
  }
}));

test('a band slider moves only itself', () => withPage(env, {}, async (page) => {
  const before = await bands(page);
  const slider = page.locator('input[aria-label="1984Hz gain"]');
  await slider.press('ArrowRight');
  await slider.press('ArrowRight');
  const after = await bands(page);
  assert.equal(after[39].value, '-2', 'moved by its default step of 1');
  assert.deepEqual(after.map((b, i) => (i === 39 ? { ...b, value: before[39].value } : b)), before,
    'no other slider and no needle changed');
}));

test('now-playing line and sources list', () => withPage(env, {}, async (page) => {
  const text = await page.$eval('#equnique p', (p) => [...p.childNodes].map((n) => [n.nodeName, n.id || null, n.textContent]));
  assert.deepEqual(text.slice(0, 3), [
    ['#text', null, 'Now playing source: '],
    ['B', 'srcname', 'Big Buck Bunny (test-videos.co.uk)'],
    ['#text', null, ' · '],
  ]);
  assert.deepEqual(text[3].slice(0, 2), ['SPAN', 'playclock']);
  assert.deepEqual(await page.$$eval('#equnique ul > li', (lis) => lis.map((li) => li.textContent)), [
    `Source 1: Big Buck Bunny (test-videos.co.uk) — ${DEMO_CLIP}`,
    `Source 2: Sintel (test-videos.co.uk) — ${SINTEL_CLIP}`,
    'YouTube URL embed + local file picker',
  ]);
}));

const clock = (page) => page.textContent('#playclock');

test('clock before the clip\'s metadata, then once it plays from its third second', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  await withPage(env, { holdClip: held }, async (page) => {
    assert.equal(await clock(page), '00:00 / 00:00 · PLAYING');
    await page.waitForTimeout(600);
    assert.equal(await clock(page), '00:00 / 00:00 · PLAYING', 'ticking without metadata');
    await page.click('#play');
    await page.waitForFunction(() => document.getElementById('playclock').textContent === '00:00 / 00:00 · PAUSED');
    await page.click('#play');
    release();
    await waitPlaying(page);
    const state = await page.evaluate(() => ({ same: vv === v, muted: vv.muted, autoplay: vv.autoplay, src: vv.src }));
    assert.deepEqual(state, { same: true, muted: true, autoplay: true, src: `${DEMO_CLIP}#t=3` });
    await page.waitForFunction(() => /^00:0[3-9] \/ 00:10 · PLAYING$/.test(document.getElementById('playclock').textContent));
    // The clock follows the position within a tick.
    const [shown, at] = await page.evaluate(async () => {
      await new Promise((r) => setTimeout(r, 300));
      return [document.getElementById('playclock').textContent, vv.currentTime];
    });
    const seconds = Number(shown.slice(3, 5));
    assert.ok(seconds <= Math.floor(at) && seconds >= Math.floor(at - 0.6), `${shown} at ${at}`);
    await page.click('#play');
    const paused = await page.evaluate(() => vv.currentTime);
    await page.waitForFunction(() => document.getElementById('playclock').textContent.endsWith('· PAUSED'));
    assert.equal(await clock(page), `00:0${Math.floor(paused)} / 00:10 · PAUSED`);
  });
});

{
  const cases = [
    ['3.5 s playing', 3.5, 10.0, false, '00:03 / 00:10 · PLAYING'],
    ['75.9 s paused', 75.9, 10, true, '01:15 / 00:10 · PAUSED'],
    ['6000 s: minutes have no bound', 6000, 6000.4, false, '100:00 / 100:00 · PLAYING'],
    ['just under an hour', 600.2, 3599.999, true, '10:00 / 59:59 · PAUSED'],
    ['duration not a number', 0, NaN, false, '00:00 / 00:00 · PLAYING'],
    ['duration zero', 59.99, 0, true, '00:59 / 00:00 · PAUSED'],
    ['infinite duration (a live stream)', 12.7, Infinity, false, '00:12 / LIVE · PLAYING'],
  ];
  test('clock format: position, duration and state', () => withPage(env, {}, async (page) => {
    for (const [label, time, duration, paused, expected] of cases) {
      // Own getters on the element shadow the media element's state.
      await page.evaluate(([time, duration, paused]) => {
        for (const [name, value] of [['currentTime', time], ['duration', duration], ['paused', paused]]) {
          Object.defineProperty(vv, name, { configurable: true, get: () => value });
        }
      }, [time, duration, paused]);
      await page.waitForFunction((want) => document.getElementById('playclock').textContent === want, expected, { timeout: 2000 })
        .catch(async () => assert.fail(`${label}: clock shows ${await clock(page)}, expected ${expected}`));
    }
  }));
}

test('after an embed the clock shows the hidden video paused at its last position', () => withPage(env, {}, async (page) => {
  await waitPlaying(page);
  await page.fill('#url', 'https://youtu.be/dQw4w9WgXcQ');
  await page.click('#load');
  await page.waitForFunction(() => vv.paused);
  const at = await page.evaluate(() => vv.currentTime);
  await page.waitForTimeout(600);
  assert.equal(await clock(page), `00:0${Math.floor(at)} / 00:10 · PAUSED`);
  assert.equal(await page.textContent('#srcname'), 'Big Buck Bunny (test-videos.co.uk)');
}));

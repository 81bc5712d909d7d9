// The side panel: its items' notes in the status line and the fade of "Skin picker".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, waitPlaying, withPage } from './support.mjs';

const env = useSuite();

const ITEMS = ['Gallery 340', 'Switcher', 'Scopes', 'Skin picker', 'Signage zones'];

test('each item leaves its note; Scopes leaves "A-B loop active"', () => withPage(env, {}, async (page) => {
  assert.deepEqual(await page.$$eval('#panel .item', (bs) => bs.map((b) => b.textContent)), ITEMS);
  assert.equal(await page.textContent('#note'),
    'Load a local file or paste a video/YouTube URL below. Drivers/codecs inherited from your browser.');
  const cases = [
    ['Scopes', 'A-B loop active'],
    ['Gallery 340', 'Gallery 340 — active'],
    ['Switcher', 'Switcher — active'],
    ['Skin picker', 'Skin picker — active'],
    ['Signage zones', 'Signage zones — active'],
    ['Scopes', 'A-B loop active'],
  ];
  for (const [item, note] of cases) {
    await page.click(`#panel .item:text-is("${item}")`);
    assert.equal(await page.textContent('#note'), note, `after ${item}`);
  }
  // The note takes the item's text at the time of the click.
  await page.$eval('#panel .item:nth-of-type(2)', (b) => { b.textContent = 'Switcher 2'; });
  await page.click('#panel .item:nth-of-type(2)');
  assert.equal(await page.textContent('#note'), 'Switcher 2 — active');
}));

test('"Skin picker" touches neither the skin nor the scroll position', () => withPage(env, { query: '?skin=gravel' }, async (page) => {
  const look = () => page.evaluate(() => ({
    skin: document.getElementById('skin').value,
    image: document.getElementById('playerframe').style.backgroundImage,
    scroll: [scrollX, scrollY],
  }));
  const before = await look();
  await page.click('#panel .item:text-is("Skin picker")');
  assert.deepEqual(await look(), before);
}));

// Records every change of the video's inline style, and the clicks, on one clock.
const RECORDER = () => {
  window.__fade = { clicks: [], changes: [] };
  document.addEventListener('DOMContentLoaded', () => {
    const video = document.getElementById('v');
    new MutationObserver(() => {
      window.__fade.changes.push({ t: performance.now(), opacity: video.style.opacity, transition: video.style.transition });
    }).observe(video, { attributes: true, attributeFilter: ['style'] });
    document.addEventListener('click', (e) => window.__fade.clicks.push(e.timeStamp), true);
  });
};

const fadeCases = [
  ['one click', [0]],
  ['two clicks 300 ms apart brighten 650 ms after the first', [0, 300]],
];
for (const [label, offsets] of fadeCases) {
  test(`fade: ${label}`, () => withPage(env, { init: RECORDER }, async (page) => {
    await waitPlaying(page);
    for (const [i, offset] of offsets.entries()) {
      if (i > 0) await page.waitForTimeout(offset - offsets[i - 1]);
      await page.click('#panel .item:text-is("Skin picker")');
      assert.deepEqual(await page.evaluate(() => [v.style.opacity, v.style.transition]), ['0.2', 'opacity 0.6s']);
    }
    await page.waitForFunction(() => getComputedStyle(v).opacity === '1' && v.style.opacity === '1');
    const { clicks, changes } = await page.evaluate(() => window.__fade);
    assert.equal(clicks.length, offsets.length);
    const dimmed = changes.find((c) => c.opacity === '0.2');
    assert.ok(dimmed.t - clicks[0] < 100, 'dims at the click');
    const bright = changes.find((c) => c.opacity === '1');
    const after = bright.t - clicks[0];
    // Later clicks start timers of their own; none of them may delay the first's.
    const latest = Math.min(850, clicks.length > 1 ? clicks[1] - clicks[0] + 645 : Infinity);
    assert.ok(after >= 645 && after < latest, `brightens ${after.toFixed(0)} ms after the first click`);
    assert.equal(bright.transition, 'opacity 0.6s', 'the transition stays');
    assert.equal(await page.textContent('#note'), 'Skin picker — active');
  }));
}

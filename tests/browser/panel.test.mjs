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

// Records the timers the page starts and cancels, and what the video's inline opacity
// is right after each timer's callback has run. Timing itself is left to the browser:
// the test checks which delay each click asks for, not how promptly a busy machine
// keeps it.
const TIMER_RECORDER = () => {
  const timers = { started: [], cleared: 0, fired: [] };
  window.__timers = timers;
  const start = window.setTimeout.bind(window);
  const clear = window.clearTimeout.bind(window);
  window.setTimeout = (callback, ms, ...rest) => {
    const index = timers.started.push({ ms, at: performance.now() }) - 1;
    return start(() => {
      callback(...rest);
      const video = document.getElementById('v');
      timers.fired.push({ index, at: performance.now(), opacity: video.style.opacity });
    }, ms);
  };
  window.clearTimeout = (id) => { timers.cleared += 1; clear(id); };
};

// Clicks "Skin picker" and reads the video's inline style in the same task, so the dim
// is seen at the click itself.
const clickSkinPicker = (page) => page.evaluate(() => {
  [...document.querySelectorAll('#panel .item')].find((b) => b.textContent === 'Skin picker').click();
  const video = document.getElementById('v');
  return [video.style.opacity, video.style.transition];
});

const fadeCases = [
  ['one click', [0]],
  ['two clicks 300 ms apart brighten 650 ms after the first', [0, 300]],
];
for (const [label, offsets] of fadeCases) {
  test(`fade: ${label}`, () => withPage(env, { init: TIMER_RECORDER }, async (page) => {
    await waitPlaying(page);
    for (const [i, offset] of offsets.entries()) {
      if (i > 0) await page.waitForTimeout(offset - offsets[i - 1]);
      assert.deepEqual(await clickSkinPicker(page), ['0.2', 'opacity 0.6s'], `dims at click ${i + 1}`);
    }
    await page.waitForFunction((n) => window.__timers.fired.length === n, offsets.length);
    const { started, cleared, fired } = await page.evaluate(() => window.__timers);
    assert.deepEqual(started.map((t) => t.ms), offsets.map(() => 650), 'one 650 ms timer per click');
    assert.equal(cleared, 0, 'no timer is cancelled');
    // The first click's timer is the first to fire, and it brightens the video.
    assert.equal(fired[0].index, 0);
    assert.equal(fired[0].opacity, '1');
    assert.ok(fired[0].at - started[0].at >= 645, 'the video stays dim until its timer is due');
    await page.waitForFunction(() => getComputedStyle(v).opacity === '1');
    assert.equal(await page.evaluate(() => v.style.transition), 'opacity 0.6s', 'the transition stays');
    assert.equal(await page.textContent('#note'), 'Skin picker — active');
  }));
}

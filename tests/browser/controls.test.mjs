// The control bar: play/pause, seeking, volume, speed, a local file and fullscreen.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DEMO_CLIP, localClip, useSuite, waitPlaying, pagesAtOnce, withPage } from './support.mjs';

const env = useSuite();

const video = (page) => page.evaluate(() => {
  const v = document.getElementById('v');
  return { paused: v.paused, time: v.currentTime, duration: v.duration, volume: v.volume, muted: v.muted,
    rate: v.playbackRate, src: v.src, inPage: v.isConnected };
});

// Pauses the video at a position and waits for the seek to settle.
const pauseAt = (page, t) => page.evaluate((t) => new Promise((done) => {
  const v = document.getElementById('v');
  v.pause();
  v.addEventListener('seeked', () => done(), { once: true });
  v.currentTime = t;
}), t);

const seeked = (page) => page.waitForFunction(() => !document.getElementById('v').seeking);

describe('controls', { concurrency: pagesAtOnce(4) }, () => {
  test('play/pause toggles the video and keeps its label', () => withPage(env, {}, async (page) => {
    await waitPlaying(page);
    for (const pausedAfter of [true, false, true]) {
      await page.click('#play');
      assert.equal((await video(page)).paused, pausedAfter);
      assert.equal(await page.textContent('#play'), '▶ Play/Pause');
    }
  }));

  test('seeking moves by ten seconds from the current position', () => withPage(env, {}, async (page) => {
    await waitPlaying(page);
    // What the buttons ask the element for, before the browser clamps it.
    const asked = await page.evaluate(async () => {
      const v = document.getElementById('v');
      v.pause();
      const wanted = [];
      Object.defineProperty(v, 'currentTime', { configurable: true, get: () => 13.25, set: (t) => wanted.push(t) });
      document.getElementById('back').click();
      document.getElementById('fwd').click();
      delete v.currentTime;
      return wanted;
    });
    assert.deepEqual(asked, [3.25, 23.25]);
    const cases = [
      ['-10s at 4 s lands at the start', 4, '#back', 0],
      ['+10s at 4 s reaches the end', 4, '#fwd', 10],
      ['+10s at 0.5 s reaches the end', 0.5, '#fwd', 10],
    ];
    for (const [label, from, button, to] of cases) {
      await pauseAt(page, from);
      await page.click(button);
      await seeked(page);
      assert.equal((await video(page)).time, to, label);
    }
  }));

  test('+10s while playing wraps to the start and keeps playing', () => withPage(env, {}, async (page) => {
    await waitPlaying(page);
    await page.click('#fwd');
    await page.waitForFunction(() => { const v = document.getElementById('v'); return !v.paused && v.currentTime > 0.2 && v.currentTime < 3; });
  }));

  test('volume follows the slider\'s input only, and never unmutes', () => withPage(env, {}, async (page) => {
    await waitPlaying(page);
    assert.equal(Number(await page.inputValue('#vol')), 0.8, 'slider starts at 0.8');
    let state = await video(page);
    assert.equal(state.volume, 1, 'full volume until the slider moves');
    assert.equal(state.muted, true);
    await page.$eval('#vol', (s) => { s.value = '0.3'; s.dispatchEvent(new Event('change')); });
    assert.equal((await video(page)).volume, 1, 'a change event alone sets nothing');
    await page.$eval('#vol', (s) => { s.value = '.8'; });
    for (const [key, volume] of [['ArrowLeft', 0.75], ['ArrowLeft', 0.7], ['End', 1], ['Home', 0], ['ArrowRight', 0.05]]) {
      await page.press('#vol', key);
      state = await video(page);
      assert.ok(Math.abs(state.volume - volume) < 1e-9, `${key}: volume ${state.volume}, expected ${volume}`);
      assert.equal(state.muted, true);
    }
  }));

  test('speed sets the playback rate from the chosen text', () => withPage(env, {}, async (page) => {
    await waitPlaying(page);
    assert.equal((await video(page)).rate, 1);
    for (const [label, rate] of [['.25', 0.25], ['2', 2], ['.5', 0.5], ['1.5', 1.5], ['1', 1]]) {
      await page.selectOption('#speed', { label });
      assert.equal((await video(page)).rate, rate, label);
    }
  }));

  test('a local file plays in the same video; the labels stay; a cancelled pick changes nothing', () =>
    withPage(env, {}, async (page) => {
      await waitPlaying(page);
      await page.selectOption('#speed', { label: '2' });
      await page.setInputFiles('#file', localClip());
      await waitPlaying(page);
      const state = await video(page);
      assert.match(state.src, /^blob:/, 'the chosen file plays');
      assert.equal(state.inPage, true);
      assert.equal(state.muted, true, 'still muted');
      assert.equal(state.rate, 1, 'the new source resets the rate');
      assert.equal(await page.inputValue('#speed'), '2', 'while the selector keeps its choice');
      assert.equal(await page.textContent('.playing'), '▶ PLAYING demo video');
      assert.equal(await page.textContent('#srcname'), 'Big Buck Bunny (test-videos.co.uk)');
      await page.setInputFiles('#file', []);
      assert.equal((await video(page)).src, state.src, 'cancelling keeps the chosen file');
      assert.notEqual(state.src, DEMO_CLIP);
    }));

  test('fullscreen shows the stage, with its playing tag', () => withPage(env, {}, async (page) => {
    await waitPlaying(page);
    await page.click('#fs');
    await page.waitForFunction(() => document.fullscreenElement !== null);
    assert.equal(await page.evaluate(() => document.fullscreenElement.id), 'stage');
  }));
});

// The address field and the Load button: YouTube embeds versus media addresses.
// The page's own top-level names (v, stage, ...) are global lexical bindings, not
// window properties, so the page functions below name them directly.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DEMO_CLIP, EMBED_HOST, pagesAtOnce, until, useSuite, waitPlaying, withPage } from './support.mjs';

const env = useSuite();

const MEDIA = 'https://media.example.test/clips/intro.mp4';
// A source that the video cannot play makes the uncaught play() promise reject.
const PLAY_REJECTED = /NotSupportedError|no supported source/;

const embedSrc = (id) => `https://${EMBED_HOST}/embed/${id}?autoplay=1&mute=1`;

async function load(page, text) {
  await page.fill('#url', text);
  await page.click('#load');
}

const stageState = (page) => page.evaluate(() => {
  const stage = document.getElementById('stage');
  return {
    children: [...stage.children].map((e) => e.tagName.toLowerCase()),
    frames: [...stage.querySelectorAll('iframe')].map((f) => Object.fromEntries([...f.attributes].map((a) => [a.name, a.value]))),
    videoInPage: v.isConnected,
    videoSrc: v.src,
    note: document.getElementById('note').textContent,
    field: document.getElementById('url').value,
  };
});

const NOTE = 'Load a local file or paste a video/YouTube URL below. Drivers/codecs inherited from your browser.';

describe('addresses that name a YouTube video become an embed', { concurrency: pagesAtOnce(6) }, () => {
  const cases = [
    ['watch address', 'https://www.youtube.com/watch?v=dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
    ['watch address, v among other keys', 'https://www.youtube.com/watch?feature=share&v=aqz-KE-bpKQ&t=9', 'aqz-KE-bpKQ'],
    ['short link', 'https://youtu.be/M7lc1UVf-VE', 'M7lc1UVf-VE'],
    ['embed address', 'https://www.youtube.com/embed/_OBlgSz8sSM?rel=0', '_OBlgSz8sSM'],
    ['blanks around it', '   https://youtu.be/dQw4w9WgXcQ\t ', 'dQw4w9WgXcQ'],
    ['longer id: its first eleven', 'https://www.youtube.com/watch?v=dQw4w9WgXcQxyz123', 'dQw4w9WgXcQ'],
    ['a short run is skipped for a later marker', 'https://youtu.be/abc?v=ABCDEFGHIJK', 'ABCDEFGHIJK'],
    ['the leftmost marker wins', 'https://www.youtube.com/embed/AAAAAAAAAAA?v=BBBBBBBBBBB', 'AAAAAAAAAAA'],
    ['media address holding "v=" and eleven id characters', 'https://media.example.test/clips/intro.mp4?rev=abcdefghijk', 'abcdefghijk'],
    ['bare marker', 'v=0123456789_', '0123456789_'],
  ];
  for (const [label, text, id] of cases) {
    test(label, () => withPage(env, {}, async (page, handle) => {
      await waitPlaying(page);
      await load(page, text);
      await page.waitForFunction(() => v.paused);
      const state = await stageState(page);
      assert.deepEqual(state.children, ['iframe'], 'the embed replaces the whole stage');
      assert.deepEqual(state.frames, [{ width: '100%', height: '560', allowfullscreen: '', src: embedSrc(id) }]);
      assert.equal(state.videoInPage, false, 'the video left the page');
      assert.equal(state.videoSrc, `${DEMO_CLIP}#t=3`, 'the video keeps its source');
      assert.equal(state.note, NOTE, 'loading writes no note');
      assert.equal(state.field, text, 'the field keeps its text');
      await until(() => handle.requests.includes(embedSrc(id)), 'the embed frame asks the embed host');
    }));
  }
});

describe('other addresses go to the video as media', { concurrency: pagesAtOnce(6) }, () => {
  const cases = [
    ['shorter id', 'https://www.youtube.com/watch?v=dQw4w9WgXc'],
    ['V= in capitals', 'https://www.youtube.com/watch?V=dQw4w9WgXcQ'],
    ['short-link host in capitals', 'https://YOUTU.BE/dQw4w9WgXcQ'],
    ['EMBED/ in capitals', 'https://www.youtube.com/EMBED/dQw4w9WgXcQ'],
    ['no marker', 'https://www.youtube.com/shorts/dQw4w9WgXcQ'],
    ['a character outside the id set', 'https://youtu.be/dQw4w9WgX!Q'],
  ];
  for (const [label, text] of cases) {
    test(label, () => withPage(env, { allowErrors: [PLAY_REJECTED] }, async (page, handle) => {
      await waitPlaying(page);
      await load(page, text);
      const state = await stageState(page);
      assert.deepEqual(state.children, ['video', 'div'], 'the stage keeps the video and its tag');
      assert.equal(state.videoInPage, true);
      assert.equal(state.videoSrc, new URL(text).href);
      assert.equal(state.note, NOTE);
      // The YouTube stand-in answers with HTML, which the video cannot play.
      await page.waitForFunction(() => v.error !== null);
      await until(() => handle.requests.includes(new URL(text).href), 'the video asks for the address');
    }));
  }

  test('a playable media address plays in the stage', () => withPage(env, { media: [MEDIA] }, async (page) => {
    await waitPlaying(page);
    await page.selectOption('#speed', { label: '1.5' });
    await load(page, `  ${MEDIA}  `);
    await waitPlaying(page);
    assert.equal(await page.evaluate(() => v.src), MEDIA);
    assert.equal(await page.evaluate(() => v.playbackRate), 1, 'the new source resets the rate');
    assert.equal(await page.textContent('.playing'), '▶ PLAYING demo video');
  }));

  test('a relative address reaches the responder, which answers with the page', () =>
    withPage(env, { allowErrors: [PLAY_REJECTED] }, async (page, handle) => {
      await waitPlaying(page);
      await load(page, 'clips/intro.mp4');
      const expected = `${env.player.origin}/clips/intro.mp4`;
      await page.waitForFunction(() => v.error !== null);
      assert.equal(await page.evaluate(() => v.error.code), 4, 'MEDIA_ERR_SRC_NOT_SUPPORTED');
      assert.equal(await page.evaluate(() => v.src), expected);
      await until(() => handle.requests.includes(expected), 'the video asks the responder');
    }));

  for (const [label, text] of [['empty field', ''], ['blank field', '  \t  ']]) {
    test(`${label}: Load does nothing`, () => withPage(env, {}, async (page) => {
      await waitPlaying(page);
      const before = await stageState(page);
      await load(page, text);
      await waitPlaying(page);
      assert.deepEqual(await stageState(page), { ...before, field: text });
    }));
  }
});

test('after an embed: a new embed replaces it, a media address goes to the hidden video', () =>
  withPage(env, { media: [MEDIA] }, async (page) => {
    await waitPlaying(page);
    await load(page, 'https://youtu.be/dQw4w9WgXcQ');
    await load(page, 'https://www.youtube.com/watch?v=aqz-KE-bpKQ');
    let state = await stageState(page);
    assert.deepEqual(state.frames.map((f) => f.src), [embedSrc('aqz-KE-bpKQ')]);
    await load(page, MEDIA);
    await waitPlaying(page);
    assert.equal(await page.evaluate(() => v.src), MEDIA);
    state = await stageState(page);
    assert.deepEqual(state.frames.map((f) => f.src), [embedSrc('aqz-KE-bpKQ')], 'the embed stays');
    assert.equal(state.videoInPage, false, 'the video plays outside the page');
    await page.click('#fs');
    await page.waitForFunction(() => document.fullscreenElement !== null);
    assert.equal(await page.evaluate(() => document.fullscreenElement.id), 'stage', 'fullscreen shows the embed\'s stage');
  }));

test('Enter in the address field does nothing', () => withPage(env, {}, async (page) => {
  await waitPlaying(page);
  const address = page.url();
  await page.fill('#url', 'https://youtu.be/dQw4w9WgXcQ');
  await page.press('#url', 'Enter');
  await waitPlaying(page);
  const state = await stageState(page);
  assert.deepEqual(state.children, ['video', 'div']);
  assert.equal(state.videoSrc, `${DEMO_CLIP}#t=3`);
  assert.equal(page.url(), address);
}));

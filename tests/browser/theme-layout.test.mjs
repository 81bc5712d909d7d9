// Themes from the address and from the selector, and the framed layout.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { THEMES as CATALOGUE, THEME_NAMES, readColour, useSuite, pagesAtOnce, withPage } from './support.mjs';

const env = useSuite();

// name: background, panel, text, accent, from the catalogue.
const THEMES = Object.fromEntries(CATALOGUE.map((theme) => [theme.name, theme.colours]));

// The themes whose text is dark: framed, their header and bar take the theme's panel
// colour at the frame's opacity (217/255), and the frame itself the theme's background.
const DARK_TEXT = new Set(CATALOGUE.filter((theme) => theme.frame === 'light').map((theme) => theme.name));

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};
// A translucent computed colour, whichever form the browser writes it in, as "rgba(r, g, b, a)"
// with whole channels and the opacity to two places.
const rgba = (text) => {
  const { c, a } = readColour(text);
  return `rgba(${c.map((v) => Math.round(v)).join(', ')}, ${a.toFixed(2)})`;
};
const hexRgba = (hex, a) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${n >> 16}, ${(n >> 8) & 255}, ${n & 255}, ${a.toFixed(2)})`;
};

// What the page shows of its theme, after the frame wrapper has run.
async function themeLook(page) {
  const look = await page.evaluate(() => {
    const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
    const root = document.documentElement.style;
    const s = document.getElementById('theme');
    return {
      vars: ['--bg', '--panel', '--txt', '--acc'].map((p) => root.getPropertyValue(p)),
      panel: css('#panel', 'backgroundColor'),
      text: css('body', 'color'),
      itemText: css('.item', 'color'),
      badge: css('.badge', 'backgroundColor'),
      button: css('.bar button', 'backgroundColor'),
      backdrop: css('body', 'backgroundColor'),
      header: css('header', 'backgroundColor'),
      bar: css('.bar', 'backgroundColor'),
      frame: css('#playerframe', 'backgroundColor'),
      selected: s.value,
      selectedIndex: s.selectedIndex,
    };
  });
  for (const key of ['header', 'bar', 'frame']) look[key] = rgba(look[key]);
  return look;
}

function expectedLook(name, selected = name) {
  const [bg, panel, txt, acc] = THEMES[THEME_NAMES.includes(name) ? name : 'github-dark'];
  return {
    vars: [bg, panel, txt, acc],
    panel: rgb(panel),
    text: rgb(txt),
    itemText: rgb(txt),
    badge: rgb(acc),
    button: rgb(acc),
    // The frame's fixed backdrop and translucent bars hide the theme's background, except
    // where the theme's dark text needs the theme's own colours behind it.
    backdrop: 'rgb(16, 16, 20)',
    header: DARK_TEXT.has(name) ? hexRgba(panel, 0.851) : 'rgba(22, 27, 34, 0.85)',
    bar: DARK_TEXT.has(name) ? hexRgba(panel, 0.851) : 'rgba(22, 27, 34, 0.85)',
    frame: DARK_TEXT.has(name) ? hexRgba(bg, 1) : 'rgba(0, 0, 0, 0.00)',
    selected,
    selectedIndex: THEME_NAMES.indexOf(selected),
  };
}

describe('every theme through ?theme=', { concurrency: pagesAtOnce(5) }, () => {
  for (const name of THEME_NAMES) {
    test(name, () => withPage(env, { query: `?theme=${name}` }, async (page) => {
      assert.deepEqual(await themeLook(page), expectedLook(name));
    }));
  }
});

describe('theme key cases', { concurrency: pagesAtOnce(5) }, () => {
  const cases = [
    ['no query', '', 'github-dark', 'github-dark'],
    ['empty value', '?theme=', 'github-dark', 'github-dark'],
    ['other letter case', '?theme=Nord', 'github-dark', ''],
    ['other letter case inside', '?theme=github-Light', 'github-dark', ''],
    ['unknown name', '?theme=sunset', 'github-dark', ''],
    ['name of an object property', '?theme=constructor', 'github-dark', ''],
    ['plus decodes to a blank', '?theme=+nord', 'github-dark', ''],
    ['repeated key: first counts', '?theme=nord&theme=dracula', 'nord', 'nord'],
    ['percent-encoded letters', '?theme=%6E%6Fr%64', 'nord', 'nord'],
    ['percent-encoded hyphen', '?theme=hot%2Dpink', 'hot-pink', 'hot-pink'],
    ['fullscreen key after', '?theme=nord&fullscreen', 'nord', 'nord'],
    ['fullscreen key before', '?fullscreen&theme=tokyo-night', 'tokyo-night', 'tokyo-night'],
    ['demo key', '?theme=candy&demo=0', 'candy', 'candy'],
  ];
  for (const [label, query, colours, selected] of cases) {
    test(`${label} (${query || 'none'})`, () => withPage(env, { query }, async (page) => {
      const expected = expectedLook(colours, selected);
      if (selected === '') expected.selectedIndex = -1;
      assert.deepEqual(await themeLook(page), expected);
    }));
  }
});

test('selector: every theme in catalogue order; a change recolours at once, a reload restores the address', () =>
  withPage(env, { query: '?theme=nord' }, async (page) => {
    const options = await page.$$eval('#theme option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, THEME_NAMES.map((n) => [n, n]));
    const address = page.url();
    for (const name of ['vintage-radio', 'github-light', 'hot-pink']) {
      await page.selectOption('#theme', name);
      assert.deepEqual(await themeLook(page), expectedLook(name));
    }
    assert.equal(page.url(), address, 'choosing a theme must not touch the address');
    await page.reload({ waitUntil: 'domcontentloaded' });
    assert.deepEqual(await themeLook(page), expectedLook('nord'));
  }));

describe('layout', { concurrency: pagesAtOnce(4) }, () => {
  for (const width of [1440, 1200, 1024, 700]) {
    test(`${width} px wide`, () => withPage(env, { viewport: { width, height: 900 }, query: '?theme=github-light' }, async (page) => {
      const box = await page.evaluate(() => {
        const r = (sel) => { const b = document.querySelector(sel).getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height }; };
        return {
          frame: r('#playerframe'), main: r('main'), panel: r('#panel'), stage: r('#stage'), video: r('#v'),
          bodyChildren: [...document.body.childNodes].map((n) => n.id || n.nodeName),
          inner: document.documentElement.clientWidth,
        };
      });
      assert.deepEqual(box.bodyChildren, ['playerframe'], 'the frame is the body\'s only child');
      // The page is taller than the window: headless Chromium's scrollbar lies over the
      // page, Firefox's takes its width from the window (12 px with GTK's). The frame
      // fills and centres within what is left.
      assert.ok(box.inner <= width && box.inner >= width - 20, `${box.inner} px of the ${width} px window beside the scrollbar`);
      const frameWidth = Math.min(1380, box.inner - 44);
      assert.equal(box.frame.w, frameWidth, 'frame width');
      assert.equal(box.frame.x, (box.inner - frameWidth) / 2, 'frame centred');
      assert.equal(box.frame.y, 22, 'frame below the 22 px padding');
      assert.equal(box.panel.w, 320, 'panel column');
      assert.ok(box.panel.x < box.stage.x, 'panel left of the stage');
      assert.equal(box.panel.x, box.main.x + 16);
      assert.equal(box.stage.x, box.panel.x + 320 + 16);
      assert.equal(box.stage.x + box.stage.w, box.main.x + box.main.w - 16, 'stage takes the rest of the row');
      assert.ok(box.stage.h >= 480, `stage ${box.stage.h} px high`);
      assert.equal(box.panel.h, box.stage.h, 'panel and stage share the row height');
      assert.equal(box.video.w, box.stage.w, 'video fills the stage');
    }));
  }
});

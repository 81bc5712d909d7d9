// Every theme can be read: the WCAG 2 contrast ratio of each text of the framed page with
// the colour actually painted behind it, worked out from the computed styles of the text's
// element and of its ancestors (their background colours, their opacity), composited
// down to one opaque colour.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { THEME_NAMES, pagesAtOnce, readColour, useSuite, withPage } from './support.mjs';

const env = useSuite();

// The texts measured, each by the element whose colour it is drawn in.
const TEXTS = [
  ['title', 'header h1'],
  ['tagline', 'header > span:not(.badge)'],
  ['"Theme" label', 'header label'],
  ['"Volume" label', '.bar label:has(> #vol)'],
  ['"Speed" label', '.bar label:has(> #speed)'],
  ['file picker text ("No file chosen")', '#file'],
  ['panel heading', '#panel h2'],
  ['status line', '#note'],
  ['skin section heading', '#skinpicker h2'],
  ['"Skin" label', '#skinpicker label'],
  ['equalizer heading', '#equnique h2'],
  ['band frequency', '#equnique label'],
  ['clock line', '#equnique p'],
  ['clock', '#playclock'],
  ['sources list', '#equnique li'],
];

// What the page computes for each text: its colour and size, and from the element out to
// the root, each box's background colour, background image and opacity. A background
// picture that the browser cannot decode paints nothing; under the player's server the
// skin photo is always such a one (the request is answered with the page).
function computedLayers(page, texts) {
  return page.evaluate(async (texts) => {
    const decodes = new Map();
    const paints = (image) => {
      const url = /^url\("(.*)"\)$/.exec(image);
      if (!url) return Promise.resolve(image !== 'none');
      if (!decodes.has(url[1])) {
        const img = new Image();
        img.src = url[1];
        decodes.set(url[1], img.decode().then(() => true, () => false));
      }
      return decodes.get(url[1]);
    };
    const out = [];
    for (const [name, selector] of texts) {
      const el = document.querySelector(selector);
      if (!el) throw new Error(`no element for ${name} (${selector})`);
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        layers.push({
          box: e.tagName.toLowerCase() + (e.id ? `#${e.id}` : ''),
          background: s.backgroundColor,
          image: (await paints(s.backgroundImage)) ? s.backgroundImage : 'none',
          opacity: Number(s.opacity),
        });
      }
      const s = getComputedStyle(el);
      out.push({ name, color: s.color, size: parseFloat(s.fontSize), weight: Number(s.fontWeight), layers });
    }
    return out;
  }, texts);
}

// Source-over compositing of `top` on `bottom`, neither premultiplied.
function over(top, bottom) {
  const a = top.a + bottom.a * (1 - top.a);
  if (a === 0) return { c: [0, 0, 0], a: 0 };
  return { c: top.c.map((t, i) => (t * top.a + bottom.c[i] * bottom.a * (1 - top.a)) / a), a };
}

// The text's colour and the colour behind it as they reach the screen. Going out from the
// element, each box's background lies under everything its descendants paint, and its
// opacity fades the whole group onto what lies below; the canvas under it all is white.
function paintedPair(text) {
  let behind = { c: [0, 0, 0], a: 0 };
  let glyph = readColour(text.color);
  for (const layer of text.layers) {
    if (layer.image !== 'none') throw new Error(`${text.name}: ${layer.box} paints a picture (${layer.image}); no one colour lies behind`);
    const bg = readColour(layer.background);
    behind = over(behind, bg);
    glyph = over(glyph, bg);
    behind = { c: behind.c, a: behind.a * layer.opacity };
    glyph = { c: glyph.c, a: glyph.a * layer.opacity };
  }
  const canvas = { c: [255, 255, 255], a: 1 };
  return [over(glyph, canvas).c, over(behind, canvas).c];
}

const luminance = (c) => {
  const [r, g, b] = c.map((v) => {
    const s = v / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};

function contrastRatio(x, y) {
  const [l1, l2] = [luminance(x), luminance(y)].sort((p, q) => q - p);
  return (l1 + 0.05) / (l2 + 0.05);
}

// Large text (24 px and more, or 18.66 px, that is 14 pt, and bold) needs 3:1; other text 4.5:1.
const required = (text) => (text.size >= 24 || (text.size >= 18.66 && text.weight >= 700) ? 3 : 4.5);

const hex = (c) => '#' + c.map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');

// Each text's ratio, and the texts that fall short.
async function readability(page) {
  const rows = (await computedLayers(page, TEXTS)).map((text) => {
    const [fg, bg] = paintedPair(text);
    return { name: text.name, ratio: contrastRatio(fg, bg), needs: required(text), fg: hex(fg), bg: hex(bg) };
  });
  const short = rows.filter((r) => r.ratio < r.needs)
    .map((r) => `${r.name}: ${r.ratio.toFixed(2)}:1 (needs ${r.needs}:1), ${r.fg} on ${r.bg}`);
  return { rows, short };
}

describe('the arithmetic', () => {
  test('contrast ratios of known pairs', () => {
    for (const [x, y, ratio] of [
      [[0, 0, 0], [255, 255, 255], 21],
      [[255, 255, 255], [255, 255, 255], 1],
      [[118, 118, 118], [255, 255, 255], 4.54],
      [[119, 119, 119], [255, 255, 255], 4.48],
      [[89, 89, 89], [255, 255, 255], 7],
    ]) {
      assert.equal(Number(contrastRatio(x, y).toFixed(2)), ratio, `${x} on ${y}`);
      assert.equal(contrastRatio(x, y), contrastRatio(y, x), 'the order of the pair does not matter');
    }
  });

  test('translucent layers composite down to what shows', () => {
    const text = (layers, color = 'rgb(0, 0, 0)') => ({ name: 't', color, layers: layers.map(([background, opacity = 1]) =>
      ({ box: 'div', background, image: 'none', opacity })) });
    const cases = [
      ['opaque parent', [['rgba(0, 0, 0, 0)'], ['rgb(16, 16, 20)']], [[0, 0, 0], [16, 16, 20]]],
      ['translucent box on an opaque one', [['rgba(255, 255, 255, 0.5)'], ['rgb(0, 0, 0)']], [[0, 0, 0], [127.5, 127.5, 127.5]]],
      ['srgb colour form', [['color(srgb 1 1 1 / 0.5)'], ['rgb(0, 0, 0)']], [[0, 0, 0], [127.5, 127.5, 127.5]]],
      ['nothing opaque: the white canvas', [['rgba(0, 0, 0, 0)']], [[0, 0, 0], [255, 255, 255]]],
      ['a faded group fades its text too', [['rgb(0, 0, 0)', 0.5], ['rgb(255, 255, 255)']], [[127.5, 127.5, 127.5], [127.5, 127.5, 127.5]]],
    ];
    for (const [label, layers, expected] of cases) {
      const [fg, bg] = paintedPair(text(layers));
      assert.deepEqual([fg, bg].map((c) => c.map((v) => Number(v.toFixed(3)))), expected, label);
    }
    assert.throws(() => paintedPair({ name: 't', color: 'rgb(0, 0, 0)', layers: [{ box: 'div', background: 'rgb(0, 0, 0)', image: 'linear-gradient(red, blue)', opacity: 1 }] }),
      /paints a picture/);
  });
});

// Every theme of the catalogue from the address, and a name that is no theme (github-dark's colours).
describe('every text reads on what is painted behind it', { concurrency: pagesAtOnce(5) }, () => {
  for (const query of [...THEME_NAMES.map((n) => `?theme=${n}`), '?theme=GitHub-light']) {
    test(query, (t) => withPage(env, { query }, async (page) => {
      const { rows, short } = await readability(page);
      t.diagnostic(rows.map((r) => `${r.name} ${r.ratio.toFixed(2)}`).join('; '));
      assert.deepEqual(short, []);
    }));
  }
});

test('a theme chosen in the selector reads at once, in both directions', () => withPage(env, { query: '?theme=github-dark' }, async (page) => {
  for (const name of ['candy', 'nord', 'solarized-light', 'github-dark']) {
    await page.selectOption('#theme', name);
    assert.deepEqual((await readability(page)).short, [], name);
  }
}));

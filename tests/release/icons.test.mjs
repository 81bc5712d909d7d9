// The Linux packages' icons: the committed PNGs of the hicolor theme are what the icon
// generator draws from the SVG, byte for byte, in every size it names.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { buildPng, HICOLOR_SIZES, hicolorFile, ICON_SOURCE } from '../../tools/generate/make-icon.mjs';

const source = readFileSync(ICON_SOURCE, 'utf8');
for (const size of HICOLOR_SIZES) {
  test(`the ${size} px icon is the generator's drawing of the SVG`, () => {
    assert.ok(buildPng(source, size).equals(readFileSync(hicolorFile(size))),
      'run node tools/generate/make-icon.mjs and commit the result');
  });
}

// A file that tells the user in its own words what the banner shows (the manual page,
// the Windows README) held to the banner the program prints: each claim is found in
// the file's text and checked against the banners of a few runs, so that neither the
// program nor the file can change alone.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { startServer } from './harness.mjs';
import { readBanner } from './printed-texts.mjs';

// The runs whose banners the claims are checked against.
const runs = {
  plain: [],
  themed: ['--theme', 'nord'],
  fullscreen: ['--theme', 'nord', '--fullscreen'],
  geometry: ['--geometry', '640x480'],
};

// Each run's banner: its lines, its address and the port.
async function bannersOfRuns() {
  const banners = {};
  for (const [name, args] of Object.entries(runs)) {
    const server = await startServer(['--no-open', '--port', '0', ...args]);
    try {
      banners[name] = { ...readBanner(server.banner), lines: server.banner.split(/\r?\n/).slice(0, -1) };
    } finally {
      await server.stop();
    }
  }
  return banners;
}

export const numberWords = { one: 1, two: 2, three: 3, four: 4 };

// claims: [what the file says, the pattern that finds it in the text (its groups: the
// words the file uses), check(found, banners) giving [what the banners show, what the
// file says]]. readText gives the file's text with its white space as single blanks.
export function describeBannerCopy(title, readText, claims) {
  describe(title, () => {
    let text;
    let banners;
    before(async () => {
      text = readText();
      banners = await bannersOfRuns();
    });
    for (const [what, pattern, check] of claims) {
      test(what, () => {
        const found = pattern.exec(text);
        assert.ok(found, `the file no longer says this (${pattern})`);
        const [shown, said] = check(found, banners);
        assert.deepEqual(shown, said);
      });
    }
  });
}

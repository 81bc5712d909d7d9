// The texts that list or count the themes in words of their own, held to the catalogue
// (assets/themes.txt), which the program and the page are built from: after a change to
// the catalogue each failure here names the file to mend and what it must say. The
// program's own lists are held by the unit and process tests, the page's by its
// generator's check (tests/browser/page-file.test.mjs).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { readCatalogue, THEME_NAMES } from '../../tools/lib/theme-catalogue.mjs';
import { themesLine } from '../process/printed-texts.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const read = (file) => readFileSync(path.join(root, file), 'utf8');

// The number in words, as English prose writes it (1 to 99).
const ones = ['', 'one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten', 'eleven',
  'twelve', 'thirteen', 'fourteen', 'fifteen', 'sixteen', 'seventeen', 'eighteen', 'nineteen'];
const tens = ['', '', 'twenty', 'thirty', 'forty', 'fifty', 'sixty', 'seventy', 'eighty', 'ninety'];
function inWords(n) {
  if (n < 20) return ones[n];
  return tens[Math.floor(n / 10)] + (n % 10 ? `-${ones[n % 10]}` : '');
}

// The default theme, from the settings record's initial value.
const defaultTheme = /const char\* theme_name = "([^"]+)";/.exec(read('launcher/launch_options.h'))[1];

// [file, what it says, read(text) giving what it says now, or null when it no longer says
// it, and what it must say].
const places = [
  ['README.md', 'the themes line of the --help output it shows',
    (text) => /^Themes \(.*$/m.exec(text.slice(text.indexOf('$ tapeowl-bluefern22 --help')))?.[0] ?? null,
    themesLine],
  ['packaging/linux/tapeowl-bluefern22.1.in', 'the names of its THEMES section, the default marked',
    (text) => /^\.SH THEMES\n([\s\S]*?)\.?\n\.SH /m.exec(text)?.[1].split(/,\s*/) ?? null,
    THEME_NAMES.map((name) => (name === defaultTheme ? `${name} (the default)` : name))],
  // A release's entry tells what it brought; the newest entry that counts the themes must
  // count the catalogue's (mend it while unreleased, or add an entry for the next version).
  ['packaging/debian/changelog.in', 'the count of themes in its newest entry that counts them',
    (text) => /\b([a-z]+(?:-[a-z]+)?) themes\b/.exec(text)?.[1] ?? null,
    inWords(THEME_NAMES.length)],
];

describe('the texts that list the themes agree with assets/themes.txt', () => {
  test('the number words', () => {
    assert.deepEqual([1, 13, 20, 21, 40, 99].map(inWords), ['one', 'thirteen', 'twenty', 'twenty-one', 'forty', 'ninety-nine']);
  });
  test('the default theme is the catalogue\'s', () => assert.ok(THEME_NAMES.includes(defaultTheme), defaultTheme));
  for (const [file, what, says, expected] of places) {
    test(`${file}: ${what}`, () => {
      const said = says(read(file));
      assert.notEqual(said, null, `${file} no longer shows ${what}: this test reads it`);
      assert.deepEqual(said, expected, `${file}: ${what} must follow assets/themes.txt`);
    });
  }
});

// The reader stops where the build stops (cmake/theme-catalogue.cmake), with the line.
describe('the catalogue\'s reader', () => {
  const good = 'nord  #2e3440 #3b4252 #eceff4 #88c0d0  dark';
  test('reads names, colours and frames, past comments and empty lines', () => {
    assert.deepEqual(readCatalogue(`# head\n\n${good}\nx-1 #000000 #111111 #eeeeee #abcdef light\n`), [
      { name: 'nord', colours: ['#2e3440', '#3b4252', '#eceff4', '#88c0d0'], frame: 'dark' },
      { name: 'x-1', colours: ['#000000', '#111111', '#eeeeee', '#abcdef'], frame: 'light' },
    ]);
  });
  const refused = [
    ['a name in capitals', 'Nord #2e3440 #3b4252 #eceff4 #88c0d0 dark', /:1: not a theme/],
    ['a name that ends in a dash', 'nord- #2e3440 #3b4252 #eceff4 #88c0d0 dark', /:1: not a theme/],
    ['three colours', 'nord #2e3440 #3b4252 #eceff4 dark', /:1: not a theme/],
    ['a colour in capitals', 'nord #2E3440 #3b4252 #eceff4 #88c0d0 dark', /:1: not a theme/],
    ['no frame', 'nord #2e3440 #3b4252 #eceff4 #88c0d0', /:1: not a theme/],
    ['an indented line', ` ${good}`, /:1: not a theme/],
    ['a name twice', `${good}\n${good}`, /:2: nord is listed twice/],
    ['no theme at all', '# only a comment\n', /no theme/],
  ];
  for (const [what, text, message] of refused) {
    test(`refuses ${what}`, () => assert.throws(() => readCatalogue(text), message));
  }
});

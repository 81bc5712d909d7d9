// What the manual page of the Linux packages says of the banner, held to the banner the
// program prints (its options and themes are held to --help and --theme by the release
// tests, on the installed page).
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { describeBannerCopy, numberWords } from './banner-copies.mjs';

const source = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'packaging', 'linux',
  'tapeowl-bluefern22.1.in');

// The page's words as a reader sees them: font macros give their words (the alternating
// ones with no blank between them), other requests and comments nothing, font changes
// and escaped dashes their plain text.
function plainText(roff) {
  const words = roff.split('\n').map((line) => {
    const request = /^\.(B|I|BR|RB|IR|RI|BI|IB)\s+(.*)$/.exec(line);
    if (request) return request[1].length === 1 ? request[2] : request[2].split(/\s+/).join('');
    return line.startsWith('.') ? '' : line;
  });
  return words.join(' ').replace(/\\f[BIRP]/g, '').replace(/\\-/g, '-').replace(/\s+/g, ' ');
}

// The form of the address, with PORT and NAME in it, and what --fullscreen adds to it.
const address = /the player's address, (\S+PORT\S+NAME) \(followed by (\S+) with --fullscreen\)/;

describeBannerCopy('the manual page describes the banner the program prints', () => plainText(readFileSync(source, 'utf8')), [
  ['how many lines it has', /prints a banner of (\w+) lines/,
    ([, count], { plain }) => [plain.lines.length, numberWords[count]]],
  ['the address it names, with the port and the theme', address,
    ([, form], { themed }) => [themed.address, form.replace('PORT', themed.port).replace('NAME', 'nord')]],
  ['what --fullscreen adds to the address', address,
    ([, form, added], { fullscreen }) => [fullscreen.address, form.replace('PORT', fullscreen.port).replace('NAME', 'nord') + added]],
  ['the key that stops the player', /until it is interrupted with (\S+?)\./,
    ([, key], { plain }) => [plain.lines.at(-1).includes(key), true]],
  ['--geometry: the value as written, and the default', /Shows WxH in the banner, as written.*? The default is (\S+?)\./,
    ([, standard], { plain, geometry }) => [[geometry.lines[0].includes(' geometry=640x480 '), plain.lines[0].includes(` geometry=${standard} `)], [true, true]]],
  ['--fullscreen: what the banner shows', /--fullscreen Adds &fullscreen to the player's address and shows (\S+) in the banner/,
    ([, shown], { plain, fullscreen }) => [[fullscreen.lines[0].includes(` ${shown} `), plain.lines[0].includes(` ${shown} `)], [true, false]]],
]);

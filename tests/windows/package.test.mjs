// The ZIP for Windows users, as `cmake --build build-windows --target package` leaves it
// beside the executable: what it holds, and the executable in it run under Wine.
//
// Run by tools/wine-tests (TAPEOWL_EXE = the .exe, TAPEOWL_EXE_PREFIX = wine).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import { describeBannerCopy, numberWords } from '../process/banner-copies.mjs';
import { exe, run } from '../process/harness.mjs';
import { filesUnder, packageName, root, unpack, version, versionPattern } from '../release/project.mjs';

const top = `${packageName}-${version}-win64`;
const zip = path.join(path.dirname(exe), `${top}.zip`);
const prefix = (process.env.TAPEOWL_EXE_PREFIX || '').split(' ').filter(Boolean);

describe('the ZIP for Windows', () => {
  // Removed when this file ends, however it ends.
  const scratch = ownedTemporaryFolder('tapeowl-zip-');
  const unpacked = (name) => path.join(scratch, top, name);
  before(() => {
    assert.ok(existsSync(zip), `no ${zip}: build the package target first`);
    unpack(zip, scratch);
  });

  test('holds one folder named as the package, with the executable, README.txt and LICENSE.txt', () => {
    assert.deepEqual(filesUnder(scratch), [`${top}/LICENSE.txt`, `${top}/README.txt`, `${top}/${packageName}.exe`]);
    assert.ok(readFileSync(unpacked(`${packageName}.exe`)).equals(readFileSync(exe)), 'the packaged executable is the built one');
  });

  test('the licence and the README have Windows line ends', () => {
    const licence = readFileSync(path.join(root, 'LICENSE'), 'utf8');
    assert.equal(readFileSync(unpacked('LICENSE.txt'), 'utf8'), licence.replaceAll('\n', '\r\n'));
    const readme = readFileSync(unpacked('README.txt'), 'utf8');
    assert.doesNotMatch(readme, /(^|[^\r])\n/);
    assert.match(readme, new RegExp(`^Bluefern Reels 22 Player ${versionPattern} for Windows\r\n`));
  });

  // What a Windows user needs to know before and while running it, and every option the
  // program's own help names.
  test('README.txt tells how to unblock, start and stop it, what Windows may say, every option, the statuses and the licence', () => {
    const options = new Set(run(['--help']).stdout.match(/--[a-z-]+/g));
    options.add('--help');
    assert.ok(options.size >= 9, [...options].join(' '));
    const topics = [
      ['how to start it', /Double-click tapeowl-bluefern22\.exe/],
      ['how to stop it', /Ctrl-C/],
      ['the unsigned-file warning', /"More info", then "Run anyway"/],
      ['the Unblock step before unpacking', /Properties, tick "Unblock"/],
      ['Smart App Control', /Smart App Control blocks unsigned\s+programs/],
      ['the status after Ctrl-C', /0xC000013A \(shown as -1073741510\)/],
      ['the PowerShell encoding', /\[Console\]::OutputEncoding = \[System\.Text\.Encoding\]::UTF8/],
      ...[...options].map((option) => [option, new RegExp(`\\s${option}\\b`)]),
      ['the licence', /LICENSE\.txt/],
    ];
    const readme = readFileSync(unpacked('README.txt'), 'utf8');
    assert.deepEqual(topics.filter(([, pattern]) => !pattern.test(readme)).map(([topic]) => topic), []);
  });

  const lineCount = ([, count], { plain }) => [plain.lines.length, numberWords[count]];
  describeBannerCopy('README.txt describes the console lines the program prints',
    () => readFileSync(unpacked('README.txt'), 'utf8').replace(/\s+/g, ' '), [
      ['how many lines the console window shows', /A console window shows (\w+) lines/, lineCount],
      // The port it names is the default one, which tests/docs/facts.test.mjs holds.
      ['the address the browser opens, its query included, but for the port', /opens the player at (http:\S+?)\.? /,
        ([, said], { plain }) => [plain.address.replace(`:${plain.port}/`, ':PORT/'), said.replace(/:\d+\//, ':PORT/')]],
      ['the key that stops the player', /Press (\S+) in the console window/,
        ([, key], { plain }) => [plain.lines.at(-1).includes(key), true]],
      ['--fullscreen: what it adds to the address and shows', /--fullscreen add (\S+) to the address and show (\S+);/,
        ([, added, shown], { themed, fullscreen }) => [[fullscreen.address, fullscreen.lines[0].includes(` ${shown} `)],
          [themed.address.replace(`:${themed.port}/`, `:${fullscreen.port}/`) + added, true]]],
      ['--quiet and --verbose: the lines they leave out or print', /--quiet, --verbose leave out, or print, the (\w+) console lines/,
        lineCount],
      ['--geometry: shown in the console', /--geometry WxH window size shown in the console/,
        (_, { geometry }) => [geometry.lines[0].includes(' geometry=640x480 '), true]],
    ]);

  test('the executable in it prints the version line', () => {
    const packaged = unpacked(`${packageName}.exe`);
    const [file, args] = prefix.length ? [prefix[0], [...prefix.slice(1), packaged]] : [packaged, []];
    const result = spawnSync(file, [...args, '--version'], { encoding: 'utf8', timeout: 60_000 });
    if (result.error) throw result.error;
    assert.equal(result.status, 0, result.stderr);
    assert.match(result.stdout, new RegExp(`^bluefern22 ${versionPattern} .*\r\n$`));
    assert.equal(result.stdout, run(['--version']).stdout);
  });
});

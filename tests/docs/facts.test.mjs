// What the guides and the packages' texts state as facts, held to where each fact lives:
// the build folders that the README's packages and docs/releasing.md build in, the desktop
// file that the README's xdg-settings line names, the default port (launcher/launch_options.h)
// and the exit statuses in the README and the Windows README.txt. The README of the
// .tar.gz is held to the files the .tar.gz holds by tests/release/linux-packages.mjs.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { bannerLines, playerAddress } from '../process/printed-texts.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const read = (file) => readFileSync(path.join(root, file), 'utf8');
const flat = (file) => read(file).replace(/\s+/g, ' ');
const readme = read('README.md');

// Each package build's folder by its toolchain (none: the native build), from the
// commands that build the target package.
function packageFolders(text) {
  const folders = {};
  for (const found of text.matchAll(/cmake (?:--toolchain (\S+) )?-S \. -B (\S+) && cmake --build \2 -j --target package/g)) {
    const toolchain = found[1] ?? 'native';
    (folders[toolchain] ??= new Set()).add(found[2]);
  }
  return Object.fromEntries(Object.entries(folders).map(([toolchain, names]) => [toolchain, [...names]]));
}

describe('the package builds', () => {
  const getIt = readme.slice(readme.indexOf('## Get it'), readme.indexOf('## Run it'));
  test('README\'s "Get it" and docs/releasing.md build each package in the same folder', () => {
    const [readmeFolders, releasing] = [packageFolders(getIt), packageFolders(read('docs/releasing.md'))];
    assert.deepEqual(Object.keys(readmeFolders).sort(), ['cmake/aarch64-linux-gnu.cmake', 'cmake/mingw-w64-x86_64.cmake', 'native']);
    assert.deepEqual(readmeFolders, releasing);
  });
  test('README\'s way to the Windows ZIP opens the folder that built it', () => {
    const opened = /`cd (\S+) && explorer\.exe \.`/.exec(readme)?.[1];
    assert.deepEqual([opened], packageFolders(getIt)['cmake/mingw-w64-x86_64.cmake']);
  });
});

// The name that xdg-settings takes is that of the browser's desktop file; Debian's
// Firefox ESR installs it. Where that package is not installed, no system file says.
test('README\'s xdg-settings line names the desktop file of Debian\'s Firefox', (t) => {
  const named = /xdg-settings set default-web-browser\s+(\S+?)`/.exec(readme)?.[1];
  assert.ok(named, 'README.md no longer shows how to set the default browser');
  const files = spawnSync('dpkg-query', ['-L', 'firefox-esr'], { encoding: 'utf8' });
  if (files.status !== 0) {
    t.skip('firefox-esr is not installed here (dpkg-query -L firefox-esr), so no file shows its name');
    return;
  }
  assert.ok(files.stdout.split('\n').includes(`/usr/share/applications/${named}`),
    `firefox-esr installs no /usr/share/applications/${named}`);
});

describe('the default port, as the settings record starts it', () => {
  const port = Number(/int listen_port = (\d+);/.exec(read('launcher/launch_options.h'))[1]);
  // [file, what it says, the pattern that finds it (its group: the text), what it must be].
  const claims = [
    ['README.md', 'where it serves', /serves it on `(127\.0\.0\.1:\d+)`/, `127.0.0.1:${port}`],
    ['README.md', 'the banner of a start without options', /^(Bluefern Reels 22 Player theme=.*)$/m, bannerLines({ port })[0]],
    ['README.md', 'the port that is taken', /holds port (\d+)\./, `${port}`],
    ['packaging/README-windows.txt', 'the address the browser opens', /opens the player at (http:\S+?)\.?\s/, playerAddress({ port })],
    ['packaging/README-linux.txt', 'where it serves', /serves the player on (http:\S+?) /, playerAddress({ port }).replace(/\?.*/, '')],
    ['packaging/linux/tapeowl-bluefern22.1.in', 'where it listens', /127\.0\.0\.1, port (\d+) unless/, `${port}`],
    ['packaging/linux/tapeowl-bluefern22.1.in', 'what --port replaces', /instead of (\d+);/, `${port}`],
  ];
  for (const [file, what, pattern, expected] of claims) {
    test(`${file}: ${what}`, () => {
      const found = pattern.exec(read(file));
      assert.ok(found, `${file} no longer says ${what} (${pattern})`);
      assert.equal(found[1], expected);
    });
  }
});

test('the Windows README.txt gives the exit statuses as README.md does', () => {
  const statuses = (file) => /Exit status: (0 after .*?; 1 .*?; 2 for .*?\))/.exec(flat(file))?.[1];
  assert.ok(statuses('README.md'), 'README.md no longer lists the exit statuses');
  assert.equal(statuses('packaging/README-windows.txt'), statuses('README.md'));
});

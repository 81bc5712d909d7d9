// What the Windows executable carries besides its code: the version details Explorer
// shows under Properties, the player's icon, and the manifest the loader applies.
//
// Run by tools/wine-tests (TAPEOWL_EXE = the .exe, TAPEOWL_EXE_PREFIX = wine).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { buildIcon, ICON_FILE, ICON_SIZES, ICON_SOURCE } from '../../tools/generate/make-icon.mjs';
import { decodePng } from '../../tools/capture/png.mjs';
import { exe, run } from '../process/harness.mjs';
import { checkoutRevision } from '../release/project.mjs';
import {
  iconGroup, icoImages, resources, RT_GROUP_ICON, RT_ICON, RT_MANIFEST, RT_VERSION, versionRecord, versionStrings,
} from './pe-resources.mjs';

const windowsDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'launcher', 'windows', 'resources');
const all = resources(readFileSync(exe));
const ofType = (type) => all.filter((r) => r.type === type);

describe('version details', () => {
  const [version] = ofType(RT_VERSION);
  const root = versionRecord(version.data);
  const strings = root.children.find((c) => c.key === 'StringFileInfo').children[0];
  const table = Object.fromEntries(strings.children.map((c) => [c.key, c.value]));

  test('name the player and its file', () => {
    assert.equal(root.key, 'VS_VERSION_INFO');
    assert.equal(strings.key, '040904B0', 'U.S. English, UTF-16');
    assert.deepEqual(
      {
        FileDescription: table.FileDescription,
        ProductName: table.ProductName,
        InternalName: table.InternalName,
        OriginalFilename: table.OriginalFilename,
      },
      {
        FileDescription: 'Bluefern Reels 22 Player',
        ProductName: 'Bluefern Reels 22 Player',
        InternalName: 'tapeowl-bluefern22.exe',
        OriginalFilename: 'tapeowl-bluefern22.exe',
      });
    assert.equal(path.basename(exe), table.OriginalFilename);
  });

  test('carry the version that --version prints, as text and as numbers', () => {
    const result = run(['--version']);
    assert.equal(result.status, 0);
    const [, major, minor, patch] = /^bluefern22 (\d+)\.(\d+)\.(\d+) /.exec(result.stdout).map(Number);
    assert.equal(table.ProductVersion, `${major}.${minor}.${patch}`);
    assert.equal(table.FileVersion, `${major}.${minor}.${patch}.0`);
    const fixed = root.value;
    assert.equal(fixed.readUInt32LE(0), 0xfeef04bd, 'fixed file information');
    const expected = [(major << 16) | minor, patch << 16];
    assert.deepEqual([fixed.readUInt32LE(8), fixed.readUInt32LE(12)], expected, 'file version');
    assert.deepEqual([fixed.readUInt32LE(16), fixed.readUInt32LE(20)], expected, 'product version');
    assert.equal(fixed.readUInt32LE(36), 1, 'an application (VFT_APP)');
  });

  // The build was made from this checkout as it is now (tools/test builds it first).
  test('name the commit the sources are, as SourceRevision', () => {
    assert.equal(table.SourceRevision, checkoutRevision());
    assert.deepEqual(versionStrings(readFileSync(exe)), table);
  });
});

describe('the icon', () => {
  const committed = readFileSync(ICON_FILE);

  test('is what the generator draws from its source, byte for byte', () => {
    assert.ok(buildIcon(readFileSync(ICON_SOURCE, 'utf8')).equals(committed),
      'run node tools/generate/make-icon.mjs and commit the result');
  });

  test('has one 32-bit PNG entry per size', () => {
    const images = icoImages(committed);
    assert.deepEqual(images.map((i) => [i.width, i.height, i.planes, i.bits]),
      ICON_SIZES.map((s) => [s, s, 1, 32]));
    for (const image of images) {
      const png = decodePng(image.data);
      assert.deepEqual([png.width, png.height, png.channels], [image.width, image.height, 4]);
      // Opaque in the middle, all but transparent at the rounded corners (at 16 px the
      // corner's pixel still takes a sliver of the curve).
      const alpha = (x, y) => png.pixels[(y * png.width + x) * 4 + 3];
      assert.equal(alpha(image.width >> 1, image.height >> 1), 255, `${image.width} px centre`);
      assert.ok(alpha(0, 0) < 16, `${image.width} px corner: alpha ${alpha(0, 0)}`);
    }
  });

  test('is the executable\'s first icon group, with every size and the same images', () => {
    const groups = ofType(RT_GROUP_ICON);
    assert.ok(groups.length >= 1, 'an icon group');
    assert.equal(groups[0].name, 1, 'the first group, which Explorer and the console show');
    const entries = iconGroup(groups[0].data);
    assert.deepEqual(entries.map((e) => e.width), ICON_SIZES);
    const icons = ofType(RT_ICON);
    icoImages(committed).forEach((image, n) => {
      const icon = icons.find((r) => r.name === entries[n].id);
      assert.ok(icon, `icon resource ${entries[n].id}`);
      assert.ok(icon.data.equals(image.data), `${image.width} px image`);
      assert.equal(entries[n].size, image.data.length);
    });
  });
});

describe('the manifest', () => {
  const text = readFileSync(path.join(windowsDir, 'tapeowl-bluefern22.manifest'), 'utf8');

  test('is resource 1 of its type, as the loader looks for it', () => {
    const manifests = ofType(RT_MANIFEST);
    assert.equal(manifests.length, 1);
    assert.equal(manifests[0].name, 1);
    assert.equal(manifests[0].data.toString('utf8'), text);
  });

  const settings = [
    ['runs as the invoker, never with a UAC prompt', /<requestedExecutionLevel level="asInvoker" uiAccess="false"\/>/],
    ['supports Windows 10 and 11', /<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"\/>/],
    ['sets UTF-8 as the process code page', /<activeCodePage xmlns="http:\/\/schemas\.microsoft\.com\/SMI\/2019\/WindowsSettings">UTF-8<\/activeCodePage>/],
    ['takes paths over 260 characters where the system allows them', /<longPathAware xmlns="http:\/\/schemas\.microsoft\.com\/SMI\/2016\/WindowsSettings">true<\/longPathAware>/],
  ];
  for (const [label, pattern] of settings) {
    test(label, () => assert.match(text, pattern));
  }
});

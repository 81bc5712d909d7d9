// The guides lead nowhere wrong: every relative link and #anchor in README.md,
// CONTRIBUTING.md and docs/*.md resolves as GitHub resolves it, and every tools/ path
// they name exists. The checker itself is tried first on small trees made for it.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import { checkGuides, guideFiles, slug } from './markdown-links.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-docs-');

describe('the project\'s guides', () => {
  test('are the README, the contributors\' guide and docs/*.md', () => {
    const files = guideFiles(root);
    assert.ok(files.includes('README.md') && files.includes('CONTRIBUTING.md'), files.join(', '));
    assert.ok(files.some((name) => name.startsWith('docs/')), files.join(', '));
  });

  test('have no link, anchor or tools/ path that leads nowhere', () => {
    assert.deepEqual(checkGuides(root, guideFiles(root)), []);
  });
});

describe('anchors as GitHub makes them from headings', () => {
  const cases = [
    ['Get it', 'get-it'],
    ['ARM (64-bit) Linux', 'arm-64-bit-linux'],
    ['The port is taken: `--port 0`', 'the-port-is-taken---port-0'],
    ['`tools/test`, the test command', 'toolstest-the-test-command'],
    ['Signing from a **token**', 'signing-from-a-token'],
    ['What _this_ does, in `snake_case`', 'what-this-does-in-snake_case'],
    ['[Linked](other.md) heading', 'linked-heading'],
    ['Smart App Control — Windows 11', 'smart-app-control--windows-11'],
    ['Übersicht', 'übersicht'],
  ];
  for (const [heading, anchor] of cases) {
    test(`${heading} → #${anchor}`, () => assert.equal(slug(heading), anchor));
  }
});

describe('the checker, on a tree made for each case', () => {
  let count = 0;
  // Writes the files of one case into a folder of its own and checks its README.
  function check(files) {
    const tree = path.join(scratch, `case-${++count}`);
    for (const [name, text] of Object.entries({ 'CONTRIBUTING.md': '# Contributing\n', ...files })) {
      mkdirSync(path.dirname(path.join(tree, name)), { recursive: true });
      writeFileSync(path.join(tree, name), text);
    }
    return checkGuides(tree, guideFiles(tree));
  }
  const withGuide = (readme) => ({
    'README.md': readme,
    'docs/guide.md': '# Guide\n\n## Port is taken\n\n## Port is taken\n\n<a id="by-hand"></a>\n',
    'tools/test': '#!/bin/sh\n',
    'tools/bench/bench': '#!/bin/sh\n',
  });
  const cases = [
    // What resolves.
    { name: 'a link to a file, a folder and a heading of another file', readme: '[g](docs/guide.md) [d](docs/) [p](docs/guide.md#port-is-taken)\n', problems: [] },
    { name: 'the second of two equal headings, and an HTML anchor', readme: '[p](docs/guide.md#port-is-taken-1) [h](docs/guide.md#by-hand)\n', problems: [] },
    { name: 'an anchor of its own file', readme: '# Title\n\n## Run it\n\nSee [run](#run-it).\n', problems: [] },
    { name: 'a reference definition and an image', readme: '![shot](docs/guide.md)\n\n[guide]: docs/guide.md#guide\n', problems: [] },
    { name: 'addresses on the web', readme: '[w](https://example.com/x.md#nowhere) [m](mailto:a@example.com)\n', problems: [] },
    { name: 'tools/ paths that exist, in prose and in code, at a sentence\'s end', readme: 'Run `tools/test`.\n\n```sh\ntools/bench/bench --rounds 3\n```\n\nSee tools/.\n', problems: [] },
    { name: 'links shown as code', readme: '`[x](missing.md)`\n\n```\n[y](missing.md#z)\n```\n', problems: [] },
    // What leads nowhere.
    { name: 'a link to a missing file', readme: 'Intro.\n\n[x](docs/missing.md)\n', problems: ['README.md:3: docs/missing.md: no such file'] },
    { name: 'an anchor no heading makes', readme: '[p](docs/guide.md#port-taken)\n', problems: ['README.md:1: docs/guide.md#port-taken: no heading makes this anchor in docs/guide.md'] },
    { name: 'a third equal heading that is not there', readme: '[p](docs/guide.md#port-is-taken-2)\n', problems: ['README.md:1: docs/guide.md#port-is-taken-2: no heading makes this anchor in docs/guide.md'] },
    { name: 'an anchor of its own file that is missing', readme: '# Title\n\n[r](#run-it)\n', problems: ['README.md:3: #run-it: no heading makes this anchor in README.md'] },
    { name: 'a heading inside a code block, which makes no anchor', readme: '```\n# Run it\n```\n[r](#run-it)\n', problems: ['README.md:4: #run-it: no heading makes this anchor in README.md'] },
    { name: 'an anchor into a file that is no Markdown', readme: '[t](tools/test#x)\n', problems: ['README.md:1: tools/test#x: an anchor into a file that is not Markdown'] },
    { name: 'a link out of the repository', readme: '[o](../outside.md)\n', problems: ['README.md:1: ../outside.md: outside the repository'] },
    { name: 'a missing reference definition\'s target', readme: '[guide]: docs/gone.md\n', problems: ['README.md:1: docs/gone.md: no such file'] },
    { name: 'a missing tools/ path in prose', readme: 'Run tools/tset first.\n', problems: ['README.md:1: tools/tset: no such file in the repository'] },
    { name: 'a missing tools/ path in a code block', readme: '```sh\ntools/bench/bnech\n```\n', problems: ['README.md:2: tools/bench/bnech: no such file in the repository'] },
  ];
  for (const { name, readme, problems } of cases) {
    test(name, () => assert.deepEqual(check(withGuide(readme)), problems));
  }

  test('a missing guide and a broken link in docs/, resolved from docs/', () => {
    const files = withGuide('# Readme\n');
    delete files['CONTRIBUTING.md'];
    files['docs/other.md'] = '[up](../README.md#readme) [tool](../tools/test) [gone](../tools/gone)\n';
    const tree = path.join(scratch, `case-${++count}`);
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(path.dirname(path.join(tree, name)), { recursive: true });
      writeFileSync(path.join(tree, name), text);
    }
    assert.deepEqual(checkGuides(tree, guideFiles(tree)),
      ['CONTRIBUTING.md: missing', 'docs/other.md:1: ../tools/gone: no such file']);
  });
});

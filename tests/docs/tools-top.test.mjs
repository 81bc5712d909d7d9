// The top of tools/ shows what a person can run: every file there is a command (a script
// with its interpreter line, executable), and CONTRIBUTING.md's layout names each one.
// The modules that the tests and tools import stand in tools/lib/ and the other folders.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const tools = path.join(root, 'tools');
const files = readdirSync(tools, { withFileTypes: true }).filter((entry) => entry.isFile()).map((entry) => entry.name);

test('the top of tools/ holds only commands', () => {
  const notCommands = files.filter((name) => {
    const file = path.join(tools, name);
    return !readFileSync(file, 'utf8').startsWith('#!') || (statSync(file).mode & 0o111) === 0;
  });
  assert.deepEqual(notCommands, [], 'not commands: move a shared module to tools/lib/ and its imports with it');
  assert.ok(files.includes('test'), files.join(', '));
});

test('CONTRIBUTING.md\'s row for tools/ names each command there', () => {
  const row = readFileSync(path.join(root, 'CONTRIBUTING.md'), 'utf8').split('\n').find((line) => line.startsWith('| `tools/` |'));
  assert.ok(row, 'CONTRIBUTING.md has a row for tools/');
  assert.deepEqual(files.filter((name) => !row.includes(`(\`${name}\``)), []);
});

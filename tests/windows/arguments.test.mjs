// Raw command lines, handed to CreateProcessW unit for unit by the start probe
// (tests/windows/start_probe.cpp): the executable splits them as the C runtime does, as
// every other Windows program does, and takes them in any script. An argument that is
// not valid UTF-16 is shown with U+FFFD, and never names the export file.
//
// Run by tools/wine-tests (TAPEOWL_EXE = the .exe, TAPEOWL_EXE_PREFIX = wine).
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import { wineState } from '../../tools/lib/wine-state.mjs';
import { exe, run } from '../process/harness.mjs';
import { startedWithReport } from './start-probe.mjs';

// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-arguments-');

const program = path.basename(exe);

// The executable started with the command line `program` + tail, on pipes: the result,
// how long the start took, and what the probe reported of it.
function runWith(tail, options = {}) {
  const started = performance.now();
  const result = startedWithReport('piped', `${program}${tail}`, scratch, options);
  Object.defineProperty(result, 'ms', { value: Math.round(performance.now() - started) });
  return result;
}

// Runs check; a failure names the whole result, how long the start took, and the state
// of the Wine server then. A start once ended with status 1 within 10 ms, too soon for
// the probe to have run: Wine's loader had found its heap where Wine maps the shared
// user data, which tools/wine-tests now rules out (see there).
function expectOf(result, check) {
  try {
    check();
  } catch (error) {
    // The runner prints the stack, which holds the message as it was made.
    const more = `\nthe start: ${JSON.stringify(result)} in ${result.ms} ms; ${result.probeReport()}; ${wineState()}`;
    error.message += more;
    error.stack = error.stack.replace(/\n/, `${more}\n`);
    throw error;
  }
}

describe('a raw command line is split as the C runtime splits it', () => {
  // Each tail holds two arguments. The first shows alone, as an unknown option; after
  // --geometry, which takes the first as its value, the second shows so.
  const cases = [
    ['doubled quotes inside quotes: a quote, and the quotes go on', ' "x""y" z', ['x"y', 'z']],
    ['doubled quotes inside quotes, before a blank', ' "x"" y" z', ['x" y', 'z']],
    ['backslashes before a quote: halved, an odd one makes the quote literal', ' a\\\\\\"b "c\\\\"', ['a\\"b', 'c\\']],
    ['backslashes elsewhere: as they are', ' a\\\\b c\\', ['a\\\\b', 'c\\']],
    ['quotes within an argument', ' a"b c"d "e"f', ['ab cd', 'ef']],
    ['empty arguments', ' "" ""', ['', '']],
    ['an empty argument last', ' x ""', ['x', '']],
    ['tabs and runs of blanks between arguments', ' \t x \t  y  ', ['x', 'y']],
    ['non-ASCII, quoted with a blank and bare', ' "Снимки экрана" 写真', ['Снимки экрана', '写真']],
    ['a character outside the Basic Multilingual Plane', ' 🎞️ "a🦉b"', ['🎞️', 'a🦉b']],
  ];
  for (const [label, tail, [first, second]] of cases) {
    test(label, () => {
      const alone = runWith(tail);
      expectOf(alone, () => assert.deepEqual(alone, { status: 2, stdout: '', stderr: `unknown option ${first}\r\n` },
        'the first argument'));
      const after = runWith(` --geometry${tail}`);
      expectOf(after, () => assert.deepEqual(after, { status: 2, stdout: '', stderr: `unknown option ${second}\r\n` },
        'the second argument'));
    });
  }
});

// The longest command line (32,767 units with its end) names the program by its file's
// name alone and fills the rest with a theme of three-byte characters: the message that
// echoes it, 98,000 bytes and more, comes whole, the theme list at its end.
describe('a command line of the greatest length', () => {
  test('an unknown theme that fills it: echoed whole, then the theme list', () => {
    const head = `${program} --theme=`;
    const theme = '\u4E00'.repeat(32766 - head.length);
    const result = runWith(head.slice(program.length) + theme);
    expectOf(result, () => {
      assert.equal(result.status, 2);
      assert.equal(result.stdout, '');
      // Compared apart: a difference shows as lengths, not as 98,000 bytes.
      const [echo, list, ...rest] = result.stderr.split('\r\n');
      assert.ok(echo === `invalid theme ${theme}`, `the echo: ${echo.length} units, ${echo.slice(-40)}`);
      assert.match(list, /^Themes \(20\): github-dark .+ vintage-radio$/);
      assert.deepEqual(rest, ['']);
    });
  });
});

describe('an argument that is not valid UTF-16 (an unpaired surrogate)', () => {
  const echoed = [
    ['an unknown option: shown with U+FFFD in its place', ' x\uD800y', 'unknown option x\uFFFDy'],
    ['a theme name: shown with U+FFFD in its place', ' --theme \uDC00nord', 'invalid theme \uFFFDnord'],
  ];
  for (const [label, tail, message] of echoed) {
    test(label, () => {
      const result = runWith(tail);
      expectOf(result, () => {
        assert.equal(result.status, 2);
        assert.ok(result.stderr.startsWith(`${message}\r\n`));
      });
    });
  }

  // Written, the file would have U+FFFD in its name where the surrogate was: another
  // name than the one given, reported as written under it. A folder so named is there,
  // so that only the surrogate can stop the export.
  const exports = [
    ['as the next argument', ' --screenshot shot\uD800.png'],
    ['after an equals sign', ' --screenshot=shot\uDFFF.png'],
    ['in a folder name', ' --screenshot "a\uD83D folder\\shot.png"'],
  ];
  // An empty argument is valid UTF-16, whatever the conversion makes of its length: as
  // the export path it meets the system's own reason, not the one a surrogate gets.
  test('used as the export path, an empty argument: the system\'s reason, not the encoding fault', () => {
    const empty = runWith(' --screenshot ""', { cwd: mkdtempSync(path.join(scratch, 'export-')) });
    const surrogate = runWith(' --screenshot \uD800', { cwd: mkdtempSync(path.join(scratch, 'export-')) });
    assert.equal(empty.status, 1, JSON.stringify(empty));
    assert.match(empty.stderr, /^screenshot: \S[^\r\n]*\r\n$/);
    assert.notEqual(empty.stderr, surrogate.stderr);
  });

  for (const [label, tail] of exports) {
    test(`used as the export path, ${label}: status 1, "screenshot: " and a reason, no file`, () => {
      const folder = mkdtempSync(path.join(scratch, 'export-'));
      mkdirSync(path.join(folder, 'a\uFFFD folder'));
      const result = runWith(tail, { cwd: folder });
      expectOf(result, () => {
        assert.equal(result.status, 1);
        assert.equal(result.stdout, '');
        assert.match(result.stderr, /^screenshot: \S[^\r\n]*\r\n$/);
      });
      assert.deepEqual(readdirSync(folder, { recursive: true }), ['a\uFFFD folder']);
    });
  }
});

// Windows takes a command line of up to 32767 units with its NUL, and the C runtime makes
// an argument of every other unit at most: the executable holds them all, and reports the
// first as it would any unknown option.
test('a command line of 15000 one-letter arguments, near the longest Windows takes: the first one reported', () => {
  const result = run(['y', ...Array(14999).fill('x')]);
  assert.deepEqual(result, { status: 2, stdout: '', stderr: 'unknown option y\r\n' });
});

// The end of the test command (tools/lib/test-summary.mjs): each stage's result, and under a
// failed one the tests that failed, named from the runners' own output as they print it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { failuresIn, summary } from '../../tools/lib/test-summary.mjs';

// Excerpts of the runners' output, as each prints a failure (colours included where a
// terminal gets them).
const outputs = {
  ctest: [
    '98% tests passed, 2 tests failed out of 55',
    '',
    'The following tests FAILED:',
    '\t 42 - Sandbox.LandlockAttributesHandleEveryRightOfEachVersion (Failed)',
    '\t 44 - load (Timeout)',
    'Errors while running CTest',
  ].join('\n'),
  gtest: [
    '[ RUN      ] Sandbox.TheServingCallsWorkUnderIt',
    '\x1b[0;31m[  FAILED  ] \x1b[mSandbox.TheServingCallsWorkUnderIt (26 ms)',
    '[  FAILED  ] 1 test, listed below:',
    '[  FAILED  ] Sandbox.TheServingCallsWorkUnderIt',
  ].join('\n'),
  node: [
    '▶ the group',
    '  ✖ inner fails (0.65ms)',
    '✖ the group (1.27ms)',
    'ℹ fail 2',
    '',
    '✖ failing tests:',
    '',
    'test at tests/process/a.test.mjs:3:31',
    '✖ inner fails (0.651612ms)',
    '  AssertionError [ERR_ASSERTION]: 1 == 2',
    '',
    'test at tests/kernels/kernels.test.mjs:110:5',
    '✖ Debian 12 arm64 (1481.9ms)',
  ].join('\n'),
  valgrind: 'ℹ fail 0\nvalgrind found errors, or ran nothing: /tmp/x/123.log\n==123== Invalid read',
};

describe('the failing tests named', () => {
  const cases = [
    ['ctest\'s list, with how a test failed unless it simply did', outputs.ctest,
      ['Sandbox.LandlockAttributesHandleEveryRightOfEachVersion', 'load (timeout)']],
    ['GoogleTest\'s result lines, once each, colours left out', outputs.gtest, ['Sandbox.TheServingCallsWorkUnderIt']],
    ['the list at the end of Node\'s runner: each test with its file, no suite', outputs.node,
      ['inner fails (tests/process/a.test.mjs)', 'Debian 12 arm64 (tests/kernels/kernels.test.mjs)']],
    ['memcheck\'s finding', outputs.valgrind, ['valgrind found errors, or ran nothing: /tmp/x/123.log']],
    ['ctest around GoogleTest: each test once', `${outputs.gtest}\n${outputs.ctest}`,
      ['Sandbox.TheServingCallsWorkUnderIt', 'Sandbox.LandlockAttributesHandleEveryRightOfEachVersion', 'load (timeout)']],
    ['a run that passed', '100% tests passed, 0 tests failed out of 55\nℹ fail 0\n[  PASSED  ] 7 tests.', []],
  ];
  for (const [label, output, names] of cases) {
    test(label, () => assert.deepEqual(failuresIn(output), names));
  }
});

describe('the summary', () => {
  const logs = {
    'native.log': outputs.ctest,
    'windows.log': 'make: *** [Makefile:146: all] Error 2\nlast line of the build',
  };
  const read = (file) => logs[file];

  test('names every stage in order, the failing tests under theirs, and ends on the count', () => {
    const text = summary(['FAILED|native build and tests|native.log', 'passed|fuzzing|fuzz.log',
      'FAILED|Windows executable|windows.log'], read);
    assert.equal(text, [
      '',
      '=== Summary',
      'FAILED  native build and tests',
      '          Sandbox.LandlockAttributesHandleEveryRightOfEachVersion',
      '          load (timeout)',
      'passed  fuzzing',
      'FAILED  Windows executable',
      '          no test named; the stage\'s last lines:',
      '          | make: *** [Makefile:146: all] Error 2',
      '          | last line of the build',
      'tools/test: 2 of 3 stages failed: native build and tests; Windows executable',
    ].join('\n'));
  });

  test('a run whose stages all passed says so', () => {
    assert.match(summary(['passed|one|a.log', 'passed|two|b.log'], read), /\ntools\/test: all 2 stages passed$/);
  });

  test('a stage with many failures shows the first thirty and how many more', () => {
    const many = Array.from({ length: 33 }, (_, i) => `[  FAILED  ] Suite.Test${i} (1 ms)`).join('\n');
    const lines = summary(['FAILED|many|m.log'], () => many).split('\n');
    assert.equal(lines.filter((line) => /^ {10}Suite\.Test\d+$/.test(line)).length, 30);
    assert.ok(lines.includes('          … and 3 more (the stage\'s output above)'), lines.join('\n'));
  });
});

// tools/mutate's own parts: its operators on a small fixture file, the map of lines to
// tests (GCC's counts read back, the tests of a Node file named one by one), the
// scheduling of tests that may not run beside each other, and the list of equivalent
// mutants against the launcher as it is.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { linesRun, mapState, pool, preprocessedLines, widening } from '../../tools/mutation/coverage.mjs';
import { makeLocks } from '../../tools/mutation/locks.mjs';
import { equivalentKeys, formatEquivalent, mutantKey, parseEquivalents } from '../../tools/mutation/equivalent.mjs';
import { applyMutant, describeMutant, findMutants } from '../../tools/mutation/operators.mjs';
import { lineChanges, mergeMap, planRemap } from '../../tools/mutation/remap.mjs';
import { tokenize } from '../../tools/mutation/tokenizer.mjs';
import { ctestEntries, nodeTestNames, runUnit } from '../../tools/mutation/units.mjs';
import { endWineStages, keepBaseline, keptBaseline } from '../../tools/mutation/wine.mjs';
import { within } from '../../tools/lib/bounded-wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const fixture = readFileSync(path.join(here, 'fixture.cpp'), 'utf8');
const fixtureLines = fixture.split('\n');
const mutantsOf = (source) => findMutants(source).map((m) => ({ ...m, ...describeMutant(source, m) }));
const fixtureMutants = mutantsOf(fixture);
const lineOf = (text) => fixtureLines.findIndex((l) => l.includes(text)) + 1;

describe('operators', () => {
  // Each row: the operator, a text of the line it changes, and the line as the mutant has it.
  const expected = [
    ['relational', 'if (a < b', 'if (a > b && b >= 3) {'],
    ['relational', 'if (a < b', 'if (a < b && b <= 3) {'],
    ['boundary', 'if (a < b', 'if (a <= b && b >= 3) {'],
    ['boundary', 'if (a < b', 'if (a < b && b > 3) {'],
    ['logical', 'if (a < b', 'if (a < b || b >= 3) {'],
    ['equality', 'return a == b', 'return a != b;'],
    ['equality', 'static_cast', 'return static_cast<int>(a == 0) + std::numeric_limits<int>::max();'],
    ['constant', 'if (a < b', 'if (a < b && b >= 4) {'],
    ['constant', 'if (a < b', 'if (a < b && b >= 2) {'],
    ['constant', 'if (a < b', 'if (a < b && b >= 30) {'],
    ['constant', 'return 1000', 'return 100 * 0x10;'],
    ['constant', 'return 1000', 'return 10000 * 0x10;'],
    ['constant', 'return 1000', 'return 1000 * 0x11;'],
    ['constant', 'return 1000', 'return 1000 * 0xa0;'],
    ['flag-removed', 'MSG_NOSIGNAL |', 'return ::send(fd, "", 0, MSG_MORE);'],
    ['flag-removed', 'MSG_NOSIGNAL |', 'return ::send(fd, "", 0, MSG_NOSIGNAL);'],
    ['call-removed', 'prepare(fd);', ';'],
    ['calls-swapped', 'prepare(fd);', 'start(fd); prepare(fd);'],
    ['return-value', 'return a == b', 'return !(a == b);'],
    ['return-value', 'return false', 'return true;'],
    ['return-value', 'return ::send', 'return 0;'],
    ['not-dropped', 'if (!ready_at', 'if (ready_at(fd)) {'],
    ['string', 'return ::send', 'return ::send(fd, "X", 0, MSG_NOSIGNAL | MSG_MORE);'],
    ['string', 'return R"(', 'return R"(Xraw "text" // not a comment)";'],
  ];
  test('each operator makes the mutants of its kind on the fixture', () => {
    for (const [operator, where, after] of expected) {
      const line = lineOf(where);
      const found = fixtureMutants.filter((m) => m.operator === operator && m.line === line).map((m) => m.after);
      assert.ok(found.includes(after), `${operator} on line ${line}: ${after}; made: ${JSON.stringify(found)}`);
    }
  });

  test('nothing in comments, preprocessor lines, assertions, linkage or template brackets', () => {
    const untouched = ['a string in a comment', '#include', '#if defined', '#define LIMIT', 'extern "C"',
      'static_assert', 'A block comment', '#endif'];
    for (const text of untouched) {
      const line = lineOf(text);
      assert.ok(line > 0, text);
      assert.deepEqual(fixtureMutants.filter((m) => m.line === line).map((m) => m.after), [], text);
    }
    // The casts' and templates' brackets are not comparisons.
    const castLine = fixtureMutants.filter((m) => m.line === lineOf('static_cast'));
    assert.ok(castLine.length > 0);
    for (const m of castLine) {
      assert.match(m.after, /static_cast<int>\(.*numeric_limits<int>::max\(\)/, `${m.operator}: ${m.after}`);
    }
    // No mutant in the character literal or the raw string's comment-like text but the
    // string operator's own.
    assert.deepEqual(fixtureMutants.filter((m) => m.line === lineOf("'\"'")).map((m) => m.operator), []);
    assert.deepEqual(fixtureMutants.filter((m) => m.line === lineOf('return R"(')).map((m) => m.operator), ['string']);
  });

  test('every mutant changes the file, and no two give the same file', () => {
    const files = fixtureMutants.map((m) => applyMutant(fixture, m));
    assert.ok(files.every((f) => f !== fixture));
    assert.equal(new Set(files).size, files.length);
  });

  test('the tokenizer keeps literals whole and lines counted through comments and raw strings', () => {
    const tokens = tokenize('a /* x\ny */ "s\\"//" \'\\\'\' R"d(\n)")d" 0x1Fu 1\'000\n#define Q \\\n  1\nb');
    assert.deepEqual(tokens.map((t) => [t.kind, t.text, t.line]), [
      ['ident', 'a', 1], ['string', '"s\\"//"', 2], ['char', "'\\''", 2], ['string', 'R"d(\n)")d"', 2],
      ['number', '0x1Fu', 3], ['number', "1'000", 3], ['pp', '#define Q \\\n  1', 4], ['ident', 'b', 6],
    ]);
  });
});

describe('equivalent mutants, and those not observable here', () => {
  const lists = ['equivalent.txt', 'unobservable.txt'].map((name) => {
    const { entries, errors } = parseEquivalents(readFileSync(path.join(root, 'tools', 'mutation', name), 'utf8'));
    return { name, entries, errors };
  });
  const keyOf = (e) => mutantKey({ file: e.file, operator: e.operator, context: e.above, before: e.line, after: e.mutant });

  test('the committed lists read without errors, each entry says why, and none is in both', () => {
    for (const { name, entries, errors } of lists) {
      assert.deepEqual(errors, [], name);
      for (const e of entries) assert.ok(e.why.length > 20, `${name}: ${e.file} ${e.operator} ${e.mutant}: why`);
    }
    const equivalent = new Set(lists[0].entries.map(keyOf));
    assert.deepEqual(lists[1].entries.filter((e) => equivalent.has(keyOf(e))).map((e) => `line ${e.at}: ${e.mutant}`), []);
  });

  test('each entry is a mutant that the launcher as it is still has', () => {
    for (const { name, entries } of lists) {
      const keys = new Map();
      for (const file of new Set(entries.map((e) => e.file))) {
        const source = readFileSync(path.join(root, file), 'utf8');
        for (const m of mutantsOf(source)) keys.set(mutantKey({ file, ...m }), m);
      }
      const stale = entries.filter((e) => !keys.has(keyOf(e)));
      assert.deepEqual(stale.map((e) => `${name} line ${e.at}: ${e.file}: ${e.mutant}`), []);
    }
  });

  test('an entry holds where the code moves, and names one mutant only', () => {
    const moved = `// moved down\n\n${fixture.replace('int flags', '\n\nint flags')}`;
    const m = fixtureMutants.find((x) => x.operator === 'flag-removed');
    const listed = equivalentKeys(parseEquivalents(formatEquivalent({ file: 'f.cpp', ...m }, 'the reason, said in a sentence.')).entries);
    const again = mutantsOf(moved).filter((x) => listed.has(mutantKey({ file: 'f.cpp', ...x })));
    assert.equal(again.length, 1);
    assert.equal(again[0].line, m.line + 4);
    // Two equal lines keep apart by the line above them.
    const twice = `int a() {\n    return -1;\n}\nint b() {\n    return -1;\n}\n`;
    const keys = mutantsOf(twice).filter((x) => x.operator === 'return-value').map((x) => mutantKey({ file: 'f.cpp', ...x }));
    assert.equal(keys.length, 2);
    assert.notEqual(keys[0], keys[1]);
  });

  test('malformed entries are reported', () => {
    const cases = [
      ['file: a.cpp\noperator: constant\nabove: w\nline: x\nmutant: y\n', /no why/],
      ['file: a.cpp\nreason: none\n', /expected one of/],
      ['file: a.cpp\nfile: b.cpp\noperator: c\nabove: w\nline: x\nmutant: y\nwhy: z\n', /given twice/],
    ];
    for (const [text, error] of cases) {
      const { entries: parsed, errors: found } = parseEquivalents(text);
      assert.equal(parsed.length, 0, text);
      assert.match(found.join('\n'), error, text);
    }
  });
});

describe('the Windows stages', () => {
  // The stage's times kept from an earlier run serve a later one only for the same files.
  test('a kept baseline is used for the same test files and for no others', (t) => {
    const folder = mkdtempSync(path.join(os.tmpdir(), 'mutate-test-'));
    t.after(() => rmSync(folder, { recursive: true, force: true }));
    assert.equal(keptBaseline(folder, ['tests/windows/a.test.mjs']), null, 'nothing kept yet');
    keepBaseline(folder, { ok: true, files: [['tests/windows/b.test.mjs', 20], ['tests/windows/a.test.mjs', 10]] });
    const kept = keptBaseline(folder, ['tests/windows/a.test.mjs', 'tests/windows/b.test.mjs']);
    assert.deepEqual(kept.files, [['tests/windows/b.test.mjs', 20], ['tests/windows/a.test.mjs', 10]]);
    assert.equal(kept.kept, true);
    assert.equal(keptBaseline(folder, ['tests/windows/a.test.mjs']), null, 'a file gone');
    assert.equal(keptBaseline(folder, ['tests/windows/a.test.mjs', 'tests/windows/b.test.mjs', 'tests/windows/c.test.mjs']), null, 'a file come');
  });

  // Wine's server leaves the process group it was started in: what is left of a stage is
  // found by its prefix, under the folder given, and nothing else is touched.
  test('what is left of them is ended by the prefix they ran in', async (t) => {
    const folder = mkdtempSync(path.join(os.tmpdir(), 'mutate-test-'));
    t.after(() => rmSync(folder, { recursive: true, force: true }));
    const start = (prefix) => {
      const child = spawn('sleep', ['60'], { detached: true, stdio: 'ignore', env: { ...process.env, WINEPREFIX: prefix } });
      t.after(() => { try { process.kill(child.pid, 'SIGKILL'); } catch { /* ended */ } });
      return new Promise((resolve) => child.once('spawn', () => resolve(child)));
    };
    const inside = await start(path.join(folder, 'job-0', 'wine-tmp', 'tapeowl-wine.1'));
    const beside = await start(`${folder}-other/tapeowl-wine.2`);
    const ended = new Promise((resolve) => inside.once('exit', (code, signal) => resolve(signal)));
    endWineStages(folder);
    assert.equal(await within('the process in the folder\'s prefix to end', 5000, ended), 'SIGKILL');
    assert.equal(beside.exitCode, null);
    assert.doesNotThrow(() => process.kill(beside.pid, 0), 'a process of another folder runs on');
  });
});

describe('the map of lines to tests', () => {
  // This build's own list: the entries the map runs hold the launcher's tests, and none of
  // them runs the browser suite, whichever engine an entry is named for.
  test('takes every entry of the test command but the browser suite, the guides and its own', () => {
    const build = path.dirname(process.env.TAPEOWL_EXE);
    const names = ctestEntries(build).map((e) => e.name);
    const all = JSON.parse(execFileSync('ctest', ['--show-only=json-v1'], { cwd: build, encoding: 'utf8' })).tests;
    const browser = all.filter((t) => t.command?.some((a) => a.includes(`${path.sep}tests${path.sep}browser${path.sep}`))).map((t) => t.name);
    assert.ok(browser.length > 0, 'this build lists the browser suite');
    assert.deepEqual(names.filter((n) => browser.includes(n) || ['docs', 'mutate'].includes(n)), []);
    for (const kept of ['process', 'load', 'capture']) assert.ok(names.includes(kept), `${kept} is mapped`);
    assert.ok(names.some((n) => /^[A-Z]\w*\.\w+$/.test(n)), 'the unit tests are mapped, case by case');
  });

  // A line that only another target's object keeps (a build the mutants' builds do not
  // make) is not built here; one that either object keeps is.
  test("the lines built here: those some object keeps, other targets' objects left out", (t) => {
    const folder = mkdtempSync(path.join(os.tmpdir(), 'mutate-test-'));
    t.after(() => rmSync(folder, { recursive: true, force: true }));
    mkdirSync(path.join(folder, 'launcher'));
    writeFileSync(path.join(folder, 'launcher', 'one.cpp'), ['int a = 1;', '#ifdef OTHER', 'int b = 2;', '#endif', 'int c = 3;', ''].join('\n'));
    const entry = (target, flags) => ({
      directory: folder, file: path.join(folder, 'launcher', 'one.cpp'), output: `CMakeFiles/${target}.dir/launcher/one.cpp.o`,
      arguments: ['g++', ...flags, '-c', path.join(folder, 'launcher', 'one.cpp'), '-o', `CMakeFiles/${target}.dir/launcher/one.cpp.o`],
    });
    writeFileSync(path.join(folder, 'compile_commands.json'), JSON.stringify([entry('core', []), entry('other', ['-DOTHER'])]));
    const lines = (options) => [...preprocessedLines(folder, folder, options)['launcher/one.cpp']].sort((a, b) => a - b);
    assert.deepEqual(lines(), [1, 3, 5]);
    assert.deepEqual(lines({ otherTargets: ['other'] }), [1, 5]);
  });

  test('the counts of one run name the lines that ran and no other', (t) => {
    const folder = mkdtempSync(path.join(os.tmpdir(), 'mutate-test-'));
    t.after(() => rmSync(folder, { recursive: true, force: true }));
    mkdirSync(path.join(folder, 'launcher'));
    writeFileSync(path.join(folder, 'launcher', 'two.cpp'), [
      '#include <cstring>',
      'int main(int argc, char** argv) {',
      '    if (argc > 1 && std::strcmp(argv[1], "left") == 0) {',
      '        return 3;',
      '    }',
      '    return 4;',
      '}',
      ''].join('\n'));
    const build = path.join(folder, 'build');
    mkdirSync(build);
    execFileSync('g++', ['--coverage', '-O0', `-ffile-prefix-map=${folder}/=`, path.join(folder, 'launcher', 'two.cpp'), '-o', path.join(build, 'two')], { cwd: build });
    const run = (arg, prefix) => {
      try {
        execFileSync(path.join(build, 'two'), [arg], { env: { ...process.env, GCOV_PREFIX: prefix } });
      } catch {
        // Its status is the branch it took.
      }
      return [...(linesRun(prefix)['launcher/two.cpp'] || [])].sort((a, b) => a - b);
    };
    assert.deepEqual(run('left', path.join(folder, 'left')), [2, 3, 4]);
    assert.deepEqual(run('right', path.join(folder, 'right')), [2, 3, 6]);
  });

  test('a Node file\'s tests are named as the runner runs them one at a time', async () => {
    const unit = { kind: 'node', suite: 'fixture', node: process.execPath, file: path.join(here, 'names-fixture.mjs'), env: {}, cwd: here, locks: [] };
    const whole = await runUnit(unit, here);
    assert.equal(whole.status, 'pass');
    const names = nodeTestNames(whole.tests);
    assert.deepEqual(names, ['outer (1+1) first', 'outer (1+1) inner deep', 'outer (1+1) second', 'top with [brackets]', 'parent']);
    for (const name of names) {
      const one = await runUnit({ ...unit, name }, here);
      const ran = one.tests.filter((x) => x.type === 'test' && !x.skip).map((x) => x.name);
      assert.equal(one.status, 'pass', name);
      assert.equal(ran.filter((x) => names.includes(x)).join(), name);
    }
    // Several by their names in one run of the file: those, and no other.
    const two = await runUnit({ ...unit, names: [names[1], names[3]] }, here);
    assert.equal(two.status, 'pass');
    assert.deepEqual(two.tests.filter((x) => x.type === 'test' && !x.skip && names.includes(x.name)).map((x) => x.name), [names[1], names[3]]);
    // A failing test fails its unit, and a name that matches nothing is no pass.
    assert.equal((await runUnit({ ...unit, file: path.join(here, 'names-fixture.mjs'), env: { MUTATE_FIXTURE_FAIL: '1' }, name: 'parent' }, here)).status, 'fail');
    assert.equal((await runUnit({ ...unit, name: 'no such test' }, here)).status, 'fail');
  });

  // Another test caught the mutant: a unit still running is ended at once, its group too.
  test('a run that is aborted ends at once', async () => {
    const unit = { kind: 'node', suite: 'fixture', node: process.execPath, file: path.join(here, 'names-fixture.mjs'), env: { MUTATE_FIXTURE_WAIT: '1' }, cwd: here, locks: [], name: 'top with [brackets]' };
    const stop = new AbortController();
    const running = runUnit(unit, here, { signal: stop.signal });
    setTimeout(() => stop.abort(), 500);
    const result = await within('the aborted run to end', 20_000, running);
    assert.notEqual(result.status, 'pass');
  });

  // A mutant's test files: one at a time while other mutants run, more once they are
  // done, and none started after the first that catches it.
  test('the tasks run as many at once as the width allows when each starts, and stop when told', async () => {
    let width = 1;
    let running = 0;
    let most = 0;
    const started = [];
    await widening([0, 1, 2, 3, 4, 5], () => width, async (item) => {
      started.push(item);
      most = Math.max(most, ++running);
      assert.ok(running <= width, `${running} at once with a width of ${width}`);
      if (item === 1) width = 3;
      await new Promise((resolve) => setTimeout(resolve, 30));
      running--;
    }, () => false);
    assert.deepEqual(started, [0, 1, 2, 3, 4, 5]);
    assert.equal(most, 3);
    const ran = [];
    await widening([0, 1, 2, 3], () => 1, async (item) => { ran.push(item); }, () => ran.includes(1));
    assert.deepEqual(ran, [0, 1]);
  });

  test('tests that share a lock never run at once; others do', async () => {
    const items = [['a'], ['a'], [], ['b'], ['a', 'b'], []];
    const running = new Set();
    let most = 0;
    await pool(items, 3, async (locks, index) => {
      for (const other of running) {
        const shared = items[other].filter((l) => locks.includes(l));
        assert.deepEqual(shared, [], `${index} beside ${other}`);
      }
      running.add(index);
      most = Math.max(most, running.size);
      await new Promise((resolve) => setTimeout(resolve, 20));
      running.delete(index);
    }, (locks) => locks);
    assert.ok(most >= 2, 'tasks without a shared lock ran beside each other');
  });

  test("a run's lock takes a few sharers at once, and a sole holder only when no one shares it", async () => {
    const withLocks = makeLocks(2);
    const inside = { sharers: 0, alone: 0 };
    const events = [];
    const hold = (name, alone, ms) => withLocks(['load'], async () => {
      inside[alone ? 'alone' : 'sharers']++;
      assert.ok(inside.sharers <= 2, `${name}: a third sharer`);
      assert.ok(inside.alone === 0 || (alone && inside.alone === 1 && inside.sharers === 0), `${name}: beside a sole holder`);
      events.push(name);
      await new Promise((resolve) => setTimeout(resolve, ms));
      inside[alone ? 'alone' : 'sharers']--;
      return name;
    }, { alone });
    const runs = [hold('s1', false, 60), hold('s2', false, 60), hold('s3', false, 20)];
    await new Promise((resolve) => setTimeout(resolve, 10));
    // Asked for while s1 and s2 share and s3 waits: s3 is then held back until it is done.
    runs.push(hold('a', true, 20));
    runs.push(withLocks([], async () => 'free'));
    assert.deepEqual(await Promise.all(runs), ['s1', 's2', 's3', 'a', 'free']);
    assert.deepEqual(events.slice(0, 2).sort(), ['s1', 's2']);
    assert.deepEqual(events.slice(2), ['a', 's3']);
  });
});

describe('the map kept between runs', () => {
  // Two files as they were mapped: f() on lines 1-3 and g() on 6-8 of a.cpp, a table
  // outside any function on line 10; b.cpp untouched. Unit 0 is a unit test, 1 reaches f,
  // 2 reaches g, 3 reaches only b.cpp.
  const a = ['int f() {', '    return 1;', '}', '', '// g', 'int g() {', '    return 2;', '}', '', 'const int table[] = {1, 2};', ''].join('\n');
  const b = ['int h() {', '    return 3;', '}', ''].join('\n');
  const kept = () => ({
    base: 'tests-and-build',
    sources: { 'launcher/a.cpp': a, 'launcher/b.cpp': b },
    functions: { 'launcher/a.cpp': [[1, 3], [6, 8]], 'launcher/b.cpp': [[1, 3]] },
    statics: [],
    units: [{ kind: 'gtest', id: 'U.t', ms: 1 }, { kind: 'node', id: 'f', ms: 10 }, { kind: 'node', id: 'g', ms: 10 }, { kind: 'node', id: 'h', ms: 10 }],
    lines: { 'launcher/a.cpp': { 1: [0, 1], 2: [0, 1], 6: [2], 7: [2] }, 'launcher/b.cpp': { 1: [0, 3], 2: [0, 3] } },
    compiled: ['launcher/a.cpp', 'launcher/b.cpp'],
  });
  const state = (sources) => ({ base: 'tests-and-build', sources: { 'launcher/a.cpp': a, 'launcher/b.cpp': b, ...sources } });

  test('a map whose sources are unchanged is used as it is', () => {
    assert.deepEqual(planRemap(kept(), state({})), { kind: 'reuse' });
  });

  test('a stale map is made again whole when what it depends on beyond the sources changed', () => {
    const notes = { statics: ['launcher/a.cpp'] };
    const cases = [
      [null, state({}), null, /no map kept/],
      [kept(), { ...state({}), base: 'a test changed' }, null, /tests or the build changed/],
      [kept(), state({ 'launcher/c.cpp': b }), null, /came or went/],
      [{ ...kept(), sources: { ...kept().sources, 'launcher/x.h': 'int x = 1;\n' } }, state({ 'launcher/x.h': 'int x = 2;\n' }), null, /outside its functions/],
      [kept(), state({ 'launcher/a.cpp': a.replace('return 2;', 'return 4;') }), notes, /static initializer/],
    ];
    for (const [map, now, built, why] of cases) {
      const plan = planRemap(map, now, built);
      assert.equal(plan.kind, 'full', String(why));
      assert.match(plan.why, why);
    }
  });

  test('a changed function runs again the tests that entered it and the unit tests, no other', () => {
    const cases = [
      ['return 2;', '    int two = 2;\n    return two;', [0, 2]], // inside g
      ['return 1;', 'return 5;', [0, 1]], // inside f
      ['{1, 2}', '{1, 3}', [0, 1, 2]], // outside any function: all that reached the file
      ['// g', '// g, the second\n// of them', [0]], // a comment alone: nothing runs differently
    ];
    for (const [from, to, rerun] of cases) {
      const plan = planRemap(kept(), state({ 'launcher/a.cpp': a.replace(from, to) }));
      assert.equal(plan.kind, 'partial', from);
      assert.deepEqual(plan.changed, ['launcher/a.cpp'], from);
      assert.deepEqual(plan.rerun, rerun, from);
    }
  });

  test('a changed line of code runs again the tests that ran it or the code next to it; one without code, its function\'s', () => {
    // g() on lines 1-8 with code on 1, 3, 4, 6 and 7; unit 1 takes the early return, unit 2 the late one.
    const g = ['int g(int x) {', '    int y;', '    if (x > 0) {', '        return 2;', '    }', '    y = x * 2;', '    return y;', '}', ''].join('\n');
    const map = {
      ...kept(),
      sources: { 'launcher/g.cpp': g },
      functions: { 'launcher/g.cpp': [[1, 8]] },
      executable: { 'launcher/g.cpp': [1, 3, 4, 6, 7] },
      lines: { 'launcher/g.cpp': { 1: [0, 1, 2], 3: [0, 1, 2], 4: [1], 6: [0, 2], 7: [0, 2] } },
    };
    const cases = [
      ['    return y;', '    return y + 1;', [0, 2]], // the late return: unit 1 never ran it nor line 6
      ['    y = x * 2;', '    y = x * 3;', [0, 1, 2]], // next to the early return, which unit 1 ran
      ['    int y;', '    int y = 0;', [0, 1, 2]], // no code of its own: every test that entered g
    ];
    for (const [from, to, rerun] of cases) {
      const plan = planRemap(map, { base: map.base, sources: { 'launcher/g.cpp': g.replace(from, to) } });
      assert.deepEqual(plan.rerun, rerun, from);
    }
  });

  test("the tests run again replace their lines; the others' lines move with their file and stay elsewhere", () => {
    // A line put into f: g moves down by one; unit 2 is not run again.
    const changed = a.replace('    return 1;', '    int one = 1;\n    return one;');
    const plan = planRemap(kept(), state({ 'launcher/a.cpp': changed }));
    assert.deepEqual(plan.rerun, [0, 1]);
    const reran = { 0: { 'launcher/b.cpp': new Set([1]) }, 1: { 'launcher/a.cpp': new Set([1, 2, 3]) } };
    const merged = mergeMap(kept(), plan, reran, { 0: 2, 1: 12 });
    assert.deepEqual(merged.lines, {
      'launcher/a.cpp': { 1: [1], 2: [1], 3: [1], 7: [2], 8: [2] },
      'launcher/b.cpp': { 1: [0, 3], 2: [3] },
    });
    assert.deepEqual(merged.units.map((u) => u.ms), [2, 12, 10, 10]);
  });

  test('lines moved, changed and put in are told apart, and a hunk of comments touches nothing', () => {
    const cases = [
      [a.replace('return 1;', 'return 3;'), [0, 1, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11], [2]],
      [a.replace('// g', '// g\n// more'), [0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12], []],
      [a.replace('int g() {', 'int k = 4;\nint g() {'), [0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12], [5, 6]],
      [a.replace('    return 2;\n', ''), [0, 1, 2, 3, 4, 5, 6, 0, 7, 8, 9, 10], [7]],
    ];
    for (const [changed, moved, touched] of cases) {
      const found = lineChanges(a, changed);
      assert.deepEqual(found.moved, moved, changed);
      assert.deepEqual([...found.touched].sort((x, y) => x - y), touched, changed);
    }
  });

  test("the key leaves the launcher's sources to the plan and takes every other file the map depends on", (t) => {
    const folder = mkdtempSync(path.join(os.tmpdir(), 'mutate-test-'));
    t.after(() => rmSync(folder, { recursive: true, force: true }));
    const files = { 'launcher/a.cpp': 'int a;\n', 'launcher/CMakeLists.txt': 'x\n', 'tests/unit/a_test.cpp': 't\n', 'tests/browser/page.test.mjs': 'p\n', 'docs/testing.md': 'd\n' };
    for (const [file, text] of Object.entries(files)) {
      mkdirSync(path.dirname(path.join(folder, file)), { recursive: true });
      writeFileSync(path.join(folder, file), text);
    }
    const first = mapState(folder, Object.keys(files));
    assert.deepEqual(first.sources, { 'launcher/a.cpp': 'int a;\n' });
    const after = (file, text) => {
      writeFileSync(path.join(folder, file), text);
      const now = mapState(folder, Object.keys(files));
      writeFileSync(path.join(folder, file), files[file]);
      return now;
    };
    assert.equal(after('launcher/a.cpp', 'int b;\n').base, first.base);
    assert.equal(after('launcher/a.cpp', 'int b;\n').sources['launcher/a.cpp'], 'int b;\n');
    for (const file of ['launcher/CMakeLists.txt', 'tests/unit/a_test.cpp']) assert.notEqual(after(file, 'changed\n').base, first.base, file);
    for (const file of ['tests/browser/page.test.mjs', 'docs/testing.md']) assert.equal(after(file, 'changed\n').base, first.base, file);
  });
});

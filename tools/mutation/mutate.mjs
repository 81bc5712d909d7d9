// Mutation testing of the launcher's C++ (tools/mutate, which see for the options). Each
// mutant is built in a scratch copy of the sources, one per job, and tested by the tests
// that reach its lines (coverage.mjs); the mutants of the Windows-only files by the whole
// Windows stage under Wine. The checkout itself is only read.
import { execFileSync, spawn } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { endGroups, ownPath } from '../lib/process-groups.mjs';
import { coverageBuild, makeMap, mapState, notesOf, pool, preprocessedLines, remapPart, widening } from './coverage.mjs';
import { equivalentKeys, formatEquivalent, mutantKey, parseEquivalents } from './equivalent.mjs';
import { makeLocks } from './locks.mjs';
import { planRemap } from './remap.mjs';
import { applyMutant, describeMutant, findMutants } from './operators.mjs';
import { runUnit } from './units.mjs';
import { endWineStages, filePasses, keepBaseline, keptBaseline, wineBaseline, wineMutant } from './wine.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const usage = 'usage: tools/mutate [--changed REV] [--jobs N] [--list] [FILE[:FIRST-LAST]...]';

const options = { changed: null, jobs: Math.max(1, Math.min(8, Math.floor(os.cpus().length / 2))), list: false, targets: [] };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--changed' && process.argv[i + 1]) options.changed = process.argv[++i];
  else if (a === '--jobs' && /^[1-9][0-9]*$/.test(process.argv[i + 1] || '')) options.jobs = Number(process.argv[++i]);
  else if (a === '--list') options.list = true;
  else if (a === '--help' || a.startsWith('-')) {
    console.error(usage);
    process.exit(a === '--help' ? 0 : 2);
  } else options.targets.push(a);
}
options.jobs = Math.min(options.jobs, os.cpus().length);

const say = (text) => console.error(`mutate: ${text}`);
const git = (...args) => execFileSync('git', args, { cwd: root, encoding: 'utf8', maxBuffer: 1 << 26 });
const tracked = git('ls-files', '-co', '--exclude-standard').split('\n').filter(Boolean).filter((f) => existsSync(path.join(root, f)));
export const windowsOnly = (file) => /(^|\/)windows\//.test(file) || /_windows\.(cpp|h)$/.test(file);
// The launcher's own files outside the platforms' folders, which every build holds.
const sharedWithWindows = (file) => /^launcher\/[^/]+\.(cpp|h)$/.test(file);

// Which lines of which files: { file: [[first, last]...] or null for all }.
const wanted = new Map();
for (const target of options.targets) {
  const m = /^(.*?)(?::(\d+)-(\d+))?$/.exec(target);
  const file = path.relative(root, path.resolve(m[1]));
  if (!tracked.includes(file)) {
    console.error(`mutate: ${file} is no file of the checkout`);
    process.exit(2);
  }
  const ranges = wanted.get(file) ?? [];
  if (m[2]) ranges.push([Number(m[2]), Number(m[3])]);
  wanted.set(file, m[2] && ranges ? ranges : null);
}
if (wanted.size === 0) {
  for (const file of tracked.filter((f) => /^launcher\/.*\.(cpp|h)$/.test(f))) wanted.set(file, null);
}
if (options.changed) {
  // The lines added or changed since REV, in the working tree (git diff -U0).
  const diff = git('diff', '-U0', '--no-color', options.changed, '--', ...wanted.keys());
  const changed = new Map();
  let file = null;
  for (const line of diff.split('\n')) {
    if (line.startsWith('+++ ')) file = line === '+++ /dev/null' ? null : line.slice(6);
    const hunk = /^@@ -\S+ \+(\d+)(?:,(\d+))? @@/.exec(line);
    if (hunk && file && Number(hunk[2] ?? 1) > 0) {
      if (!changed.has(file)) changed.set(file, []);
      changed.get(file).push([Number(hunk[1]), Number(hunk[1]) + Number(hunk[2] ?? 1) - 1]);
    }
  }
  for (const [f, ranges] of [...wanted]) {
    if (!changed.has(f)) wanted.delete(f);
    else wanted.set(f, ranges === null ? changed.get(f) : changed.get(f).filter(([a, b]) => ranges.some(([c, d]) => a <= d && c <= b)));
  }
}

// The mutants, less those listed: the equivalent ones, and those whose difference no
// test here can see (what only Windows itself or a finer clock would show), each listed
// with its reason.
const listed = new Map();
for (const name of ['equivalent.txt', 'unobservable.txt']) {
  const listFile = path.join(root, 'tools', 'mutation', name);
  const { entries, errors } = parseEquivalents(existsSync(listFile) ? readFileSync(listFile, 'utf8') : '');
  if (errors.length) {
    for (const e of errors) console.error(`mutate: ${path.relative(root, listFile)}: ${e}`);
    process.exit(2);
  }
  for (const [key] of equivalentKeys(entries)) listed.set(key, name === 'equivalent.txt' ? 'equivalent' : 'unobservable');
}
const mutants = [];
const leftOut = new Map(); // file → { equivalent, unobservable }
for (const [file, ranges] of wanted) {
  const source = readFileSync(path.join(root, file), 'utf8');
  leftOut.set(file, { equivalent: 0, unobservable: 0 });
  for (const m of findMutants(source)) {
    if (ranges && !ranges.some(([a, b]) => m.line <= b && a <= m.lastLine)) continue;
    const mutant = { ...m, file, ...describeMutant(source, m), source };
    const kind = listed.get(mutantKey(mutant));
    if (kind) {
      leftOut.get(file)[kind]++;
      continue;
    }
    mutants.push(mutant);
  }
}
const leftOutCount = (kind) => [...leftOut.values()].reduce((sum, counts) => sum + counts[kind], 0);
const leftOutText = (counts) => `${counts.equivalent} equivalent and ${counts.unobservable} not observable here left out`;
const allLeftOut = { equivalent: leftOutCount('equivalent'), unobservable: leftOutCount('unobservable') };
say(`${mutants.length} mutants in ${wanted.size} files; ${leftOutText(allLeftOut)}`);
if (options.list) {
  for (const m of mutants) console.log(`${m.file}:${m.line} ${m.operator}: ${m.after}`);
  process.exit(0);
}

// Scratch folders, removed however the run ends (process-groups.mjs).
const scratch = mkdtempSync(path.join(os.tmpdir(), 'tapeowl-mutate-'));
// Before the groups are ended (these handlers come first): what Wine left of a stage.
process.on('exit', () => endWineStages(scratch));
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => endWineStages(scratch));
ownPath(scratch);
const node = execFileSync(path.join(root, 'tools', 'node'), ['--path'], { encoding: 'utf8' }).trim();
const results = [];
const report = (mutant, outcome, detail = '') => {
  const shown = `${mutant.file}:${mutant.line} ${mutant.operator}: ${mutant.after}`;
  results.push({ mutant, outcome, detail });
  console.log(`${shown}  ->  ${outcome}${detail ? ` (${detail})` : ''}`);
};

// The native map.
const native = mutants.filter((m) => !windowsOnly(m.file));
const windows = mutants.filter((m) => windowsOnly(m.file));
// One scratch copy of the sources per job, each with its build folder.
const jobTrees = [];
function makeTree(k) {
  const tree = path.join(scratch, `job-${k}`);
  const src = path.join(tree, 'src');
  for (const file of tracked) {
    mkdirSync(path.dirname(path.join(src, file)), { recursive: true });
    cpSync(path.join(root, file), path.join(src, file));
  }
  if (existsSync(path.join(root, 'node_modules'))) symlinkSync(path.join(root, 'node_modules'), path.join(src, 'node_modules'));
  // A checkout of its own, one commit of the sources as they are, for the tests that read
  // the revision a build names (modified while a mutant stands in it).
  const inTree = (...args) => execFileSync('git', ['-C', src, '-c', 'user.name=mutate', '-c', 'user.email=mutate@localhost', ...args], { stdio: 'ignore' });
  inTree('init', '-q');
  writeFileSync(path.join(src, '.git', 'info', 'exclude'), 'node_modules\n');
  inTree('add', '-A');
  inTree('commit', '-q', '--no-verify', '-m', 'scratch copy');
  return { src, build: path.join(tree, 'build'), windowsBuild: path.join(tree, 'build-windows'), configured: false, windowsConfigured: false };
}
const nativeTargets = ['tapeowl-bluefern22', 'unit_tests', 'refuse-calls'];
// A command to its end, without holding up the other jobs (whose time-outs would fire
// late, and then before their tests' ends were seen): true when it succeeded.
function succeeds(file, args) {
  return new Promise((resolve) => {
    const child = spawn(file, args, { stdio: 'ignore' });
    child.once('error', () => resolve(false));
    child.once('close', (code) => resolve(code === 0));
  });
}
async function build(tree, windowsFile) {
  if (windowsFile) {
    if (!tree.windowsConfigured) {
      tree.windowsConfigured = await succeeds('cmake', ['--toolchain', path.join(tree.src, 'cmake', 'mingw-w64-x86_64.cmake'), '-S', tree.src, '-B', tree.windowsBuild,
        '-DCMAKE_BUILD_TYPE=Release', '-DTAPEOWL_TESTS=ON']);
    }
    return tree.windowsConfigured && succeeds('cmake', ['--build', tree.windowsBuild, '--target', 'package', '-j', '4']);
  }
  if (!tree.configured) {
    tree.configured = await succeeds('cmake', ['-S', tree.src, '-B', tree.build, '-DCMAKE_BUILD_TYPE=Release', '-DTAPEOWL_TESTS=ON', `-DNODE_EXECUTABLE=${node}`]);
  }
  return tree.configured && succeeds('cmake', ['--build', tree.build, '--target', ...nativeTargets, '-j', '4']);
}
// The scratch trees, copied and built while the map is made: one per job, for at most as
// many mutants as there are (the natives' build only where there are native mutants).
let cleanTree = null;
const treesReady = (async () => {
  const count = Math.min(options.jobs, mutants.length);
  if (count) say(`copying the sources into ${count} scratch trees and building them`);
  for (let k = 0; k < count; k++) jobTrees.push(makeTree(k));
  // The tree of the unchanged build that a catch is checked on, copied with them.
  cleanTree = count ? makeTree('clean') : null;
  await pool(jobTrees, jobTrees.length, async (tree) => {
    tree.built = native.length > 0 && (await build(tree, false));
  });
  return [...jobTrees];
})();

const mapDir = path.join(root, 'build-mutate');
let map = null;
let notes = null;
if (native.length) {
  const buildDir = path.join(mapDir, 'coverage');
  const state = mapState(root, tracked);
  const mapFile = path.join(mapDir, 'map.json');
  map = existsSync(mapFile) ? JSON.parse(readFileSync(mapFile, 'utf8')) : null;
  if (planRemap(map, state).kind !== 'reuse') {
    const started = Date.now();
    coverageBuild({ root, buildDir, node, say });
    notes = notesOf(buildDir);
    const plan = planRemap(map, state, notes);
    const made = { root, buildDir, scratch: path.join(scratch, 'coverage'), jobs: options.jobs, state, notes, say };
    if (plan.kind === 'partial') {
      map = await remapPart({ ...made, map, plan });
    } else {
      if (map) say(`coverage map: made again whole: ${plan.why}`);
      map = await makeMap(made);
    }
    say(`coverage map made in ${Math.round((Date.now() - started) / 1000)} s`);
  } else {
    say('coverage map: kept from the last run (nothing it depends on changed)');
  }
}
// The tests of a mutant: those that ran one of its lines. A line that holds no code the
// compiler counts (a constant, a declaration) takes the tests that reach any line of its
// file, or of the launcher for a header. A line the preprocessor drops here (an #if
// branch for another system) is not built, as is a file that no program here holds.
let executable = {};
let kept = {};
if (map) {
  executable = (notes ?? notesOf(path.join(mapDir, 'coverage'))).lines;
  // Not the build for valgrind's memcheck: the mutants' builds do not make it, and what
  // only it compiles (its filter's own calls) is tested by the valgrind stage alone.
  kept = preprocessedLines(path.join(mapDir, 'coverage'), root, { otherTargets: ['tapeowl-bluefern22-memcheck'] });
}
const unitsOfLines = (file, lines) => {
  const set = new Set();
  for (const [f, byLine] of Object.entries(map.lines)) {
    if (file && f !== file) continue;
    for (const [l, units] of Object.entries(byLine)) if (!lines || lines.includes(Number(l))) units.forEach((u) => set.add(u));
  }
  return [...set];
};
const queue = [];
for (const m of native) {
  const lines = Array.from({ length: m.lastLine - m.line + 1 }, (_, k) => m.line + k);
  if (!kept[m.file]) {
    report(m, 'not built here', 'for other systems');
  } else if (!lines.some((l) => kept[m.file].has(l))) {
    report(m, 'not built here', 'an #if branch for other systems');
  } else {
    const counted = lines.some((l) => executable[m.file]?.has(l));
    m.units = counted ? unitsOfLines(m.file, lines) : unitsOfLines(m.file.endsWith('.h') ? null : m.file, null);
    if (m.units.length > 0) queue.push(m);
    // Code that only Windows runs (its own timeouts, say) is tested there.
    else if (sharedWithWindows(m.file)) windows.push(m);
    else report(m, 'reached by no test');
  }
}

const free = queue.length + windows.length ? await treesReady : [];
if (queue.length && !free.every((tree) => tree.built)) throw new Error('the unchanged sources do not build');

// The load suites' locks, each shared by a few jobs at once (locks.mjs).
const withLocks = makeLocks(3);
const runAny = (unit, tree, timeoutMs, alone = false, signal = null) =>
  withLocks(unit.locks, () => (signal?.aborted ? { status: 'fail', ran: false, tests: [] } : runUnit(unit, tree.build, { timeoutMs, signal })), { alone });


// The baseline: a test that catches a mutant is run once on the unchanged build as well
// (in a tree of its own), and one that fails there too is left out of every mutant's
// tests from then on. Its time there is shown; the time-outs are reckoned from its time
// in the map's run, whose build without optimization is the slower.
// The clean tree (made with the job trees), built for what it is needed for.
let cleanNative = null;
const clean = () => (cleanNative ||= (async () => {
  if (!(await build(cleanTree, false))) throw new Error('the unchanged sources do not build');
  return cleanTree;
})());
if (queue.length) clean();
const baseline = new Map();
function verified(u) {
  if (!baseline.has(u)) {
    baseline.set(u, (async () => {
      const result = await runAny(map.units[u], await clean(), 0, true);
      if (result.status !== 'pass') say(`baseline: ${map.units[u].id} fails without any mutant and is left out`);
      baseline.get(u).settled = result;
      return result;
    })());
  }
  return baseline.get(u);
}
// The Windows stage on the unchanged build, for its files' times, or those an earlier run
// found for the same test files (kept beside the map): then a file that fails a mutant
// is run on the unchanged build too, once, before it counts. Each scratch tree gets a
// Windows build of its own, and each Wine stage a prefix of its own, so that several
// mutants run at once.
const stageFiles = tracked.filter((f) => /^tests\/windows\/[^/]+\.test\.mjs$/.test(f) || f === 'tests/process/responder.test.mjs');
let cleanWindows = null;
const cleanForWine = () => (cleanWindows ||= build(cleanTree, true));
const wineVerdicts = new Map();
const passesUnchanged = (file) => {
  if (!wineVerdicts.has(file)) {
    wineVerdicts.set(file, (async () => {
      // Without an unchanged build to check it on, the catch counts as it would have.
      if (!(await cleanForWine())) {
        say(`the unchanged sources do not build for Windows here; ${file}'s catches are not checked`);
        return true;
      }
      return filePasses(cleanTree, wine ?? wineForShared, file);
    })());
  }
  return wineVerdicts.get(file);
};
let wine = null;
if (windows.length) {
  wine = keptBaseline(mapDir, stageFiles);
  if (wine) {
    say('baseline: the Windows stage\'s times kept from an earlier run; a file that fails a mutant is run on the unchanged build too');
  } else {
    if (!(await build(free[0], true))) throw new Error('the unchanged sources do not build for Windows');
    say('baseline: the Windows stage on the unchanged build, its files one by one');
    wine = await wineBaseline(free[0]);
    if (wine.ok) keepBaseline(mapDir, wine);
  }
  if (!wine.ok) {
    console.error(wine.output);
    say('baseline: the Windows stage fails without any mutant; the Windows files\' mutants are not run');
    for (const m of windows) report(m, 'not run', 'the Windows stage fails unchanged');
  } else {
    say(`baseline: ${wine.files.map(([f, ms]) => `${path.basename(f)} ${Math.round(ms / 1000)} s`).join(', ')}`);
    for (const m of windows) queue.push({ ...m, underWine: true });
  }
}

// The Windows stage's baseline for a shared file's survivor, made once on first need, in
// the clean tree (null when it cannot be had).
let wineForShared = null;
let wineForSharedMade = null;
const wineBaselineOnce = () => (wineForSharedMade ||= (async () => {
  if (wine?.ok) return (wineForShared = wine);
  const kept = keptBaseline(mapDir, stageFiles);
  if (kept) return (wineForShared = kept);
  if (!(await cleanForWine())) return null;
  say('baseline: the Windows stage on the unchanged build, for the shared files\' survivors');
  const found = await wineBaseline(cleanTree);
  if (found.ok) keepBaseline(mapDir, found);
  return found.ok ? (wineForShared = found) : null;
})());

// A test that runs past this much of its own baseline time ends as a time-out.
const timeLimit = (ms) => 3 * ms + 5000;
const started = Date.now();
say(`running ${queue.length} mutants, ${free.length} at a time`);
let active = 0;
await pool(queue, free.length, async (m) => {
  const tree = free.pop();
  const file = path.join(tree.src, m.file);
  active++;
  try {
    writeFileSync(file, applyMutant(m.source, m));
    if (!(await build(tree, m.underWine))) return report(m, 'did not build');
    if (m.underWine) {
      const { outcome, detail } = await wineMutant(tree, wine, m.file, passesUnchanged);
      return report(m, outcome, detail);
    }
    // The unit tests first (they name the code they test, and take milliseconds), one by
    // one; then the tests of each Node file in one run of it (one start of the runner,
    // not one per test), the quickest files first.
    const runnable = [];
    const broken = (u) => baseline.get(u)?.settled && baseline.get(u).settled.status !== 'pass';
    const usable = m.units.filter((u) => !broken(u));
    const groups = new Map();
    for (const u of usable.sort((a, b) => map.units[a].ms - map.units[b].ms)) {
      const unit = map.units[u];
      if (unit.kind !== 'node') {
        runnable.push({ ...unit, indexes: [u] });
        continue;
      }
      const key = `${unit.suite}\0${unit.file}`;
      if (!groups.has(key)) groups.set(key, { ...unit, name: undefined, names: [], indexes: [], ms: 0, id: `${unit.suite}: ${path.relative(root, unit.file)}` });
      const group = groups.get(key);
      group.names.push(unit.name);
      group.indexes.push(u);
      group.ms += unit.ms;
    }
    runnable.push(...[...groups.values()].sort((a, b) => a.ms - b.ms));
    // One unit: null when it passed or does not count, else the mutant's outcome.
    let ran = 0;
    const stop = new AbortController();
    const judge = async (unit) => {
      const limit = timeLimit(unit.ms);
      let result = await runAny(unit, tree, limit, false, stop.signal);
      // A locked test that failed beside others counts only once it fails alone too.
      if (result.status !== 'pass' && unit.locks.length && !stop.signal.aborted) result = await runAny(unit, tree, limit, true, stop.signal);
      if (stop.signal.aborted) return null;
      if (result.status === 'pass') {
        ran += unit.indexes ? unit.indexes.length : 1;
        return null;
      }
      if (!result.ran && result.status !== 'time-out') {
        say(`${unit.id}: none of its tests ran; left out for ${m.file}:${m.line}`);
        return null;
      }
      ran += unit.indexes ? unit.indexes.length : 1;
      // The test that failed, checked on the unchanged build.
      let culprit = unit.indexes?.[0];
      if (unit.names) {
        const failed = result.tests.find((t) => t.type === 'test' && !t.ok && unit.names.includes(t.name));
        culprit = failed ? unit.indexes[unit.names.indexOf(failed.name)] : undefined;
      }
      if (culprit !== undefined && (await verified(culprit)).status !== 'pass') return null;
      const who = culprit !== undefined ? map.units[culprit].id : unit.id;
      if (result.status === 'time-out') {
        if (process.env.MUTATE_DEBUG) console.error(result.output);
        return ['time-out', `${who}, past ${Math.round(limit / 1000)} s`];
      }
      return ['caught', who];
    };
    // The unit tests one by one; the Node files as many at once as the jobs that no other
    // mutant holds allow (a survivor left running alone takes them all), up to the first
    // that catches it, which ends those still running.
    let verdict = null;
    for (const unit of runnable.filter((u) => u.kind !== 'node')) {
      if ((verdict = await judge(unit))) return report(m, ...verdict);
    }
    await widening(runnable.filter((u) => u.kind === 'node'), () => Math.max(1, Math.min(4, Math.floor(options.jobs / active))), async (unit) => {
      const found = await judge(unit);
      if (found && !verdict) {
        verdict = found;
        stop.abort();
      }
    }, () => verdict !== null);
    if (verdict) return report(m, ...verdict);
    if (ran === 0) return report(m, 'reached by no test', 'those that reach it fail unchanged');
    // What Windows alone does with the shared code (the receive bound from the accept on,
    // say) shows only there: a survivor of a shared file meets the Windows stage too.
    if (sharedWithWindows(m.file) && (await wineBaselineOnce())) {
      if (!(await build(tree, true))) return report(m, 'did not build', 'for Windows');
      const { outcome, detail } = await wineMutant(tree, await wineBaselineOnce(), m.file, passesUnchanged);
      return report(m, outcome, outcome === 'survived' ? `${ran} tests, and ${detail} under Wine` : detail);
    }
    report(m, 'survived', `${ran} tests`);
  } finally {
    active--;
    writeFileSync(file, m.source);
    free.push(tree);
  }
});

// The summary, per file.
const outcomes = ['caught', 'time-out', 'survived', 'reached by no test', 'unsteady', 'did not build', 'not built here', 'not run'];
console.log('\nper file:');
for (const file of wanted.keys()) {
  const own = results.filter((r) => r.mutant.file === file);
  const counts = outcomes.map((o) => [o, own.filter((r) => r.outcome === o).length]).filter(([, n]) => n > 0);
  console.log(`${file}: ${own.length} mutants${counts.length ? ': ' : ''}${counts.map(([o, n]) => `${n} ${o}`).join(', ')}; ${leftOutText(leftOut.get(file))}`);
}
console.log(`${results.length} mutants in ${Math.round((Date.now() - started) / 1000)} s of mutant runs; ${leftOutText(allLeftOut)}`);
const survivors = results.filter((r) => r.outcome === 'survived' || r.outcome === 'reached by no test');
if (process.env.MUTATE_EQUIVALENT_DRAFT) {
  // For the review: the survivors as entries of the equivalent list, without a reason.
  writeFileSync(process.env.MUTATE_EQUIVALENT_DRAFT, survivors.map((r) => formatEquivalent(r.mutant, '')).join('\n'));
}
// The files that caught each source file's mutants, for the next run's order.
const timed = wine ?? wineForShared;
if (timed?.ok) keepBaseline(mapDir, timed);
endGroups();
rmSync(scratch, { recursive: true, force: true });

// Which tests reach which lines of the launcher: a coverage build (GCC's --coverage, no
// optimization), each test run alone with its counts written to a folder of its own
// (GCOV_PREFIX), read back with gcov. Made once and kept in the build folder with a key
// made of every file it depends on; any change to one of them makes it again.
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { mergeMap } from './remap.mjs';
import { ctestEntries, fileUnits, nodeTestNames, runUnit } from './units.mjs';

// What the map depends on: { base, sources }. base is the key of the tests and their
// helpers, the build's files, and the parts of this tool that the tests run with; a
// change to any of them makes the map again, whole. sources are the launcher's own .cpp
// and .h files, whose changes remap.mjs maps again in part.
export function mapState(root, trackedFiles) {
  const hash = createHash('sha256');
  const sources = {};
  // The browser suite and this tool's own tests are no part of the map.
  const relevant = trackedFiles.filter((f) => (/^(launcher|tests|cmake|assets)\//.test(f) && !/^tests\/(browser|mutate)\//.test(f)) || f === 'CMakeLists.txt' ||
    ['tools/mutation/coverage-hooks.cpp', 'tools/mutation/reporter.mjs', 'tools/mutation/units.mjs', 'tools/lib/process-groups.mjs'].includes(f));
  for (const file of relevant.sort()) {
    let content = null;
    try {
      content = readFileSync(path.join(root, file));
    } catch {
      // Gone since the listing: part of the key as such.
    }
    if (content !== null && /^launcher\/.*\.(cpp|h)$/.test(file)) {
      sources[file] = content.toString('utf8');
      continue;
    }
    hash.update(file);
    hash.update('\0');
    hash.update(content ?? '(gone)');
    hash.update('\0');
  }
  return { base: hash.digest('hex'), sources };
}

function walk(folder, found = []) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) walk(full, found);
    else found.push(full);
  }
  return found;
}

// gcov's JSON of the notes (and counts, where there are any) of files in folder. Without
// counts it says so in its status, and gives every line a count of 0.
function gcovJson(folder, files) {
  return spawnSync('gcov', ['--json-format', '--stdout', ...files], { cwd: folder, encoding: 'utf8', maxBuffer: 1 << 28, stdio: ['ignore', 'pipe', 'ignore'] }).stdout;
}

// The lines that ran, by source file (as the compiler names it, relative to the source
// folder), from the counts a run wrote under prefix; a file of the program that none of
// its lines ran in has an empty set. The notes files (.gcno) are taken
// from the build folder, whose absolute path the counts' folders repeat.
export function linesRun(prefix) {
  const reached = {};
  if (!existsSync(prefix)) return reached;
  const counts = walk(prefix).filter((f) => f.endsWith('.gcda'));
  const byFolder = new Map();
  for (const file of counts) {
    const notes = file.slice(prefix.length).replace(/\.gcda$/, '.gcno');
    if (!existsSync(notes)) continue;
    copyFileSync(notes, file.replace(/\.gcda$/, '.gcno'));
    const folder = path.dirname(file);
    if (!byFolder.has(folder)) byFolder.set(folder, []);
    byFolder.get(folder).push(path.basename(file));
  }
  for (const [folder, files] of byFolder) {
    const text = gcovJson(folder, files);
    for (const document of text.split('\n').filter((l) => l.startsWith('{'))) {
      for (const file of JSON.parse(document).files) {
        if (!file.file.startsWith('launcher/')) continue;
        const set = (reached[file.file] ||= new Set());
        for (const line of file.lines) if (line.count > 0) set.add(line.line_number);
      }
    }
  }
  return reached;
}

// Runs tasks with at most `limit` at once, and no two that share a lock at once.
export async function pool(items, limit, task, locksOf = () => []) {
  const held = new Set();
  const waiting = [...items.keys()];
  let running = 0;
  return new Promise((resolve, reject) => {
    const next = () => {
      if (waiting.length === 0 && running === 0) return resolve();
      for (let k = 0; k < waiting.length && running < limit; k++) {
        const index = waiting[k];
        const locks = locksOf(items[index]);
        if (locks.some((l) => held.has(l))) continue;
        waiting.splice(k--, 1);
        locks.forEach((l) => held.add(l));
        running++;
        Promise.resolve(task(items[index], index)).then(() => {
          locks.forEach((l) => held.delete(l));
          running--;
          next();
        }, reject);
      }
    };
    next();
  });
}

// Runs task over items in their order, as many at once as width() allows (asked again
// each second and whenever one ends), until all have run or stopped() says so.
export function widening(items, width, task, stopped) {
  let next = 0;
  let running = 0;
  return new Promise((resolve) => {
    const fill = () => {
      while (!stopped() && next < items.length && running < width()) {
        running++;
        Promise.resolve(task(items[next++])).finally(() => {
          running--;
          fill();
        });
      }
      if (running === 0 && (stopped() || next >= items.length)) {
        clearInterval(timer);
        resolve();
      }
    };
    const timer = setInterval(fill, 1000);
    fill();
  });
}

// Runs the units of these indexes one by one with their counts written apart: { reran:
// { index: { file: Set of lines } }, ms: { index: ms } }.
async function runForCoverage(units, indexes, { scratch, buildDir, jobs, say }) {
  const reran = {};
  const ms = {};
  let done = 0;
  await pool(indexes, jobs, async (index) => {
    const prefix = path.join(scratch, 'counts', String(index));
    const result = await runUnit(units[index], buildDir, { extraEnv: { GCOV_PREFIX: prefix } });
    ms[index] = result.ms;
    units[index].ranInMap = result.ran;
    reran[index] = linesRun(prefix);
    rmSync(prefix, { recursive: true, force: true });
    if (++done % 25 === 0) say(`coverage map: ${done} of ${indexes.length}`);
  }, (index) => units[index].locks);
  return { reran, ms };
}

// What the map keeps of the sources it was made of (remap.mjs).
const mapped = (state, notes) => ({
  base: state.base, sources: state.sources, functions: notes.functions, statics: notes.statics,
  executable: Object.fromEntries(Object.entries(notes.lines).map(([file, set]) => [file, [...set].sort((a, b) => a - b)])),
});

// The map: { base, sources, functions, statics, executable (of the sources mapped),
// units: [unit with its coverage-build time], lines: { file: { line: [unit indexes] } },
// compiled: [the launcher's files in the programs] }. say: a line of progress.
export async function makeMap({ root, buildDir, scratch, jobs, state, notes, say }) {
  const entries = ctestEntries(buildDir);
  const files = fileUnits(entries, buildDir);
  const units = files.filter((u) => u.kind === 'gtest');
  // Each Node file once whole, for the names of its tests.
  const nodeFiles = files.filter((u) => u.kind === 'node');
  say(`coverage map: listing the tests of ${nodeFiles.length} test files`);
  await pool(nodeFiles, jobs, async (unit) => {
    const result = await runUnit(unit, buildDir, { extraEnv: { GCOV_PREFIX: path.join(scratch, 'listing', String(nodeFiles.indexOf(unit))) } });
    for (const name of nodeTestNames(result.tests)) {
      units.push({ ...unit, name, id: `${unit.suite}: ${path.relative(root, unit.file)}: ${name}` });
    }
  }, (u) => u.locks);
  rmSync(path.join(scratch, 'listing'), { recursive: true, force: true });
  say(`coverage map: running ${units.length} tests one by one`);
  const { reran, ms } = await runForCoverage(units, [...units.keys()], { scratch, buildDir, jobs, say });
  units.forEach((unit, index) => (unit.ms = ms[index]));
  const empty = { units, lines: {}, compiled: [] };
  const map = { ...mergeMap(empty, { rerun: [], moves: {} }, reran, ms), ...mapped(state, notes) };
  writeFileSync(path.join(buildDir, '..', 'map.json'), JSON.stringify(map));
  return map;
}

// The map brought up to date by the plan of remap.mjs: its tests run again, the others'
// lines kept (and moved), the sources and their functions those of now.
export async function remapPart({ buildDir, scratch, jobs, map, plan, state, notes, say }) {
  say(`coverage map: ${plan.changed.join(', ')} changed; running ${plan.rerun.length} of its ${map.units.length} tests again`);
  const units = map.units.map((u) => ({ ...u }));
  const { reran, ms } = await runForCoverage(units, plan.rerun, { scratch, buildDir, jobs, say });
  const merged = { ...mergeMap({ ...map, units }, plan, reran, ms), ...mapped(state, notes) };
  writeFileSync(path.join(buildDir, '..', 'map.json'), JSON.stringify(merged));
  return merged;
}

// The coverage build, configured once and brought up to date: its objects are built with
// the counts, and its programs linked with coverage-hooks.cpp.
export function coverageBuild({ root, buildDir, node, say }) {
  const hooks = path.join(buildDir, '..', 'coverage-hooks.o');
  mkdirSync(path.dirname(hooks), { recursive: true });
  const hooksSource = path.join(root, 'tools', 'mutation', 'coverage-hooks.cpp');
  const linkOptions = `--coverage ${hooks} -Wl,--wrap=_exit,--wrap=execve,--wrap=prctl,--wrap=syscall`;
  if (!existsSync(hooks) || statSync(hooks).mtimeMs < statSync(hooksSource).mtimeMs) {
    execFileSync('g++', ['-O1', '-Wall', '-Wextra', '-c', hooksSource, '-o', hooks], { stdio: 'inherit' });
  }
  const cache = path.join(buildDir, 'CMakeCache.txt');
  if (!existsSync(path.join(buildDir, 'compile_commands.json')) || !readFileSync(cache, 'utf8').includes(linkOptions)) {
    say('coverage map: configuring the coverage build');
    execFileSync('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Debug', '-DTAPEOWL_TESTS=ON', '-DCMAKE_EXPORT_COMPILE_COMMANDS=ON',
      `-DNODE_EXECUTABLE=${node}`, '-DCMAKE_CXX_FLAGS=--coverage',
      `-DCMAKE_EXE_LINKER_FLAGS=${linkOptions}`], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  execFileSync('cmake', ['--build', buildDir, '-j', String(os.cpus().length)], { stdio: ['ignore', 'ignore', 'inherit'] });
}

// From the coverage build's notes files alone, by file of the launcher: the lines that
// hold code the compiler counts (count or not), the functions' first and last lines, and
// the files with a static initializer. { lines: { file: Set }, functions: { file:
// [[first, last]...] }, statics: [file] }.
export function notesOf(buildDir) {
  const lines = {};
  const functions = {};
  const statics = new Set();
  const notes = walk(buildDir).filter((f) => f.endsWith('.gcno'));
  const byFolder = new Map();
  for (const file of notes) {
    if (!byFolder.has(path.dirname(file))) byFolder.set(path.dirname(file), []);
    byFolder.get(path.dirname(file)).push(path.basename(file));
  }
  const seen = new Set();
  for (const [folder, files] of byFolder) {
    const text = gcovJson(folder, files);
    for (const document of text.split('\n').filter((l) => l.startsWith('{'))) {
      for (const file of JSON.parse(document).files) {
        if (!file.file.startsWith('launcher/')) continue;
        const set = (lines[file.file] ||= new Set());
        for (const line of file.lines) set.add(line.line_number);
        for (const f of file.functions) {
          if (/^_GLOBAL__sub_I|__static_initialization_and_destruction/.test(f.name)) statics.add(file.file);
          const key = `${file.file}:${f.start_line}:${f.end_line}`;
          if (seen.has(key)) continue;
          seen.add(key);
          (functions[file.file] ||= []).push([f.start_line, f.end_line]);
        }
      }
    }
  }
  return { lines, functions, statics: [...statics].sort() };
}

// The lines of each of the launcher's files that the preprocessor keeps in some object
// of the coverage build (a line of an #if branch not taken is in none), from its
// compile commands run with -E; the objects of otherTargets (builds the mutants do not
// make) left out.
export function preprocessedLines(buildDir, root, { otherTargets = [] } = {}) {
  const kept = {};
  const commands = JSON.parse(readFileSync(path.join(buildDir, 'compile_commands.json'), 'utf8'));
  const ofOtherTarget = (entry) => otherTargets.some((t) => (entry.output || entry.command || entry.arguments?.join(' ') || '').includes(`CMakeFiles/${t}.dir/`));
  for (const entry of commands) {
    if (!path.relative(root, entry.file).startsWith('launcher/') || ofOtherTarget(entry)) continue;
    const args = entry.arguments || entry.command.split(/\s+/);
    const plain = [];
    for (let i = 1; i < args.length; i++) {
      if (args[i] === '-o' || args[i] === '-MF' || args[i] === '-MT') i++;
      else if (!['-c', '-MD', '-MMD'].includes(args[i])) plain.push(args[i]);
    }
    const text = execFileSync(args[0], [...plain, '-E'], { cwd: entry.directory, encoding: 'utf8', maxBuffer: 1 << 28 });
    let file = null;
    let line = 0;
    for (const row of text.split('\n')) {
      const marker = /^# (\d+) "([^"]*)"/.exec(row);
      if (marker) {
        line = Number(marker[1]);
        const name = path.isAbsolute(marker[2]) ? path.relative(root, marker[2]) : marker[2];
        file = name.startsWith('launcher/') ? name : null;
        continue;
      }
      if (file && row.trim() !== '') (kept[file] ||= new Set()).add(line);
      line++;
    }
  }
  return kept;
}

// Which tests reach which lines of the launcher: a coverage build (GCC's --coverage, no
// optimization), each test run alone with its counts written to a folder of its own
// (GCOV_PREFIX), read back with gcov. Made once and kept in the build folder with a key
// made of every file it depends on; any change to one of them makes it again.
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { ctestEntries, fileUnits, nodeTestNames, runUnit } from './units.mjs';

// The files whose change makes the map stale: the launcher, the tests and their helpers,
// the build's files, and the parts of this tool that the tests run with. A change to
// any of them makes the map again, whole: a changed line may be reached by other tests.
export function mapKey(root, trackedFiles) {
  const hash = createHash('sha256');
  // The browser suite and this tool's own tests are no part of the map.
  const relevant = trackedFiles.filter((f) => (/^(launcher|tests|cmake|assets)\//.test(f) && !/^tests\/(browser|mutate)\//.test(f)) || f === 'CMakeLists.txt' ||
    ['tools/mutation/coverage-hooks.cpp', 'tools/mutation/reporter.mjs', 'tools/mutation/units.mjs', 'tools/lib/process-groups.mjs'].includes(f));
  for (const file of relevant.sort()) {
    hash.update(file);
    hash.update('\0');
    try {
      hash.update(readFileSync(path.join(root, file)));
    } catch {
      hash.update('(gone)');
    }
    hash.update('\0');
  }
  return hash.digest('hex');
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

// The map: { key, units: [unit with its coverage-build time], lines: { file: { line:
// [unit indexes] } }, compiled: [the launcher's files in the programs] }. say: a line of progress.
export async function makeMap({ root, buildDir, scratch, jobs, key, say }) {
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
  const lines = {};
  const compiled = new Set();
  let done = 0;
  await pool(units, jobs, async (unit, index) => {
    const prefix = path.join(scratch, 'counts', String(index));
    const result = await runUnit(unit, buildDir, { extraEnv: { GCOV_PREFIX: prefix } });
    unit.ms = result.ms;
    unit.ranInMap = result.ran;
    for (const [file, set] of Object.entries(linesRun(prefix))) {
      compiled.add(file);
      const byLine = (lines[file] ||= {});
      for (const line of set) (byLine[line] ||= []).push(index);
    }
    rmSync(prefix, { recursive: true, force: true });
    if (++done % 25 === 0) say(`coverage map: ${done} of ${units.length}`);
  }, (u) => u.locks);
  const map = { key, units, lines, compiled: [...compiled] };
  writeFileSync(path.join(buildDir, '..', 'map.json'), JSON.stringify(map));
  return map;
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

// The launcher's lines that hold code the compiler counts (count or not), by file, from
// the coverage build's notes files alone.
export function executableLines(buildDir) {
  const lines = {};
  const notes = walk(buildDir).filter((f) => f.endsWith('.gcno'));
  const byFolder = new Map();
  for (const file of notes) {
    if (!byFolder.has(path.dirname(file))) byFolder.set(path.dirname(file), []);
    byFolder.get(path.dirname(file)).push(path.basename(file));
  }
  for (const [folder, files] of byFolder) {
    const text = gcovJson(folder, files);
    for (const document of text.split('\n').filter((l) => l.startsWith('{'))) {
      for (const file of JSON.parse(document).files) {
        if (!file.file.startsWith('launcher/')) continue;
        const set = (lines[file.file] ||= new Set());
        for (const line of file.lines) set.add(line.line_number);
      }
    }
  }
  return lines;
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

// Which mutants a run makes: those of the files and lines asked for (every .cpp and .h of
// launcher/ by default), with --changed only those of the lines changed since a revision,
// less the mutants listed with their reasons: the equivalent ones (equivalent.txt) and
// those whose difference no test here can see (unobservable.txt), counted apart. A target
// outside the checkout, or a list that does not read, ends the run before anything else.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { equivalentKeys, mutantKey, parseEquivalents } from './equivalent.mjs';
import { describeMutant, findMutants } from './operators.mjs';

const git = (root, ...args) => execFileSync('git', args, { cwd: root, encoding: 'utf8', maxBuffer: 1 << 26 });

// The checkout's files as they are now, those not yet added among them (not the ignored).
export const trackedFiles = (root) =>
  git(root, 'ls-files', '-co', '--exclude-standard').split('\n').filter(Boolean).filter((f) => existsSync(path.join(root, f)));

export const windowsOnly = (file) => /(^|\/)windows\//.test(file) || /_windows\.(cpp|h)$/.test(file);
// The launcher's own files outside the platforms' folders, which every build holds.
export const sharedWithWindows = (file) => /^launcher\/[^/]+\.(cpp|h)$/.test(file);

function refuse(lines) {
  for (const line of lines) console.error(`mutate: ${line}`);
  process.exit(2);
}

// Which lines of which files: { file: [[first, last]...] or null for all }. targets are
// FILE[:FIRST-LAST]; changed the revision of --changed, or null.
export function wantedLines(root, tracked, { targets, changed }) {
  const wanted = new Map();
  for (const target of targets) {
    const m = /^(.*?)(?::(\d+)-(\d+))?$/.exec(target);
    const file = path.relative(root, path.resolve(m[1]));
    if (!tracked.includes(file)) refuse([`${file} is no file of the checkout`]);
    const ranges = wanted.get(file) ?? [];
    if (m[2]) ranges.push([Number(m[2]), Number(m[3])]);
    wanted.set(file, m[2] && ranges ? ranges : null);
  }
  if (wanted.size === 0) {
    for (const file of tracked.filter((f) => /^launcher\/.*\.(cpp|h)$/.test(f))) wanted.set(file, null);
  }
  if (changed) {
    const lines = changedLines(root, changed, [...wanted.keys()]);
    for (const [f, ranges] of [...wanted]) {
      if (!lines.has(f)) wanted.delete(f);
      else wanted.set(f, ranges === null ? lines.get(f) : lines.get(f).filter(([a, b]) => ranges.some(([c, d]) => a <= d && c <= b)));
    }
  }
  return wanted;
}

// The lines added or changed since rev, in the working tree (git diff -U0): { file:
// [[first, last]...] }, without the files that only lost lines.
function changedLines(root, rev, files) {
  const diff = git(root, 'diff', '-U0', '--no-color', rev, '--', ...files);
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
  return changed;
}

// The listed mutants: their keys (equivalent.mjs), each to 'equivalent' or 'unobservable'.
function listedMutants(root) {
  const listed = new Map();
  for (const name of ['equivalent.txt', 'unobservable.txt']) {
    const listFile = path.join(root, 'tools', 'mutation', name);
    const { entries, errors } = parseEquivalents(existsSync(listFile) ? readFileSync(listFile, 'utf8') : '');
    if (errors.length) refuse(errors.map((e) => `${path.relative(root, listFile)}: ${e}`));
    for (const [key] of equivalentKeys(entries)) listed.set(key, name === 'equivalent.txt' ? 'equivalent' : 'unobservable');
  }
  return listed;
}

// The mutants of the wanted lines, each with its file's source: { mutants, leftOut (file
// → { equivalent, unobservable }, the counts of those listed), allLeftOut (their sums) }.
export function chooseMutants(root, wanted) {
  const listed = listedMutants(root);
  const mutants = [];
  const leftOut = new Map();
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
  return { mutants, leftOut, allLeftOut: { equivalent: leftOutCount('equivalent'), unobservable: leftOutCount('unobservable') } };
}

// Keeping the map of lines to tests between runs (coverage.mjs makes it). The map holds
// the key of everything but the launcher's own sources (the tests, their helpers, the
// build), and those sources as they were mapped, with each file's functions and the
// lines that hold code. When only the launcher's sources changed, only the tests that
// ran a changed line of code, or the code next to it, are run again (for a line without
// code of its own, a brace or a declaration, those that entered its function): a test
// that ran none of it ran the same code before the change, and its lines only move with
// the lines above them, as a mutant's tests are those that ran its line. A change outside every function (a
// table, a constant, a declaration) takes every test that reached its file, and in a
// header every test; a changed key, a file come or gone, or a new static initializer
// (which runs in every process) makes the map again, whole.
import { tokenize } from './tokenizer.mjs';

// The code of each line of a source (its tokens, comments and blanks left out), from
// line 1; a token that spans lines counts for its first.
function codeByLine(text) {
  const lines = Array.from({ length: text.split('\n').length + 1 }, () => []);
  for (const token of tokenize(text)) lines[token.line].push(token.text);
  return lines.map((tokens) => tokens.join(' '));
}

// How the lines of before became those of after: moved[old] is the line's number after
// (0 when it was changed or removed), and touched the old lines whose code changed, or
// between which code was put in (both neighbours). A hunk of comments and blanks alone
// moves lines and touches none.
export function lineChanges(before, after) {
  const a = before.split('\n');
  const b = after.split('\n');
  // The longest common subsequence of lines, from the ends (the files are a few hundred
  // lines long).
  const longest = Array.from({ length: a.length + 1 }, () => new Uint32Array(b.length + 1));
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) {
      longest[i][j] = a[i] === b[j] ? longest[i + 1][j + 1] + 1 : Math.max(longest[i + 1][j], longest[i][j + 1]);
    }
  }
  const moved = new Array(a.length + 1).fill(0);
  const hunks = [];
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      moved[i + 1] = j + 1;
      i++;
      j++;
      continue;
    }
    const hunk = { oldFirst: i + 1, newFirst: j + 1, oldLast: i, newLast: j };
    while ((i < a.length || j < b.length) && !(i < a.length && j < b.length && a[i] === b[j])) {
      if (j >= b.length || (i < a.length && longest[i + 1][j] >= longest[i][j + 1])) hunk.oldLast = ++i;
      else hunk.newLast = ++j;
    }
    hunks.push(hunk);
  }
  const oldCode = codeByLine(before);
  const newCode = codeByLine(after);
  const codeOf = (code, first, last) => code.slice(first, last + 1).filter(Boolean).join(' ');
  const touched = new Set();
  for (const h of hunks) {
    if (codeOf(oldCode, h.oldFirst, h.oldLast) === codeOf(newCode, h.newFirst, h.newLast)) continue;
    if (h.oldLast >= h.oldFirst) {
      for (let l = h.oldFirst; l <= h.oldLast; l++) touched.add(l);
    } else {
      // Lines put in between old lines oldLast and oldFirst.
      if (h.oldLast >= 1) touched.add(h.oldLast);
      if (h.oldFirst <= a.length) touched.add(h.oldFirst);
    }
  }
  return { moved, touched };
}

// What to do with the map for sources of this state ({ base, sources: { file: text } }):
// { kind: 'reuse' }, { kind: 'full', why }, or { kind: 'partial', changed: [file],
// rerun: [unit index], moves: { file: moved } }. The unit tests, which take milliseconds
// each, are always run again. notes (coverage.mjs' notesOf, of the build of the sources
// as they are now), once there is one, tells a static initializer that came.
export function planRemap(map, state, notes = null) {
  const full = (why) => ({ kind: 'full', why });
  if (!map?.sources || !map.functions) return full('no map kept');
  if (map.base !== state.base) return full('the tests or the build changed');
  const files = Object.keys(state.sources).sort();
  if (Object.keys(map.sources).sort().join('\n') !== files.join('\n')) return full('a file of the launcher came or went');
  const changed = files.filter((f) => map.sources[f] !== state.sources[f]);
  if (changed.length === 0) return { kind: 'reuse' };
  const appeared = changed.filter((f) => notes?.statics.includes(f) && !map.statics?.includes(f));
  if (appeared.length) return full(`${appeared.join(', ')} gained a static initializer`);
  const rerun = new Set();
  map.units.forEach((u, index) => u.kind === 'gtest' && rerun.add(index));
  const moves = {};
  for (const file of changed) {
    const { moved, touched } = lineChanges(map.sources[file], state.sources[file]);
    moves[file] = moved;
    const byLine = map.lines[file] ?? {};
    const reaching = (first, last) => {
      for (const [line, units] of Object.entries(byLine)) if (Number(line) >= first && Number(line) <= last) units.forEach((u) => rerun.add(u));
    };
    const counted = new Set(map.executable?.[file] ?? []);
    for (const line of touched) {
      const around = (map.functions[file] ?? []).filter(([first, last]) => first <= line && line <= last);
      if (around.length === 0 && file.endsWith('.h')) return full(`${file} changed outside its functions`);
      if (around.length === 0) reaching(1, Infinity);
      if (counted.has(line)) {
        // A line with code of its own: the tests that ran it, or the code next to it
        // within its function (a statement that it continues, or that continues it).
        const inside = [...counted].filter((l) => around.every(([first, last]) => first <= l && l <= last));
        const before = inside.filter((l) => l < line);
        const after = inside.filter((l) => l > line);
        for (const l of [before.length ? Math.max(...before) : line, line, after.length ? Math.min(...after) : line]) reaching(l, l);
      } else {
        for (const [first, last] of around) reaching(first, last);
      }
    }
  }
  return { kind: 'partial', changed, rerun: [...rerun].sort((x, y) => x - y), moves };
}

// The map with the plan's tests run again: every other test's lines kept, moved where its
// file's lines moved; reran: { unit index: { file: Set of lines } }, ms: { unit index: ms }.
export function mergeMap(map, plan, reran, ms) {
  const again = new Set(plan.rerun);
  const lines = {};
  for (const [file, byLine] of Object.entries(map.lines)) {
    const moved = plan.moves[file];
    for (const [line, units] of Object.entries(byLine)) {
      const to = moved ? moved[Number(line)] : Number(line);
      const kept = units.filter((u) => !again.has(u));
      if (to && kept.length) ((lines[file] ||= {})[to] ||= []).push(...kept);
    }
  }
  for (const [index, byFile] of Object.entries(reran)) {
    for (const [file, set] of Object.entries(byFile)) {
      for (const line of set) ((lines[file] ||= {})[line] ||= []).push(Number(index));
    }
  }
  for (const byLine of Object.values(lines)) for (const units of Object.values(byLine)) units.sort((x, y) => x - y);
  const units = map.units.map((u, index) => (index in ms ? { ...u, ms: ms[index] } : u));
  const compiled = [...new Set([...map.compiled, ...Object.values(reran).flatMap((byFile) => Object.keys(byFile))])];
  return { ...map, units, lines, compiled };
}

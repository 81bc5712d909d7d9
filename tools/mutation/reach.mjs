// Which tests reach a native mutant. The map of lines to tests (coverage.mjs) is kept in
// its folder between runs; what changed since says whether it is kept as it is, mapped
// again in part or made again whole (remap.mjs). With it, what of each file the compiler
// counts and the preprocessor keeps here, so that a mutant no program here holds is not
// built.
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { coverageBuild, makeMap, mapState, notesOf, preprocessedLines, remapPart } from './coverage.mjs';
import { planRemap } from './remap.mjs';

// The map, up to date, and the coverage build's notes when they were read for it.
async function currentMap({ root, mapDir, tracked, node, scratch, jobs, say }) {
  const buildDir = path.join(mapDir, 'coverage');
  const state = mapState(root, tracked);
  const mapFile = path.join(mapDir, 'map.json');
  let map = existsSync(mapFile) ? JSON.parse(readFileSync(mapFile, 'utf8')) : null;
  let notes = null;
  if (planRemap(map, state).kind !== 'reuse') {
    const started = Date.now();
    coverageBuild({ root, buildDir, node, say });
    notes = notesOf(buildDir);
    const plan = planRemap(map, state, notes);
    const made = { root, buildDir, scratch: path.join(scratch, 'coverage'), jobs, state, notes, say };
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
  return { map, notes };
}

// { map, testsOf }, mapDir being the map's folder and scratch the run's. testsOf(mutant):
// { units } (indexes into map.units), or { notBuilt } and why.
//
// The tests of a mutant are those that ran one of its lines. A line that holds no code the
// compiler counts (a constant, a declaration) takes the tests that reach any line of its
// file, or of the launcher for a header. A line the preprocessor drops here (an #if
// branch for another system) is not built, as is a file that no program here holds.
export async function mapForRun({ root, mapDir, tracked, node, scratch, jobs, say }) {
  const { map, notes } = await currentMap({ root, mapDir, tracked, node, scratch, jobs, say });
  const executable = (notes ?? notesOf(path.join(mapDir, 'coverage'))).lines;
  // Not the build for valgrind's memcheck: the mutants' builds do not make it, and what
  // only it compiles (its filter's own calls) is tested by the valgrind stage alone.
  const kept = preprocessedLines(path.join(mapDir, 'coverage'), root, { otherTargets: ['tapeowl-bluefern22-memcheck'] });
  const unitsOfLines = (file, lines) => {
    const set = new Set();
    for (const [f, byLine] of Object.entries(map.lines)) {
      if (file && f !== file) continue;
      for (const [l, units] of Object.entries(byLine)) if (!lines || lines.includes(Number(l))) units.forEach((u) => set.add(u));
    }
    return [...set];
  };
  const testsOf = (m) => {
    const lines = Array.from({ length: m.lastLine - m.line + 1 }, (_, k) => m.line + k);
    if (!kept[m.file]) return { notBuilt: 'for other systems' };
    if (!lines.some((l) => kept[m.file].has(l))) return { notBuilt: 'an #if branch for other systems' };
    const counted = lines.some((l) => executable[m.file]?.has(l));
    return { units: counted ? unitsOfLines(m.file, lines) : unitsOfLines(m.file.endsWith('.h') ? null : m.file, null) };
  };
  return { map, testsOf };
}

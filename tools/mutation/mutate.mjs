// Mutation testing of the launcher's C++ (tools/mutate, which see for the options), a run
// from the top: the mutants asked for (choice.mjs); the map of the tests that reach their
// lines (reach.mjs), while the scratch copies of the sources, one per job, are copied and
// built (trees.mjs); each mutant built in one of them and judged by its tests (judge.mjs),
// those of the Windows-only files by the whole Windows stage under Wine (wine.mjs, with
// wine-baselines.mjs); and the summary (summary.mjs). The checkout itself is only read.
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { endGroups } from '../lib/process-groups.mjs';
import { chooseMutants, sharedWithWindows, trackedFiles, wantedLines, windowsOnly } from './choice.mjs';
import { pool } from './coverage.mjs';
import { nativeJudge } from './judge.mjs';
import { applyMutant } from './operators.mjs';
import { mapForRun } from './reach.mjs';
import { leftOutText, makeReport } from './summary.mjs';
import { scratchFolder, scratchTrees } from './trees.mjs';
import { wineBaselines } from './wine-baselines.mjs';
import { wineMutant } from './wine.mjs';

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

// Which mutants.
const tracked = trackedFiles(root);
const wanted = wantedLines(root, tracked, options);
const { mutants, leftOut, allLeftOut } = chooseMutants(root, wanted);
say(`${mutants.length} mutants in ${wanted.size} files; ${leftOutText(allLeftOut)}`);
if (options.list) {
  for (const m of mutants) console.log(`${m.file}:${m.line} ${m.operator}: ${m.after}`);
  process.exit(0);
}

const scratch = scratchFolder();
const node = execFileSync(path.join(root, 'tools', 'node'), ['--path'], { encoding: 'utf8' }).trim();
const { report, summary } = makeReport();
const native = mutants.filter((m) => !windowsOnly(m.file));
const windows = mutants.filter((m) => windowsOnly(m.file));
const trees = scratchTrees({ root, tracked, scratch, node, count: Math.min(options.jobs, mutants.length), buildNative: native.length > 0, say });

// The map, for the native mutants.
const mapDir = path.join(root, 'build-mutate');
const { map, testsOf } = native.length ? await mapForRun({ root, mapDir, tracked, node, scratch, jobs: options.jobs, say }) : {};

// The queue: the native mutants that tests reach, and those of the Windows files once the
// Windows stage passes unchanged.
const queue = [];
for (const m of native) {
  const reached = testsOf(m);
  if (reached.notBuilt) {
    report(m, 'not built here', reached.notBuilt);
  } else {
    m.units = reached.units;
    if (m.units.length > 0) queue.push(m);
    // Code that only Windows runs (its own timeouts, say) is tested there.
    else if (sharedWithWindows(m.file)) windows.push(m);
    else report(m, 'reached by no test');
  }
}

const free = queue.length + windows.length ? await trees.ready : [];
if (queue.length && !free.every((tree) => tree.built)) throw new Error('the unchanged sources do not build');
if (queue.length) trees.cleanNative();

const stage = wineBaselines({ mapDir, tracked, trees, say });
let wine = null;
if (windows.length) {
  wine = await stage.forWindowsFiles(free[0]);
  if (!wine.ok) {
    console.error(wine.output);
    say('baseline: the Windows stage fails without any mutant; the Windows files\' mutants are not run');
    for (const m of windows) report(m, 'not run', 'the Windows stage fails unchanged');
  } else {
    say(`baseline: ${wine.files.map(([f, ms]) => `${path.basename(f)} ${Math.round(ms / 1000)} s`).join(', ')}`);
    for (const m of windows) queue.push({ ...m, underWine: true });
  }
}

// The run: each mutant in a free tree, put back as it was once judged.
let active = 0;
const judge = nativeJudge({ root, map, jobs: options.jobs, active: () => active, cleanTree: trees.cleanNative, say });
const started = Date.now();
say(`running ${queue.length} mutants, ${free.length} at a time`);
await pool(queue, free.length, async (m) => {
  const tree = free.pop();
  const file = path.join(tree.src, m.file);
  active++;
  try {
    writeFileSync(file, applyMutant(m.source, m));
    if (!(await trees.build(tree, m.underWine))) return report(m, 'did not build');
    if (m.underWine) {
      const { outcome, detail } = await wineMutant(tree, wine, m.file, stage.passesUnchanged);
      return report(m, outcome, detail);
    }
    const { verdict, ran } = await judge(m, tree);
    if (verdict) return report(m, ...verdict);
    if (ran === 0) return report(m, 'reached by no test', 'those that reach it fail unchanged');
    // What Windows alone does with the shared code (the receive bound from the accept on,
    // say) shows only there: a survivor of a shared file meets the Windows stage too.
    if (sharedWithWindows(m.file) && (await stage.forShared())) {
      if (!(await trees.build(tree, true))) return report(m, 'did not build', 'for Windows');
      const { outcome, detail } = await wineMutant(tree, await stage.forShared(), m.file, stage.passesUnchanged);
      return report(m, outcome, outcome === 'survived' ? `${ran} tests, and ${detail} under Wine` : detail);
    }
    report(m, 'survived', `${ran} tests`);
  } finally {
    active--;
    writeFileSync(file, m.source);
    free.push(tree);
  }
});

summary({ files: wanted.keys(), leftOut, allLeftOut, started });
stage.keep();
endGroups();
rmSync(scratch, { recursive: true, force: true });

// The Windows-only files' mutants, tested by the Windows stage under Wine. No coverage map
// reaches into that code, so each mutant runs the stage's test files one after another
// (tools/wine-tests --one-by-one, one prefix for them all), the quickest first, up to the
// first that fails. Each file has its own time limit, reckoned from its time on the
// unchanged build; a stage that runs past it is stopped with SIGTERM, so that the script
// ends its Wine server and removes its prefix, and killed a minute later if it has not.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { spawnInGroup } from '../lib/process-groups.mjs';

const passedLine = /^wine-tests: (\S+) passed in (\d+) ms$/gm;
const failedLine = /^wine-tests: (\S+) failed$/m;
// The prefix's boot and the script's own set-up, before the first file.
const setUpMs = 60000;

// Runs the stage against the scratch tree's Windows build: { status: 'pass'|'fail'|
// 'time-out', output, ms }. limitOf(file): how long that file may run, or 0 for no limit.
function stage(tree, files, limitOf) {
  const exe = path.join(tree.windowsBuild, 'tapeowl-bluefern22.exe');
  // The prefix in the scratch tree: removed with it, however the stage ends.
  const temporary = path.join(tree.src, '..', 'wine-tmp');
  mkdirSync(temporary, { recursive: true });
  const child = spawnInGroup(path.join(tree.src, 'tools', 'wine-tests'), ['--one-by-one', exe, ...files], {
    cwd: tree.src,
    env: { ...process.env, TMPDIR: temporary },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return new Promise((resolve) => {
    const started = Date.now();
    let output = '';
    let timedOut = false;
    let timer = null;
    let killer = null;
    const stop = () => {
      timedOut = true;
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
      killer = setTimeout(() => {
        try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
      }, 60000);
    };
    // The limit of the file that runs now: the next one's starts when a file passes.
    const arm = (index) => {
      clearTimeout(timer);
      const limit = index < files.length ? limitOf(files[index]) : 0;
      if (limit > 0) timer = setTimeout(stop, limit + (index === 0 ? setUpMs : 0));
    };
    let passed = 0;
    const keep = (chunk) => {
      if (output.length < 1 << 22) output += chunk;
      const now = [...output.matchAll(passedLine)].length;
      if (now !== passed) arm((passed = now));
    };
    child.stdout.setEncoding('utf8').on('data', keep);
    child.stderr.setEncoding('utf8').on('data', (chunk) => {
      if (output.length < 1 << 22) output += chunk;
    });
    arm(0);
    child.once('error', () => {});
    child.once('close', (code) => {
      clearTimeout(timer);
      clearTimeout(killer);
      resolve({ status: timedOut ? 'time-out' : code === 0 ? 'pass' : 'fail', output, ms: Date.now() - started });
    });
  });
}

// The signing tests check the tools that sign and verify a release; of the executable
// they run only --version, as the package test does. A mutant of the launcher cannot fail
// them alone, and they take a third of the stage, so its mutants leave them out.
const testsNoMutantFails = /^tests\/signing\//;

// The whole stage on the unchanged build: { ok, files: [[file, ms]...] the quickest first,
// output }.
export async function wineBaseline(tree) {
  const result = await stage(tree, [], () => 0);
  const passed = [...result.output.matchAll(passedLine)].map((m) => [m[1], Number(m[2])]);
  const files = passed.filter(([file]) => !testsNoMutantFails.test(file)).sort((a, b) => a[1] - b[1]);
  return { ok: result.status === 'pass' && files.length > 0, files, output: result.output };
}

// A test file that runs past this much of its own baseline time ends as a time-out. Far
// more than a native test's: beside other stages, Wine's console tests take five times
// their time alone, and a stage whose test hangs fails by the test's own bounds anyway.
export const wineLimit = (ms) => 10 * ms + 60000;

// The test files that caught a mutant of each source file, the latest first: the
// neighbours of a caught mutant are most often caught by the same file. Kept between
// runs with the baseline's times (keepBaseline).
const catchers = new Map();

// The baseline as an earlier run found it, kept in folder, when it timed the same test
// files (files: those the stage runs now, the signing tests left out); else null. Its
// times only measure the time-outs: since the stage did not run unchanged now, a file
// that fails a mutant is run on the unchanged build as well (wineMutant's passesUnchanged).
export function keptBaseline(folder, files) {
  const file = path.join(folder, 'wine-baseline.json');
  if (!existsSync(file)) return null;
  const kept = JSON.parse(readFileSync(file, 'utf8'));
  const timed = kept.files.map(([f]) => f).sort();
  if (timed.join('\n') !== [...files].sort().join('\n')) return null;
  for (const [source, order] of Object.entries(kept.catchers ?? {})) if (!catchers.has(source)) catchers.set(source, order.filter((f) => timed.includes(f)));
  return { ok: true, kept: true, files: kept.files, output: '' };
}

export function keepBaseline(folder, baseline) {
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, 'wine-baseline.json'), JSON.stringify({ files: baseline.files, catchers: Object.fromEntries(catchers) }));
}

// Whether one test file passes on a tree's Windows build; what it printed when not.
export async function filePasses(tree, baseline, file) {
  const times = new Map(baseline.files);
  const result = await stage(tree, [file], (f) => wineLimit(times.get(f) ?? 0));
  if (result.status !== 'pass') console.error(`mutate: ${file} on the unchanged build under Wine:\n${result.output.slice(-8000)}`);
  return result.status === 'pass';
}

// One mutant's stage, on a tree whose Windows build holds it: { outcome, detail }. With a
// kept baseline, passesUnchanged(file) says whether a file that fails the mutant passes
// the unchanged build; one that does not is left out from then on (baseline.broken).
export async function wineMutant(tree, baseline, sourceFile, passesUnchanged = null) {
  const broken = (baseline.broken ||= new Set());
  const times = new Map(baseline.files);
  const first = (catchers.get(sourceFile) ?? []).filter((file) => !broken.has(file));
  const order = [...first, ...baseline.files.map(([file]) => file).filter((file) => !first.includes(file) && !broken.has(file))];
  const result = await stage(tree, order, (file) => wineLimit(times.get(file)));
  if (result.status === 'pass') return { outcome: 'survived', detail: `${order.length} Windows test files` };
  const ran = [...result.output.matchAll(passedLine)].length;
  const running = order[ran];
  const failed = failedLine.exec(result.output);
  // The stage's own set-up (the prefix's boot) does not run the executable.
  if (result.status !== 'time-out' && !failed) return { outcome: 'not run', detail: 'the Windows stage failed before its first test file' };
  if (baseline.kept && passesUnchanged && running && !(await passesUnchanged(running))) {
    console.error(`mutate: ${running} fails under Wine on the unchanged build too; left out from now on`);
    broken.add(running);
    return wineMutant(tree, baseline, sourceFile, passesUnchanged);
  }
  if (running) catchers.set(sourceFile, [running, ...first.filter((file) => file !== running)]);
  if (result.status === 'time-out') return { outcome: 'time-out', detail: `wine: ${running ?? 'the set-up'}, past ${Math.round(wineLimit(times.get(running) ?? 0) / 1000)} s` };
  // A catch holds only if the file fails again: one that passes then has a test that
  // fails now and then, which is a fault of its own, reported with what it printed.
  const again = await stage(tree, [failed[1]], (file) => wineLimit(times.get(file)));
  if (again.status === 'pass') {
    console.error(`mutate: ${failed[1]} failed once under Wine and then passed; its output:\n${result.output.slice(-8000)}`);
    return { outcome: 'unsteady', detail: `wine: ${failed[1]} failed once, then passed` };
  }
  return { outcome: 'caught', detail: `wine: ${failed[1]}` };
}

// Kills what is left of the Wine stages whose prefixes lie in folder: Wine's server and
// services leave the process group they were started in, so ending the groups leaves
// them running. Synchronous, for an exit or a signal handler.
export function endWineStages(folder) {
  const mark = `WINEPREFIX=${folder}${path.sep}`;
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').some((entry) => entry.startsWith(mark))) process.kill(Number(pid), 'SIGKILL');
    } catch {
      // Ended meanwhile, or not ours to read.
    }
  }
}

// The judging of a native mutant by the tests that reach it (reach.mjs), in the build of
// the scratch tree it stands in: the unit tests first, then the Node files' tests, up to
// the first that fails. A failure counts once the test passes on the unchanged build: a
// test that fails there too is left out of every mutant's tests from then on.
import path from 'node:path';

import { widening } from './coverage.mjs';
import { makeLocks } from './locks.mjs';
import { runUnit } from './units.mjs';

// A test that runs past this much of its own baseline time ends as a time-out.
const timeLimit = (ms) => 3 * ms + 5000;

// judge(mutant, tree): { verdict: [outcome, detail] or null when it survived, ran: the
// tests that counted }. map: the map of lines to tests; jobs: the run's; active(): the
// mutants being run now; cleanTree(): the unchanged build's tree, once built.
export function nativeJudge({ root, map, jobs, active, cleanTree, say }) {
  // The load suites' locks, each shared by a few jobs at once (locks.mjs).
  const withLocks = makeLocks(3);
  const runAny = (unit, tree, timeoutMs, alone = false, signal = null) =>
    withLocks(unit.locks, () => (signal?.aborted ? { status: 'fail', ran: false, tests: [] } : runUnit(unit, tree.build, { timeoutMs, signal, extraEnv: { TMPDIR: tree.temporary } })), { alone });

  // The baseline: a test that catches a mutant is run once on the unchanged build as well
  // (in a tree of its own), and one that fails there too is left out. Its time there is
  // shown; the time-outs are reckoned from its time in the map's run, whose build without
  // optimization is the slower.
  const baseline = new Map();
  function verified(u) {
    if (!baseline.has(u)) {
      baseline.set(u, (async () => {
        const result = await runAny(map.units[u], await cleanTree(), 0, true);
        if (result.status !== 'pass') say(`baseline: ${map.units[u].id} fails without any mutant and is left out`);
        baseline.get(u).settled = result;
        return result;
      })());
    }
    return baseline.get(u);
  }
  const broken = (u) => baseline.get(u)?.settled && baseline.get(u).settled.status !== 'pass';

  return async (m, tree) => {
    // The unit tests first (they name the code they test, and take milliseconds), one by
    // one; then the tests of each Node file in one run of it (one start of the runner,
    // not one per test), the quickest files first.
    const runnable = [];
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
      if ((verdict = await judge(unit))) return { verdict, ran };
    }
    await widening(runnable.filter((u) => u.kind === 'node'), () => Math.max(1, Math.min(4, Math.floor(jobs / active()))), async (unit) => {
      const found = await judge(unit);
      if (found && !verdict) {
        verdict = found;
        stop.abort();
      }
    }, () => verdict !== null);
    return { verdict, ran };
  };
}

// The tests as tools/mutate runs them, one at a time: each GoogleTest case, and each test
// of a Node test file by its name, in every configuration the test command runs that file
// in (ctest's own list of tests, with their commands, environments and locks). The
// browser suite is left out: it tests the page, and takes minutes a run; so are the
// page file's tests, this tool's own and the guides'.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { spawnInGroup } from '../lib/process-groups.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const reporter = path.join(here, 'reporter.mjs');
// Left out by the folder of the test files an entry runs, whatever it is named (the
// browser suite runs as one entry per engine): the browser suite and the page file's
// tests, this tool's own, and the guides' link check, which runs no program.
const leftOutFolders = ['browser', 'mutate', 'docs'].map((f) => `${path.sep}tests${path.sep}${f}${path.sep}`);
export const leftOutOfMap = (command) => command.some((arg) => leftOutFolders.some((folder) => arg.includes(folder)));

// ctest's tests of a configured build folder: { name, command, env, cwd, locks }.
export function ctestEntries(buildDir) {
  const json = JSON.parse(execFileSync('ctest', ['--show-only=json-v1'], { cwd: buildDir, encoding: 'utf8', maxBuffer: 1 << 26 }));
  return json.tests.filter((t) => t.command && !leftOutOfMap(t.command)).map((t) => {
    const property = (name) => t.properties?.find((p) => p.name === name)?.value;
    const env = {};
    for (const pair of property('ENVIRONMENT') || []) {
      const at = pair.indexOf('=');
      env[pair.slice(0, at)] = pair.slice(at + 1);
    }
    return { name: t.name, command: t.command, env, cwd: property('WORKING_DIRECTORY') || buildDir, locks: property('RESOURCE_LOCK') || [] };
  });
}

// A GoogleTest case is its ctest entry; a Node entry is split into its test files, which
// the caller splits into tests by name (nodeTestNames). Every path of the build folder is
// kept relative to it ('@build/'), so that a unit runs against any build folder.
export function fileUnits(entries, buildDir) {
  const relative = (text) => text.split(buildDir).join('@build');
  const units = [];
  for (const entry of entries) {
    const env = Object.fromEntries(Object.entries(entry.env).map(([k, v]) => [k, relative(v)]));
    const base = { suite: entry.name, env, cwd: relative(entry.cwd), locks: entry.locks };
    if (!entry.command.includes('--test')) {
      units.push({ ...base, kind: 'gtest', id: `${entry.name}`, command: entry.command.map(relative) });
      continue;
    }
    for (const file of entry.command.filter((a) => a.endsWith('.mjs'))) {
      units.push({ ...base, kind: 'node', file, node: entry.command[0] });
    }
  }
  return units;
}

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

// How to run a unit against buildDir: { file, args, env, cwd }.
export function unitCommand(unit, buildDir) {
  const absolute = (text) => text.split('@build').join(buildDir);
  const env = { ...process.env, ...Object.fromEntries(Object.entries(unit.env).map(([k, v]) => [k, absolute(v)])) };
  // A run inside a test file of its own (the tool's own tests) would otherwise report to
  // that file's runner instead of to this reporter.
  delete env.NODE_TEST_CONTEXT;
  const cwd = absolute(unit.cwd);
  if (unit.kind === 'gtest') {
    const [file, ...args] = unit.command.map(absolute);
    return { file, args, env, cwd };
  }
  const args = ['--test', `--test-reporter=${reporter}`, '--test-reporter-destination=stdout'];
  // One test by its name, or several (unit.names) in one run of the file.
  const names = unit.names ?? (unit.name !== undefined ? [unit.name] : []);
  if (names.length) args.push(`--test-name-pattern=/^(?:${names.map(escape).join('|')})$/`);
  args.push(unit.file);
  return { file: unit.node, args, env, cwd };
}

// Runs one unit to its end, to the time-out or until signal (an AbortSignal) aborts it:
// { status: 'pass'|'fail'|'time-out', ms, tests: [{ name, type, ok, skip }] (Node only),
// output }.
export function runUnit(unit, buildDir, { timeoutMs = 0, extraEnv = {}, signal = null } = {}) {
  const { file, args, env, cwd } = unitCommand(unit, buildDir);
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawnInGroup(file, args, { cwd, env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    const keep = (chunk) => {
      if (output.length < 1 << 22) output += chunk;
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    let timedOut = false;
    const timer = timeoutMs > 0 ? setTimeout(() => {
      timedOut = true;
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    }, timeoutMs) : null;
    // Ended from outside (another test caught the mutant): its group killed at once.
    const end = () => {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    };
    signal?.addEventListener('abort', end, { once: true });
    child.once('error', () => {});
    child.once('close', (code) => {
      signal?.removeEventListener('abort', end);
      if (timer) clearTimeout(timer);
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* nothing of the group is left */ }
      const tests = [];
      for (const line of output.split('\n')) {
        if (line.startsWith('mutate-test ')) tests.push(JSON.parse(line.slice(12)));
      }
      // A file in which no test ran is itself reported as a test, under its file's name.
      const ran = unit.kind !== 'node' || tests.some((t) => t.type === 'test' && !t.skip && !unit.file.endsWith(t.name));
      resolve({ status: timedOut ? 'time-out' : code === 0 && ran ? 'pass' : 'fail', ms: Date.now() - started, tests, output, ran });
    });
  });
}

// The tests of a Node file, split as the runner nests them: each test whose ancestors are
// all suites (describe), with its full name as --test-name-pattern matches it (the
// ancestors' names and its own, joined by blanks). From a whole run of the file.
export function nodeTestNames(tests) {
  const suites = new Set(tests.filter((t) => t.type === 'suite').map((t) => JSON.stringify(t.path)));
  const underSuites = (t) => t.path.slice(0, -1).every((_, k) => suites.has(JSON.stringify(t.path.slice(0, k + 1))));
  const names = tests.filter((t) => t.type === 'test' && !t.skip && underSuites(t)).map((t) => t.name);
  return [...new Set(names)];
}

// The scratch trees of a run, in a scratch folder removed however the run ends: one copy
// of the checkout's files per job, in which a mutant stands for its file while it is
// built and tested, and one of the unchanged sources that a catch is checked on. Each has
// its native and its Windows build folder, configured on first need; the checkout itself
// is only read.
import { execFileSync, spawn } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { ownPath } from '../lib/process-groups.mjs';
import { pool } from './coverage.mjs';
import { endWineStages } from './wine.mjs';

// The run's scratch folder (process-groups.mjs removes it).
export function scratchFolder() {
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'tapeowl-mutate-'));
  // Before the groups are ended (these handlers come first): what Wine left of a stage.
  process.on('exit', () => endWineStages(scratch));
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => endWineStages(scratch));
  ownPath(scratch);
  return scratch;
}

// One copy of the sources, named k, with its build folders.
function makeTree(root, tracked, scratch, k) {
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
  // The temporary folder of the tests run in the tree: what a test killed at its time-out
  // leaves there goes with the scratch folder.
  const temporary = path.join(tree, 'tmp');
  mkdirSync(temporary);
  return { src, build: path.join(tree, 'build'), windowsBuild: path.join(tree, 'build-windows'), temporary, configured: false, windowsConfigured: false };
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

// A read or write past an array whose size and index the compiler knows (a constant index
// or array size made one off) is undefined behaviour that the tests may not see, and only
// the sanitizer stage, which is not run here, would: the compiler's warning, which the
// build keeps clean, fails the mutant's build instead.
const mutantFlags = '-DCMAKE_CXX_FLAGS=-Werror=array-bounds';

// Whether the tree builds as it stands: the native programs the tests run, or the Windows
// package.
async function build(tree, windowsFile, node) {
  if (windowsFile) {
    if (!tree.windowsConfigured) {
      tree.windowsConfigured = await succeeds('cmake', ['--toolchain', path.join(tree.src, 'cmake', 'mingw-w64-x86_64.cmake'), '-S', tree.src, '-B', tree.windowsBuild,
        '-DCMAKE_BUILD_TYPE=Release', '-DTAPEOWL_TESTS=ON', mutantFlags]);
    }
    return tree.windowsConfigured && succeeds('cmake', ['--build', tree.windowsBuild, '--target', 'package', '-j', '4']);
  }
  if (!tree.configured) {
    tree.configured = await succeeds('cmake', ['-S', tree.src, '-B', tree.build, '-DCMAKE_BUILD_TYPE=Release', '-DTAPEOWL_TESTS=ON', mutantFlags, `-DNODE_EXECUTABLE=${node}`]);
  }
  return tree.configured && succeeds('cmake', ['--build', tree.build, '--target', ...nativeTargets, '-j', '4']);
}

// The trees, copied at once and built while the map is made: count of them, one per job
// for at most as many mutants as there are (their native build only where buildNative:
// there are native mutants), and the clean one. ready: the job trees once built, each
// with built, whether its native build succeeded.
export function scratchTrees({ root, tracked, scratch, node, count, buildNative, say }) {
  const jobs = [];
  let clean = null;
  const ready = (async () => {
    if (count) say(`copying the sources into ${count} scratch trees and building them`);
    for (let k = 0; k < count; k++) jobs.push(makeTree(root, tracked, scratch, k));
    clean = count ? makeTree(root, tracked, scratch, 'clean') : null;
    await pool(jobs, jobs.length, async (tree) => {
      tree.built = buildNative && (await build(tree, false, node));
    });
    return [...jobs];
  })();
  // The clean tree is built for what it is needed for, once each.
  let cleanNative = null;
  let cleanWindows = null;
  return {
    ready,
    build: (tree, windowsFile) => build(tree, windowsFile, node),
    get clean() {
      return clean;
    },
    // The clean tree built natively; without that build the run cannot go on.
    cleanNative: () => (cleanNative ||= (async () => {
      if (!(await build(clean, false, node))) throw new Error('the unchanged sources do not build');
      return clean;
    })()),
    // Whether the clean tree builds for Windows.
    cleanWindows: () => (cleanWindows ||= build(clean, true, node)),
  };
}

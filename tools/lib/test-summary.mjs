// The end of tools/test: each stage, whether it passed, and under a failed one the
// names of its failing tests as its runners printed them (ctest's list, GoogleTest's
// results, the list at the end of Node's test runner, the memcheck check), or its last lines where it named none (a build
// that failed, say). A person who reads only the end of the run knows what failed.
//
//   tools/node tools/lib/test-summary.mjs "passed|NAME|LOG" "FAILED|NAME|LOG" ...
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const plain = (text) => text.replace(/\x1b\[[0-9;]*m/g, '');

// What a stage's output names as failed, each once, in the order first named: a test
// that ctest lists as failed (with how, unless it simply failed), a GoogleTest result
// of FAILED, a test in the list at the end of Node's test runner (its file, then the
// test, on two lines), and the memcheck check's finding.
export function failuresIn(output) {
  const names = [];
  const add = (name) => { if (!names.includes(name)) names.push(name); };
  const lines = plain(output).split('\n');
  let ctestList = false;
  lines.forEach((line, i) => {
    const ctest = ctestList && /^\s+\d+ - (.+?) \(([^)]+)\)\s*$/.exec(line);
    ctestList = ctest ? true : /^The following tests FAILED:/.test(line);
    const gtest = /^\s*\[  FAILED  \] (\S+\.\S+) \(\d+ ms\)/.exec(line);
    const nodeFile = /^\s*test at (.+?):\d+:\d+$/.exec(line);
    const nodeTest = nodeFile && /^\s*✖ (.+?)(?: \([\d.]+m?s\))?$/.exec(lines[i + 1] ?? '');
    if (ctest) add(ctest[2] === 'Failed' ? ctest[1] : `${ctest[1]} (${ctest[2].toLowerCase()})`);
    else if (gtest) add(gtest[1]);
    else if (nodeTest) add(`${nodeTest[1]} (${nodeFile[1]})`);
    else if (/^valgrind found errors/.test(line)) add(line.trim());
  });
  return names;
}

const shownNames = 30;

export function summary(stages, readLog = (file) => readFileSync(file, 'utf8')) {
  const lines = ['', '=== Summary'];
  const failed = [];
  for (const entry of stages) {
    const [result, name, log] = entry.split('|');
    lines.push(`${result === 'passed' ? 'passed' : 'FAILED'}  ${name}`);
    if (result === 'passed') continue;
    failed.push(name);
    let output = '';
    try {
      output = readLog(log);
    } catch {
      output = '';
    }
    const names = failuresIn(output);
    if (names.length) {
      for (const failure of names.slice(0, shownNames)) lines.push(`          ${failure}`);
      if (names.length > shownNames) lines.push(`          … and ${names.length - shownNames} more (the stage's output above)`);
    } else {
      lines.push('          no test named; the stage\'s last lines:');
      for (const last of plain(output).trimEnd().split('\n').slice(-8)) lines.push(`          | ${last}`);
    }
  }
  lines.push(failed.length
    ? `tools/test: ${failed.length} of ${stages.length} stages failed: ${failed.join('; ')}`
    : `tools/test: all ${stages.length} stages passed`);
  return lines.join('\n');
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  console.log(summary(process.argv.slice(2)));
}

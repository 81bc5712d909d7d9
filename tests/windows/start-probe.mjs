// The start probe (tests/windows/start_probe.cpp), built beside the executable: it starts
// the executable in one of several ways, with a command line given unit for unit.
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { exe, run } from '../process/harness.mjs';
import { quote } from './terminal.mjs';

export const probe = path.join(path.dirname(exe), 'start-probe.exe');
const prefix = (process.env.TAPEOWL_EXE_PREFIX || '').split(' ').filter(Boolean);

// The probe's status when the child still ran at the end of the wait.
export const stillRunning = 124;

// The executable's file as Wine's drive Z: names it (Z: is the host's root folder).
export const windowsPath = (file) => `Z:${path.resolve(file).replaceAll('/', '\\')}`;

// A command line of the executable from arguments that need no quoting.
export function commandLine(args) {
  for (const arg of args) if (!/^[^\s"]+$/.test(arg)) throw new Error(`needs quoting: ${arg}`);
  return [path.basename(exe), ...args].join(' ');
}

// The probe's arguments: the way, the executable, the command line as UTF-16 units of
// four hex digits (lone surrogates and all), the longest wait. A line too long for the
// probe's own command line goes in a file in folder, named with '@'.
export function probeArgs(way, line, waitMs, folder = null) {
  const units = Array.from({ length: line.length }, (_, i) => line.charCodeAt(i).toString(16).padStart(4, '0')).join('');
  if (folder && units.length > 16000) {
    const file = path.join(mkdtempSync(path.join(folder, 'line-')), 'units');
    writeFileSync(file, units);
    return [way, windowsPath(exe), `@${windowsPath(file)}`, String(waitMs)];
  }
  return [way, windowsPath(exe), units, String(waitMs)];
}

// Runs the probe to its end with pipes: { status, stdout, stderr }.
export function startedBy(way, line, { waitMs = 30_000, folder = null, ...options } = {}) {
  return run(probeArgs(way, line, waitMs, folder), { executable: probe, ...options });
}

// As startedBy, with the probe's report (see start_probe.cpp) kept in a new file in
// folder: the result has, not among its compared fields, probeReport(), which tells what
// the probe did, or that its code never ran.
export function startedWithReport(way, line, folder, { env = process.env, ...options } = {}) {
  const file = path.join(mkdtempSync(path.join(folder, 'probe-')), 'report');
  const result = startedBy(way, line, { env: { ...env, TAPEOWL_START_PROBE_REPORT: windowsPath(file) }, folder, ...options });
  Object.defineProperty(result, 'probeReport', { value: () => describeReport(file) });
  return result;
}

// What the report in file says of the start, in one line.
export function describeReport(file) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch {
    return "the probe wrote no report: its own code never ran (Wine's loader, or a server it could not reach, ended its start)";
  }
  const lines = text.trim().split('\n');
  const verdict = !lines.some((entry) => / created$/.test(entry))
    ? 'the probe ran, its child was never created'
    : !lines.some((entry) => / ended: /.test(entry))
      ? 'the probe ended before its child did (as when the Wine server shuts down: wineserver -k, or SIGINT to the ' +
        'server, ends every process of the prefix with status 1 and no output)'
      : lines.some((entry) => / ended: wait 0,/.test(entry))
        ? 'CreateProcessW answered and the child ended by itself'
        : 'the child still ran at the end of the wait, or the wait failed';
  return `${verdict}; the probe's report: ${lines.join('; ')}`;
}

// The probe's shell command line for a terminal, with output (a redirection of its
// standard output); the status follows as "status=N".
export function probeCommand(way, line, waitMs, { output = '' } = {}) {
  return [...prefix, probe, ...probeArgs(way, line, waitMs)].map(quote).join(' ') + `${output}; echo status=$?`;
}

// The lines of the probe's "cells WIDTH UNITS" report (the read-console way): the cells
// row after row, a row that ends in a blank ending its line, a full one going on in the
// next row, as the console wraps a long line.
export function consoleLines(report) {
  const [, width, hex] = /^cells (\d+) ([0-9a-f]*)\r?$/m.exec(report) ?? [];
  if (!width) throw new Error(`no cells in the probe's report: ${JSON.stringify(report)}`);
  const units = (hex.match(/.{4}/g) ?? []).map((unit) => parseInt(unit, 16));
  const lines = [];
  let line = '';
  for (let at = 0; at < units.length; at += Number(width)) {
    const row = String.fromCharCode(...units.slice(at, at + Number(width)));
    line += row;
    if (row.length < Number(width) || row.endsWith(' ')) {
      lines.push(line.trimEnd());
      line = '';
    }
  }
  if (line) lines.push(line);
  return lines;
}
